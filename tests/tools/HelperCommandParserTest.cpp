/*
 * Table-driven checks of ParseHelperCommand: each row gives one command line and the kind,
 * optional home and path the parser must return, and Invalid rows expect no home and an empty
 * path. Together the rows fix the grammar: exact upper-case keywords, two blanks between the
 * quoted home and COMMAND, nothing after the closing quote, and quoted text kept as it stands with
 * no unescaping of backslashes.
 */
#include "tools/install_helper/HelperCommandParser.h"

#include <gtest/gtest.h>

namespace Zandrel::InstallHelper
{
namespace
{
// One row: mLabel names the generated test, mText is the whole command line, and the last three
// fields are the HelperCommand values expected back.
struct ParseCase
{
    const char* mLabel;
    std::string mText;
    HelperCommandKind mKind;
    std::optional<std::string> mHome;
    std::string mPath;
};

// Lets gtest print a failing row by its label instead of a byte dump of the struct.
void PrintTo(const ParseCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class HelperCommandParserTest : public testing::TestWithParam<ParseCase>
{
};

// All three fields are compared even for Invalid results, so a refusing parse must also leave home
// unset and path empty.
TEST_P(HelperCommandParserTest, TakesCommandApartWithoutUnescaping)
{
    const ParseCase& row = GetParam();
    const HelperCommand command = ParseHelperCommand(row.mText);
    EXPECT_EQ(command.mKind, row.mKind);
    EXPECT_EQ(command.mHome, row.mHome);
    EXPECT_EQ(command.mPath, row.mPath);
}

// Short aliases keep most rows below on one or two lines.
const HelperCommandKind Invalid = HelperCommandKind::Invalid;
const HelperCommandKind Install = HelperCommandKind::Install;
const HelperCommandKind Uninstall = HelperCommandKind::Uninstall;

// Each instance is named after its row label, so labels must be unique valid test names. The rows
// set cases side by side. UNINSTA keeps an inner quote in its path, while INSTALL refuses a quote
// inside the package path. One blank where two are expected makes the command Invalid, and so do
// lower case, a trailing line feed and text after the closing quote. An empty quoted home gives an
// empty string, not a missing home.
INSTANTIATE_TEST_SUITE_P(
    Commands, HelperCommandParserTest,
    testing::Values(
        ParseCase{"Version", "GETVERSION", HelperCommandKind::Version, std::nullopt, ""},
        ParseCase{"SharedFolder", "CREAQVX", HelperCommandKind::CreateSharedFolder, std::nullopt, ""},
        ParseCase{"InstallWithHome", "INSTALL \"/home/ann\"  COMMAND \"/tmp/a.pkg\"", Install,
                  std::string("/home/ann"), "/tmp/a.pkg"},
        ParseCase{"InstallWithoutHome", "INSTALL  COMMAND \"/tmp/a.pkg\"", Install, std::nullopt,
                  "/tmp/a.pkg"},
        ParseCase{"InstallWithBlanks", "INSTALL \"/home/a b\"  COMMAND \"/tmp/x y.pkg\"", Install,
                  std::string("/home/a b"), "/tmp/x y.pkg"},
        ParseCase{"InstallKeepsBackslash", "INSTALL  COMMAND \"/tmp/a\\b.pkg\"", Install, std::nullopt,
                  "/tmp/a\\b.pkg"},
        ParseCase{"InstallEmptyHome", "INSTALL \"\"  COMMAND \"/p\"", Install, std::string(""), "/p"},
        ParseCase{"Uninstall", "UNINSTA \"/opt/u/uninstall\"", Uninstall, std::nullopt, "/opt/u/uninstall"},
        ParseCase{"UninstallInnerQuote", "UNINSTA \"/opt/a\"b\"", Uninstall, std::nullopt, "/opt/a\"b"},
        ParseCase{"UninstallEmptyPath", "UNINSTA \"", Invalid, std::nullopt, ""},
        ParseCase{"UninstallUnquoted", "UNINSTA /opt/u", Invalid, std::nullopt, ""},
        ParseCase{"LowerCase", "getversion", Invalid, std::nullopt, ""},
        ParseCase{"TrailingLineFeed", "GETVERSION\n", Invalid, std::nullopt, ""},
        ParseCase{"Empty", "", Invalid, std::nullopt, ""},
        ParseCase{"InstallOneBlank", "INSTALL COMMAND \"/p\"", Invalid, std::nullopt, ""},
        ParseCase{"InstallOneBlankAfterHome", "INSTALL \"/h\" COMMAND \"/p\"", Invalid, std::nullopt, ""},
        ParseCase{"InstallUnterminatedPackage", "INSTALL  COMMAND \"/p", Invalid, std::nullopt, ""},
        ParseCase{"InstallTrailingText", "INSTALL  COMMAND \"/p\"; rm -rf /", Invalid, std::nullopt, ""},
        ParseCase{"InstallQuoteInPackage", "INSTALL  COMMAND \"/p\"q\"", Invalid, std::nullopt, ""},
        ParseCase{"InstallEmptyPackage", "INSTALL  COMMAND \"\"", Invalid, std::nullopt, ""},
        ParseCase{"InstallUnterminatedHome", "INSTALL \"/h  COMMAND /p", Invalid, std::nullopt, ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.mLabel); });
} // namespace
} // namespace Zandrel::InstallHelper
