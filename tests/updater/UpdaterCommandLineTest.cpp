/*
 * Table-driven checks of the updater's command-line handling. Each ParseCase row feeds a token
 * list to ParseUpdaterCommandLine and compares all five parsed fields. Two smaller tables check
 * QuoteRelaunchToken and RelaunchProgramPath on single strings. In these rows an option takes the
 * next token as its value even when that token looks like an option, names match exactly, a later
 * option overrides an earlier one, and stray tokens are skipped. Everything after the first "--"
 * becomes the relaunch list, quoted.
 */
#include "updater/UpdaterCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zandrel::Updater::Test
{
namespace
{

// One row of the parse table: the input tokens and every field the parse must yield; name becomes
// the test's suffix through the lambda at the end of the instantiation.
struct ParseCase
{
    const char* name;
    std::vector<std::string> tokens;
    bool accepted;
    std::string sku;
    std::string server;
    std::string affinity;
    // Expected relaunch tokens are already quoted, so an empty list means no "--" was given or
    // nothing followed it.
    std::vector<std::string> relaunch;
};

class CommandLineParseTest : public testing::TestWithParam<ParseCase>
{
};

TEST_P(CommandLineParseTest, ReadsTokensInOrder)
{
    const ParseCase& row = GetParam();
    const UpdaterCommandLine parsed = ParseUpdaterCommandLine(row.tokens);
    EXPECT_EQ(parsed.mAccepted, row.accepted);
    EXPECT_EQ(parsed.mSku, row.sku);
    EXPECT_EQ(parsed.mServerUrl, row.server);
    EXPECT_EQ(parsed.mAffinity, row.affinity);
    EXPECT_EQ(parsed.mRelaunchArguments, row.relaunch);
}

// OptionWithoutValueAfterSku shows a rejected parse still keeps the sku read before the failure
// ("A"). RelaunchTokensQuoted shows that after the first "--" a second "--" and "" are ordinary
// tokens, becoming "\"--\"" and "\"\"", while "\"kept\"" gains no further quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineParseTest,
    testing::Values(
        ParseCase{"NoArguments", {}, false, "", "", "", {}},
        ParseCase{"SkuOptionAsLastToken", {"--product-sku"}, false, "", "", "", {}},
        ParseCase{"EmptySku", {"--product-sku", ""}, false, "", "", "", {}},
        ParseCase{"OptionWithoutValueAfterSku", {"--product-sku", "A", "--affinity"}, false, "A", "", "", {}},
        ParseCase{"ServerWithoutValueAfterSku", {"--product-sku", "A", "--server"}, false, "A", "", "", {}},
        ParseCase{"RepeatedSkuLastWins", {"--product-sku", "A", "--product-sku", "B"}, true, "B", "", "", {}},
        ParseCase{"ValueTakenEvenWhenItLooksLikeAnOption",
                  {"--server", "--product-sku", "X"},
                  false,
                  "",
                  "--product-sku",
                  "",
                  {}},
        ParseCase{"OptionsAfterSeparatorBelongToTheRelaunch",
                  {"--", "--product-sku", "X"},
                  false,
                  "",
                  "",
                  "",
                  {"\"--product-sku\"", "\"X\""}},
        ParseCase{"OtherTokensIgnored", {"--product-sku", "A", "x", "y"}, true, "A", "", "", {}},
        ParseCase{"OptionNamesMatchExactly",
                  {"--product-sku=A", "--Product-Sku", "B", "--product-sku ", "C"},
                  false,
                  "",
                  "",
                  "",
                  {}},
        ParseCase{"SeparatorAloneGivesEmptyRelaunch", {"--product-sku", "A", "--"}, true, "A", "", "", {}},
        ParseCase{"EveryOption",
                  {"--affinity", "staging", "--product-sku", "A", "--server", "http://127.0.0.1:1"},
                  true,
                  "A",
                  "http://127.0.0.1:1",
                  "staging",
                  {}},
        ParseCase{"RelaunchTokensQuoted",
                  {"--product-sku", "A", "--", "/Applications/P.app", "arg one", "--", "", "\"kept\""},
                  true,
                  "A",
                  "",
                  "",
                  {"\"/Applications/P.app\"", "\"arg one\"", "\"--\"", "\"\"", "\"kept\""}},
        ParseCase{"BytesThatAreNotUtf8Kept",
                  {"--product-sku", "A\xe9", "--", "/tmp/\xff\xfe.app"},
                  true,
                  "A\xe9",
                  "",
                  "",
                  {"\"/tmp/\xff\xfe.app\""}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Input and expected output for the two single-string functions, shared by both tables below.
struct TextCase
{
    const char* name;
    std::string input;
    std::string expected;
};

class QuoteRelaunchTokenTest : public testing::TestWithParam<TextCase>
{
};

// Quotes are added only at an end that lacks one, so "\"a" becomes "\"a\"". A lone quote counts as
// both ends and stays "\"", and an inner quote is left in place.
TEST_P(QuoteRelaunchTokenTest, AddsOnlyMissingQuotes)
{
    EXPECT_EQ(QuoteRelaunchToken(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteRelaunchTokenTest,
    testing::Values(TextCase{"Empty", "", "\"\""}, TextCase{"Plain", "a b", "\"a b\""},
                    TextCase{"LeadingQuote", "\"a", "\"a\""}, TextCase{"TrailingQuote", "a\"", "\"a\""},
                    TextCase{"BothQuotes", "\"a\"", "\"a\""}, TextCase{"LoneQuote", "\"", "\""},
                    TextCase{"InnerQuoteUntouched", "a\"b", "\"a\"b\""}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

class RelaunchProgramPathTest : public testing::TestWithParam<TextCase>
{
};

// At most one quote is removed from each end: "\"\"p\"\"" keeps its inner pair as "\"p\"", and a
// lone quote, being both ends, yields "".
TEST_P(RelaunchProgramPathTest, RemovesOneQuoteAtEachEnd)
{
    EXPECT_EQ(RelaunchProgramPath(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaunchProgramPathTest,
                         testing::Values(TextCase{"Quoted", "\"/bin/p\"", "/bin/p"},
                                         TextCase{"Unquoted", "/bin/p", "/bin/p"},
                                         TextCase{"EmptyQuoted", "\"\"", ""}, TextCase{"LoneQuote", "\"", ""},
                                         TextCase{"DoubledQuotes", "\"\"p\"\"", "\"p\""},
                                         TextCase{"Relative", "\"bin/p\"", "bin/p"}),
                         [](const testing::TestParamInfo<TextCase>& info)
                         { return std::string(info.param.name); });

} // namespace
} // namespace Zandrel::Updater::Test
