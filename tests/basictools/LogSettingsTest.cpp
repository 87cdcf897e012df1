/*
 * Checks one settings key at a time: CLogSettings::Read must turn a text stream into exactly the
 * expected settings and write exactly the expected report. Each KeyCase pairs input text and a
 * verbose flag with a lambda that edits default settings into the expected result, plus the report
 * text. The single parameterised test reads the text, applies the lambda to fresh defaults and
 * compares both through Describe. A field changed by mistake therefore shows up as a difference
 * between two strings. The case names become the test names through the instantiation's last
 * argument.
 */
#include "basictools/LogSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace Zandrel::Test
{
namespace
{

// Every field, so that a key that sets the wrong one, or one too many, shows in the difference.
std::string Describe(const CLogSettings& settings)
{
    // The fields are written in a fixed order and each category as name:level followed by a comma,
    // so an empty table prints as categories={}.
    std::ostringstream text;
    text << "outputFile=" << settings.mOutputFile << " logRotate=" << settings.mLogRotate
         << " extendedFilename=" << settings.mExtendedFilename << " logInRelease=" << settings.mLogInRelease
         << " logOutputColors=" << settings.mLogOutputColors << " csvFormat=" << settings.mCsvFormat
         << " categories={";
    for (const auto& [category, level] : settings.mCategories)
        text << category << ":" << level << ",";
    text << "}";
    return text.str();
}

// One input text for Read, together with the settings and report it must produce.
struct KeyCase
{
    const char* name;
    // Lets gtest print only the case name when a case fails, instead of dumping the struct's
    // bytes.
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
    bool verbose;
    std::function<void(CLogSettings&)> expected; // what the text changes from the defaults
    // The exact text Read must write to its report stream; empty when the key is read silently.
    std::string report;
};

class SettingsKeyTest : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(SettingsKeyTest, ChangesOnlyItsSettingAndReportsAsTheFileRulesSay)
{
    const KeyCase& c = GetParam();
    std::istringstream in(c.text);
    std::ostringstream report;
    // The report stream collects everything Read prints while parsing, including the warnings for
    // bad lines.
    const CLogSettings read = CLogSettings::Read(in, c.verbose, report);
    // Starts from the defaults, so the lambda only has to name the fields this case changes.
    CLogSettings expected;
    c.expected(expected);
    EXPECT_EQ(Describe(read), Describe(expected));
    EXPECT_EQ(report.str(), c.report);
}

// Read writes this prefix followed by the offending line, as the OutputFile case without a value
// shows.
const std::string NotWellFormed = "## WARNING : this line is ignored as not well-formed ";
// For cases whose text must leave every field at its default, even though the line may still be
// reported.
const auto Unchanged = [](CLogSettings&) {};

INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsKeyTest,
    ::testing::Values(
        KeyCase{"OutputFileTakesItsText", "OutputFile logs/app.log\n", false,
                [](CLogSettings& s) { s.mOutputFile = "logs/app.log"; }, "## OutputFile : logs/app.log\n"},
        KeyCase{"OutputFileWithoutAValueIsNotWellFormed", "OutputFile\n", false, Unchanged,
                NotWellFormed + "OutputFile\n"},
        KeyCase{"ExtendedFilenameZeroIsOff", "ExtendedFilename 0\n", false,
                [](CLogSettings& s) { s.mExtendedFilename = false; }, "## ExtendedFilename : 0\n"},
        KeyCase{"ExtendedFilenameWordReadsAsZero", "ExtendedFilename on\n", false,
                [](CLogSettings& s) { s.mExtendedFilename = false; }, "## ExtendedFilename : on\n"},
        KeyCase{"ExtendedFilenameAfterARotationIsIgnored", "LogRotate 2\nExtendedFilename 1\n", false,
                [](CLogSettings& s)
                {
                    // LogRotate 2 clears the time stamp, and a later ExtendedFilename 1 does not
                    // set it again, although the report echoes both lines.
                    s.mLogRotate = 2;
                    s.mExtendedFilename = false;
                },
                "## LogRotate : 2\n## ExtendedFilename : 1\n"},
        KeyCase{"LogRotateCountTurnsTheTimeStampOff", "LogRotate 3\n", false,
                [](CLogSettings& s)
                {
                    // A positive count sets mLogRotate and also clears mExtendedFilename, whereas
                    // the negative count in the case below sets only mLogRotate.
                    s.mLogRotate = 3;
                    s.mExtendedFilename = false;
                },
                "## LogRotate : 3\n"},
        KeyCase{"LogRotateWordIsNoRotation", "LogRotate three\n", false, Unchanged, "## LogRotate : three\n"},
        KeyCase{"LogRotateNegativeKeepsTheTimeStamp", "LogRotate -2\n", false,
                [](CLogSettings& s) { s.mLogRotate = -2; }, "## LogRotate : -2\n"},
        KeyCase{"LogInReleaseOne", "LogInRelease 1\n", false, [](CLogSettings& s) { s.mLogInRelease = true; },
                "## LogInRelease : 1\n"},
        KeyCase{"LogInReleaseWordIsOff", "LogInRelease yes\n", false, Unchanged, "## LogInRelease : yes\n"},
        KeyCase{"LogOutputColorsZeroIsOff", "LogOutputColors 0\n", false,
                [](CLogSettings& s) { s.mLogOutputColors = false; }, "## LogOutputColors : 0\n"},
        KeyCase{"LogOutputColorsWordReadsAsZero", "LogOutputColors on\n", false,
                [](CLogSettings& s) { s.mLogOutputColors = false; }, "## LogOutputColors : on\n"},
        KeyCase{"CsvFormatOne", "CsvFormat 1\n", false, [](CLogSettings& s) { s.mCsvFormat = true; },
                "## CsvFormat : 1\n"},
        KeyCase{"CsvFormatWordIsOff", "CsvFormat true\n", false, Unchanged, "## CsvFormat : true\n"},
        KeyCase{"DebugAllFlagPutsLaterCategoriesAtDebug", "DebugAllFlag 1\nweb error\n", false,
                [](CLogSettings& s) {
                    // The flag makes the later line "web error" store web at Debug instead of
                    // Error; when not verbose, the category line itself is not reported.
                    s.mCategories = {{"web", LogLevel::Debug}};
                },
                "## DebugAllFlag : 1\n"},
        KeyCase{"DebugAllFlagWordIsOff", "DebugAllFlag yes\nweb error\n", false,
                [](CLogSettings& s) {
                    // A word value leaves the flag off, so web keeps the level written on its own
                    // line.
                    s.mCategories = {{"web", LogLevel::Error}};
                },
                "## DebugAllFlag : yes\n"},
        KeyCase{"CategoryTakesItsLevelQuietly", "web notice\n", false,
                [](CLogSettings& s) {
                    s.mCategories = {{"web", LogLevel::Notice}};
                },
                ""},
        KeyCase{"CategoryIsShownWhenVerbose", "web notice\n", true,
                [](CLogSettings& s) {
                    // Verbose mode reports each category, with the name padded so the level text
                    // lines up.
                    s.mCategories = {{"web", LogLevel::Notice}};
                },
                "## Category : web          level : notice\n"},
        KeyCase{"CategoryWithAnUnknownLevelIsAtError", "web warn\n", false,
                [](CLogSettings& s) {
                    // An unknown level name still stores the category, at Error, and the message
                    // about it is printed even when not verbose.
                    s.mCategories = {{"web", LogLevel::Error}};
                },
                "Log level warn not existing.\n"},
        KeyCase{"PerfKeysAreSilent", "PERF_timing 1\nPERF_scope a b\n", false, Unchanged, ""}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace Zandrel::Test
