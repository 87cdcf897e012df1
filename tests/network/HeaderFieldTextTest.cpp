/*
 * Checks the rules that decide whether a header field may be written into a request.
 * IsValidHeaderFieldName takes token characters and refuses an empty name, a colon, blanks,
 * separators, line ends and bytes above ASCII. IsValidHeaderFieldValue refuses CR, LF, NUL and the
 * delete byte, and lets tab, colon, blank and bytes above ASCII through. IsValidHeaderField holds
 * only when both parts pass. EscapeControlCharacters rewrites control bytes for log lines, and a
 * last test drives HttpClient to see a refused name written escaped on a single line.
 */
#include "updatemanager/src/network/HeaderFieldText.h"

#include "updatemanager/src/network/HttpClient.h"

#include "support/LogLineRecorder.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

namespace Zandrel::UpdateManager
{
namespace
{
using Test::LogLineRecorder;
using Test::ScratchFolder;

// Whether a header field may be written into a request as it stands.
struct FieldCase
{
    const char* mLabel;
    std::string mName;
    std::string mValue;
    bool mNameValid;
    bool mValueValid;
};

void PrintTo(const FieldCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class HeaderFieldRuleTest : public testing::TestWithParam<FieldCase>
{
};

TEST_P(HeaderFieldRuleTest, JudgesTheNameAndTheValue)
{
    const FieldCase& row = GetParam();
    EXPECT_EQ(IsValidHeaderFieldName(row.mName), row.mNameValid);
    EXPECT_EQ(IsValidHeaderFieldValue(row.mValue), row.mValueValid);
    // The combined judgement must equal the two parts joined by "and", so a row with one bad part
    // also shows that neither check is skipped.
    EXPECT_EQ(IsValidHeaderField(row.mName, row.mValue), row.mNameValid && row.mValueValid);
}

// "EveryTokenSign" puts the punctuation signs a token allows together with the digits and letters
// at both ends of their ranges into one name, so refusing any of them fails that row. The value
// rows show that only the line-breaking, NUL and delete bytes are refused.
INSTANTIATE_TEST_SUITE_P(
    Fields, HeaderFieldRuleTest,
    testing::Values(FieldCase{"Plain", "X-Zandrel-Aff", "blue", true, true},
                    FieldCase{"EveryTokenSign", "!#$%&'*+-.^_`|~09azAZ", "v", true, true},
                    // A colon would end the name early: the rest would stand as the value.
                    FieldCase{"ColonInName", "X-Zandrel-Aff:blue", "v", false, true},
                    FieldCase{"ColonAlone", ":", "v", false, true},
                    FieldCase{"BlankInName", "X Aff", "v", false, true},
                    FieldCase{"EmptyName", "", "v", false, true},
                    FieldCase{"LineEndInName", "X-Aff\r\nX-Injected", "v", false, true},
                    FieldCase{"SeparatorsInName", "X(Aff)", "v", false, true},
                    FieldCase{"BytesAboveAsciiInName", "X-Caf\xc3\xa9", "v", false, true},
                    FieldCase{"LineEndInValue", "X-Aff", "x\r\nX-Injected: yes", true, false},
                    FieldCase{"NulInValue", "X-Aff", std::string("x\0y", 3), true, false},
                    FieldCase{"DeleteInValue", "X-Aff", "x\x7f", true, false},
                    FieldCase{"TabInsideValue", "X-Aff", "a\tb", true, true},
                    FieldCase{"ColonAndBlankInValue", "X-Aff", "a: b", true, true},
                    FieldCase{"BytesAboveAsciiInValue", "X-Aff", "caf\xc3\xa9", true, true},
                    FieldCase{"EmptyValue", "X-Aff", "", true, true}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.mLabel); });

// How a refused name is shown in a log line.
struct EscapeCase
{
    const char* mLabel;
    std::string mText;
    std::string mShown;
};

void PrintTo(const EscapeCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class EscapeControlCharactersTest : public testing::TestWithParam<EscapeCase>
{
};

TEST_P(EscapeControlCharactersTest, WritesEachControlCharacterAsItsCode)
{
    EXPECT_EQ(EscapeControlCharacters(GetParam().mText), GetParam().mShown);
}

// Each control byte becomes a backslash, 'x' and two lowercase hex digits, so CR LF shows as
// \x0d\x0a. Tab is escaped here even though the value rule accepts it. Printable text and bytes
// above ASCII pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeControlCharactersTest,
    testing::Values(EscapeCase{"LineEnd", "X-Aff\r\nX-Injected", "X-Aff\\x0d\\x0aX-Injected"},
                    EscapeCase{"TerminalEscape", "x\x1b[2J", "x\\x1b[2J"},
                    EscapeCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
                    EscapeCase{"Tab", "a\tb", "a\\x09b"}, EscapeCase{"Delete", "x\x7f", "x\\x7f"},
                    EscapeCase{"PrintableAndBytesAboveAscii", "X-Caf\xc3\xa9: ~", "X-Caf\xc3\xa9: ~"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.mLabel); });

TEST(HeaderFieldRefusalTest, TheClientsLineShowsTheRefusedNameOnOneLine)
{
    ScratchFolder folder;
    // Records the client's "web debug" output into the scratch folder so the test can search its
    // lines.
    LogLineRecorder log(folder.GetPath(), {"web debug"});
    HttpClient client;

    // Nothing listens on port 1 of loopback: the field is judged before the connection fails.
    client.Get("http://127.0.0.1:1/file.bin", {{"X-Aff\r\nX-Injected", "yes"}});

    // The escaped name must appear in exactly one line, and no raw CR may reach the log at all. So
    // a name with a line end can neither split a log line nor start a new one.
    EXPECT_EQ(log.Find("Request header field \"X-Aff\\x0d\\x0aX-Injected\" not sent").size(), 1u)
        << log.GetText();
    EXPECT_EQ(log.Find("\r").size(), 0u) << log.GetText();
}

} // namespace
} // namespace Zandrel::UpdateManager
