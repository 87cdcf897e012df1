/*
 * Tests that outside text cannot change the helper's command text. GetHomeForInstallCommand drops
 * a HOME holding a double quote, a control character or DEL, and logs a warning.
 * CarriesWholeUninstallerPath flags an uninstaller path with a quote inside it. A silent
 * RunInstaller refuses any package path with a quotation mark before a FakeHelper receives
 * anything. The package cases need root and a HelperSandbox, and point HOME at the sandbox's home
 * folder so the expected INSTALL text is fixed.
 */
#include "updatemanager/src/install/HelperCommand.h"

#include "install/FakeHelper.h"
#include "support/HelperSandbox.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "support/RequireRoot.h"
#include "updatemanager/src/install/RunInstaller.h"

#include <gtest/gtest.h>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

// mHome is the HOME to set, or nullopt to leave it unset; mCarried is what
// GetHomeForInstallCommand should return.
struct HomeCase
{
    const char* mLabel;
    std::optional<std::string> mHome;
    std::optional<std::string> mCarried;
};

void PrintTo(const HomeCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class HomeForInstallCommandTest : public testing::TestWithParam<HomeCase>
{
protected:
    HomeForInstallCommandTest() : mLog(mTemp.GetPath(), {"install debug"}) {}

    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
};

TEST_P(HomeForInstallCommandTest, CarriesOnlyAHomeThatCannotChangeTheCommand)
{
    const HomeCase& row = GetParam();
    const ScopedEnvironment home("HOME", row.mHome);

    EXPECT_EQ(GetHomeForInstallCommand(), row.mCarried);
    // A warning is expected only when a HOME was set and then dropped: the Unset case carries
    // nothing, yet logs nothing.
    const bool refused = row.mHome && !row.mCarried;
    EXPECT_EQ(mLog.Count("install", LogLevel::Warning, "HOME holds a double quote or a control character"),
              refused ? 1u : 0u);
    if (!row.mCarried)
    {
        // With no home carried, the home slot stays empty, which leaves two blanks between INSTALL
        // and COMMAND.
        EXPECT_EQ(BuildInstallCommand("/p.pkg"), "INSTALL  COMMAND \"/p.pkg\"");
    }
}

// The Quote case shows what is at stake: carried as it is, the text would read INSTALL "/tmp/a"
// COMMAND "/evil" and so name a second path. Blanks and a backslash pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Homes, HomeForInstallCommandTest,
    testing::Values(HomeCase{"Plain", std::string("/Users/ann"), std::string("/Users/ann")},
                    HomeCase{"WithBlanksAndBackslash", std::string("/Users/a b\\c"),
                             std::string("/Users/a b\\c")},
                    HomeCase{"Unset", std::nullopt, std::nullopt},
                    HomeCase{"Quote", std::string("/tmp/a\" COMMAND \"/evil"), std::nullopt},
                    HomeCase{"LineFeed", std::string("/tmp/a\nb"), std::nullopt},
                    HomeCase{"Delete", std::string("/tmp/a\x7f"), std::nullopt}),
    [](const testing::TestParamInfo<HomeCase>& info) { return std::string(info.param.mLabel); });

// Each pair is an uninstaller path and whether the built command should carry it whole.
class UninstallerPathTest : public testing::TestWithParam<std::pair<std::string, bool>>
{
};

TEST_P(UninstallerPathTest, RefusesAQuoteInsideTheEnclosingPair)
{
    EXPECT_EQ(CarriesWholeUninstallerPath(BuildUninstallCommand(GetParam().first)), GetParam().second);
}

// A path in enclosing quotes still counts as whole, because the builder strips them; only a quote
// left inside the pair fails. The cases are named by index because the paths hold characters a
// test name cannot.
INSTANTIATE_TEST_SUITE_P(Paths, UninstallerPathTest,
                         testing::Values(std::make_pair("/opt/u", true), std::make_pair("\"/opt/u\"", true),
                                         std::make_pair("", true), std::make_pair("/opt/a b", true),
                                         std::make_pair("/opt/a\"b", false),
                                         std::make_pair("\"/opt/a\" \"/bin/evil\"", false)),
                         [](const testing::TestParamInfo<std::pair<std::string, bool>>& info)
                         { return "Path" + std::to_string(info.index); });

// Package paths as a silent RunInstaller gets them, and what reaches the helper.
struct PackagePathCase
{
    const char* mLabel;
    std::string mName; // of the package in the sandbox
    // Whether RunInstaller should succeed and send the install command.
    bool mSent;
};

void PrintTo(const PackagePathCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class PackagePathTest : public testing::TestWithParam<PackagePathCase>
{
protected:
    // HOME points at the sandbox's home folder, which the expected command text carries.
    PackagePathTest() : mLog(mLogFolder.GetPath(), {"install debug"}), mHome("HOME", mSandbox.Sub("home")) {}

    // The helper serves a root-owned folder.
    void SetUp() override { ZANDREL_REQUIRE_ROOT("the helper's services folder is owned by root"); }

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::LogLineRecorder mLog;
    Zandrel::Test::HelperSandbox mSandbox;
    const ScopedEnvironment mHome;
};

// The command carries the path between quotation marks without escaping: a quotation mark in
// it would end the path early and let the rest of the name read as more of the command.
TEST_P(PackagePathTest, SendsOnlyAPathWithoutAQuotationMark)
{
    const PackagePathCase& row = GetParam();
    // The bundle reports the same version the FakeHelper answers GETVERSION with.
    mSandbox.UseBundle("Updater", std::string(Zandrel::Test::CurrentHelper),
                       Zandrel::Test::InfoPlistWithVersion(Zandrel::Test::CurrentHelperVersion));
    const Zandrel::Test::FakeHelper helper({Zandrel::Test::CurrentHelperVersion});
    const std::string package = mSandbox.Sub(row.mName);
    WriteFile(package, "package");

    EXPECT_EQ(RunInstaller(package, true), row.mSent);

    if (row.mSent)
    {
        std::vector<std::string> commands = helper.Received();
        // Version probes are dropped because their number can vary; only the install command is
        // compared.
        commands.erase(std::remove(commands.begin(), commands.end(), "GETVERSION"), commands.end());
        EXPECT_EQ(commands, (std::vector<std::string>{"INSTALL \"" + mSandbox.Sub("home") + "\"  COMMAND \"" +
                                                      package + "\""}));
    }
    else
    {
        // A refused path reaches the helper not even as a version probe, and is logged once as an
        // error.
        EXPECT_EQ(helper.Received(), std::vector<std::string>{});
        EXPECT_EQ(mLog.Count("install", LogLevel::Error,
                             "Cannot send a package path holding a double quote: " + package),
                  1u);
    }
}

// Had it gone through, QuoteThatEndsThePathEarly would send COMMAND "<sandbox>/a.pkg" COMMAND
// "b.pkg", naming a second package.
INSTANTIATE_TEST_SUITE_P(Paths, PackagePathTest,
                         testing::Values(PackagePathCase{"Plain", "Product.pkg", true},
                                         PackagePathCase{"BlanksAndBackslash", "My Product\\1.pkg", true},
                                         PackagePathCase{"QuoteInside", "Pro\"duct.pkg", false},
                                         PackagePathCase{"QuoteThatEndsThePathEarly",
                                                         "a.pkg\" COMMAND \"b.pkg", false},
                                         PackagePathCase{"QuoteAtTheEnd", "Product.pkg\"", false}),
                         [](const testing::TestParamInfo<PackagePathCase>& info)
                         { return std::string(info.param.mLabel); });

} // namespace
} // namespace Zandrel::UpdateManager
