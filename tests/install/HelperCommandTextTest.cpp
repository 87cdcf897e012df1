/*
 * Pins the exact command texts the update manager builds for the helper, and checks each install
 * text against the helper's own parser so both sides agree on kind, home and path. It also covers
 * the one-argument BuildInstallCommand, which reads HOME, and how BuildUninstallCommand quotes a
 * path.
 */
#include "updatemanager/src/install/HelperCommand.h"

#include "tools/install_helper/HelperCommandParser.h"

#include <gtest/gtest.h>

namespace Zandrel::UpdateManager
{
namespace
{
using InstallHelper::HelperCommandKind;
using InstallHelper::ParseHelperCommand;

// mText is the exact expected text; mHome and mPackage must also come back from parsing it.
struct InstallText
{
    const char* mLabel;
    std::optional<std::string> mHome;
    std::string mPackage;
    std::string mText;
};

void PrintTo(const InstallText& row, std::ostream* out)
{
    *out << row.mLabel;
}

class InstallCommandTest : public testing::TestWithParam<InstallText>
{
};

TEST_P(InstallCommandTest, LaysOutHomeAndPackageAsTheHelperReadsThem)
{
    const InstallText& row = GetParam();
    const std::string text = BuildInstallCommand(row.mHome, row.mPackage);
    EXPECT_EQ(text, row.mText);

    // Parsing with the helper's own parser shows the text is read back as meant, not just laid out
    // as expected.
    const InstallHelper::HelperCommand parsed = ParseHelperCommand(text);
    EXPECT_EQ(parsed.mKind, HelperCommandKind::Install);
    EXPECT_EQ(parsed.mHome, row.mHome);
    EXPECT_EQ(parsed.mPath, row.mPackage);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, InstallCommandTest,
    testing::Values(InstallText{"WithHome", std::string("/Users/ann"), "/Volumes/updatemanager/P.pkg",
                                "INSTALL \"/Users/ann\"  COMMAND \"/Volumes/updatemanager/P.pkg\""},
                    InstallText{"WithoutHome", std::nullopt, "/tmp/Zandrel/P.pkg",
                                "INSTALL  COMMAND \"/tmp/Zandrel/P.pkg\""},
                    InstallText{"BackslashKept", std::string("/Users/a\\b"), "/p\\q.pkg",
                                "INSTALL \"/Users/a\\b\"  COMMAND \"/p\\q.pkg\""}),
    [](const testing::TestParamInfo<InstallText>& info) { return std::string(info.param.mLabel); });

TEST(InstallCommandFromEnvironmentTest, TakesHomeFromTheEnvironment)
{
    setenv("HOME", "/Users/bob", 1);
    EXPECT_EQ(BuildInstallCommand("/p.pkg"), "INSTALL \"/Users/bob\"  COMMAND \"/p.pkg\"");
    unsetenv("HOME");
    // With HOME unset, the home slot is empty, as with an explicit nullopt.
    EXPECT_EQ(BuildInstallCommand("/p.pkg"), "INSTALL  COMMAND \"/p.pkg\"");
}

class UninstallCommandTest : public testing::TestWithParam<std::pair<std::string, std::string>>
{
};

TEST_P(UninstallCommandTest, QuotesThePathOnce)
{
    EXPECT_EQ(BuildUninstallCommand(GetParam().first), GetParam().second);
}

// One quotation mark at either end of the path is taken off before the path is wrapped in a new
// pair, so the first four cases all give UNINSTA "/opt/u". A quote inside the path stays.
INSTANTIATE_TEST_SUITE_P(Paths, UninstallCommandTest,
                         testing::Values(std::make_pair("/opt/u", "UNINSTA \"/opt/u\""),
                                         std::make_pair("\"/opt/u\"", "UNINSTA \"/opt/u\""),
                                         std::make_pair("\"/opt/u", "UNINSTA \"/opt/u\""),
                                         std::make_pair("/opt/u\"", "UNINSTA \"/opt/u\""),
                                         std::make_pair("/opt/a\"b", "UNINSTA \"/opt/a\"b\""),
                                         std::make_pair("", "UNINSTA \"")));
} // namespace
} // namespace Zandrel::UpdateManager
