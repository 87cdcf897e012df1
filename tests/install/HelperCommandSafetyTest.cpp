#include "updatemanager/src/install/HelperCommand.h"

#include "install/InstallTestTools.h"
#include "support/LogLineRecorder.h"

#include <gtest/gtest.h>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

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
    const bool refused = row.mHome && !row.mCarried;
    EXPECT_EQ(mLog.Count("install", LogLevel::Warning, "HOME holds a double quote or a control character"),
              refused ? 1u : 0u);
    if (!row.mCarried)
    {
        EXPECT_EQ(BuildInstallCommand("/p.pkg"), "INSTALL  COMMAND \"/p.pkg\"");
    }
}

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

class UninstallerPathTest : public testing::TestWithParam<std::pair<std::string, bool>>
{
};

TEST_P(UninstallerPathTest, RefusesAQuoteInsideTheEnclosingPair)
{
    EXPECT_EQ(CarriesWholeUninstallerPath(BuildUninstallCommand(GetParam().first)), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Paths, UninstallerPathTest,
                         testing::Values(std::make_pair("/opt/u", true), std::make_pair("\"/opt/u\"", true),
                                         std::make_pair("", true), std::make_pair("/opt/a b", true),
                                         std::make_pair("/opt/a\"b", false),
                                         std::make_pair("\"/opt/a\" \"/bin/evil\"", false)),
                         [](const testing::TestParamInfo<std::pair<std::string, bool>>& info)
                         { return "Path" + std::to_string(info.index); });

} // namespace
} // namespace Zandrel::UpdateManager
