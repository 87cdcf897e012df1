/*
 * Tests how CLog reads its settings file: which keys set which switches, how category lines become
 * levels, and how the output file name gets a time stamp or a rotation index. They also check
 * exactly what is printed while the file is read. The fixture's Load takes a settings text, and
 * its result is compared as the printed output, so every space and newline in the expected strings
 * matters. Parameterised suites cover the time stamp format, rotation, the choice of name, line
 * splitting and numeric switch values.
 */
#include "basictools/LogFixture.h"

#include <ctime>
#include <regex>

namespace Zandrel::Test
{
namespace
{

class LogConfTest : public LogFixture
{
protected:
    // HOME points at a folder with a Desktop, so bare log names land in the test's folder.
    std::string UseTestDesktop()
    {
        // The returned Desktop path ends in a slash, so appending "/app.log" below gives the
        // double slash that the regex expects.
        boost::filesystem::create_directories(mFolder.Join("Desktop"));
        setenv("HOME", mFolder.GetPath().c_str(), 1);
        return mFolder.Join("Desktop/");
    }
};

TEST_F(LogConfTest, ReadsSettingsAndPutsABareNameOnTheDesktopWithATimeStamp)
{
    const std::string desktop = UseTestDesktop();
    // Category lines print nothing here; only the named settings are echoed, as "## key : value".
    const std::string printed = Load("OutputFile app.log\nLogInRelease 1\ndownload info\n");

    EXPECT_EQ(printed.find("## OutputFile : app.log\n"), 0u) << printed;
    EXPECT_NE(printed.find("## LogInRelease : 1\n"), std::string::npos);
    EXPECT_EQ(printed.find("## Category"), std::string::npos);
    EXPECT_TRUE(Log()->IsLogInRelease());
    EXPECT_EQ(Log()->GetCategories(), (CLog::CategoryTable{{"download", LogLevel::Info}}));

    // The suffix is built from the log's own start time, so the expected name does not depend on
    // when the test runs.
    const std::string expected =
        desktop + "/app.log" +
        CLog::TimeStampSuffix(std::chrono::system_clock::to_time_t(Log()->GetStartTime()));
    EXPECT_EQ(Log()->GetLogFilePath(), expected);
    // The regex checks the shape of the suffix: a four-digit year, a three-letter month, a day
    // padded with '_' when it has one digit, then hour, minute and second.
    EXPECT_TRUE(std::regex_match(
        expected, std::regex(R"(.*/Desktop//app\.log_\d{4}_[A-Z][a-z]{2}_[_\d]\d_\d\d-\d\d-\d\d)")))
        << expected;
    EXPECT_TRUE(Log()->IsFileOpen());
    EXPECT_TRUE(boost::filesystem::exists(expected));
}

TEST_F(LogConfTest, VerboseReadingPrintsItsProgress)
{
    UseTestDesktop();
    // With the second flag set, the reading prints its config-file line, banners and each setting
    // in order, followed by the final output file line.
    const std::string path = mFolder.WriteFile("v.conf", "OutputFile app.log\ndownload info\n").string();
    Log()->LoadConf(path, true, true);
    CLog::DestroyInstance();
    const std::string banner = "###################### \n";
    const std::string start = "## Config File : " + path + "\n" + banner + "## Log Conf parsing ## \n" +
                              banner + "## OutputFile : app.log\n" +
                              "## Category : download     level : info\n" + banner +
                              "## Final Output File : ";
    const std::string printed = TakeOutput();
    EXPECT_EQ(printed.substr(0, start.size()), start);
    EXPECT_NE(printed.find("#### Redirect stdout to file "), std::string::npos);
}

struct TimeStampCase
{
    const char* name;
    // gtest uses this to name the case in failure messages.
    friend void PrintTo(const TimeStampCase& c, std::ostream* os) { *os << c.name; }
    int year, month, day, hour, minute, second;
    std::string suffix;
};

class TimeStampTest : public ::testing::TestWithParam<TimeStampCase>
{
protected:
    // With TZ set to UTC, the timegm value and local time agree, so the expected strings hold on
    // any machine.
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ"))
            mSavedTz = tz;
        // Whether TZ existed is kept apart from its text, so a TZ that was unset is unset again
        // rather than left set to empty.
        mHadTz = std::getenv("TZ") != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (mHadTz)
            setenv("TZ", mSavedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string mSavedTz;
    bool mHadTz = false;
};

TEST_P(TimeStampTest, PutsTheYearFirst)
{
    const TimeStampCase& c = GetParam();
    std::tm parts{};
    parts.tm_year = c.year - 1900;
    parts.tm_mon = c.month - 1;
    parts.tm_mday = c.day;
    parts.tm_hour = c.hour;
    parts.tm_min = c.minute;
    parts.tm_sec = c.second;
    // timegm reads the parts as UTC. For example, 2026-03-06 01:02:03 gives
    // "_2026_Mar__6_01-02-03", with the one-digit day padded by an underscore.
    EXPECT_EQ(CLog::TimeStampSuffix(timegm(&parts)), c.suffix);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeStampTest,
    ::testing::Values(TimeStampCase{"TwoDigitDay", 2026, 12, 14, 15, 16, 17, "_2026_Dec_14_15-16-17"},
                      TimeStampCase{"OneDigitDay", 2026, 3, 6, 1, 2, 3, "_2026_Mar__6_01-02-03"},
                      TimeStampCase{"Midnight", 2027, 1, 1, 0, 0, 0, "_2027_Jan__1_00-00-00"}),
    [](const ::testing::TestParamInfo<TimeStampCase>& info) { return std::string(info.param.name); });

struct RotationCase
{
    const char* name;
    friend void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }
    std::string logName; // relative to the test folder
    std::vector<std::string> files;
    std::string indexFile;
};

class RotationTest : public LogFixture, public ::testing::WithParamInterface<RotationCase>
{
};

TEST_P(RotationTest, CyclesThroughTheIndexes)
{
    const RotationCase& c = GetParam();
    boost::filesystem::create_directories(mFolder.Join("dir.d"));
    for (const std::string& expected : c.files)
    {
        // Each Load reads the same settings again, and the index file moves each reading to the
        // next index, wrapping after three.
        Load("LogRotate 3\nOutputFile " + mFolder.Join(c.logName) + "\n");
        EXPECT_EQ(Log()->GetLogFilePath(), mFolder.Join(expected));
        EXPECT_FALSE(Log()->IsExtendedFilename());
    }
    // The index file holds the last index used. Four readings of log.txt leave (4 - 1) % 3 = 0,
    // matching the final log_0.txt.
    EXPECT_EQ(ReadWholeFile(mFolder.Join(c.indexFile)), std::to_string((c.files.size() - 1) % 3));
}

// The index goes before the last dot of the file name. A dot that appears only in a folder name,
// as in dir.d/log, leaves the index at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotationTest,
    ::testing::Values(
        RotationCase{"BeforeTheExtension",
                     "log.txt",
                     {"log_0.txt", "log_1.txt", "log_2.txt", "log_0.txt"},
                     "log_N.txt"},
        RotationCase{"AtTheEndWithoutExtension", "log", {"log_0", "log_1", "log_2", "log_0"}, "log_N"},
        RotationCase{"DotInTheFolderOnly", "dir.d/log", {"dir.d/log_0", "dir.d/log_1"}, "dir.d/log_N"},
        RotationCase{"LastDotCounts", "a.b.txt", {"a.b_0.txt"}, "a.b_N.txt"}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

TEST_F(LogConfTest, UnreadableOrOutOfRangeIndexRestartsInRange)
{
    // A non-number, a negative value and a value at the top of the int range must each still give
    // a name inside log_0 to log_2.
    mFolder.WriteFile("log_N.txt", "junk").string();
    Load("LogRotate 3\nOutputFile " + mFolder.Join("log.txt") + "\n");
    EXPECT_EQ(Log()->GetLogFilePath(), mFolder.Join("log_0.txt"));
    mFolder.WriteFile("log_N.txt", "-7").string();
    Load("LogRotate 3\nOutputFile " + mFolder.Join("log.txt") + "\n");
    EXPECT_EQ(Log()->GetLogFilePath(), mFolder.Join("log_0.txt"));
    mFolder.WriteFile("log_N.txt", "2147483647").string();
    Load("LogRotate 3\nOutputFile " + mFolder.Join("log.txt") + "\n");
    EXPECT_EQ(Log()->GetLogFilePath(), mFolder.Join("log_2.txt"));
}

struct NameCase
{
    const char* name;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
    std::string settings;
    bool timeStamp;
};

class FileNameTest : public LogFixture, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(FileNameTest, TimeStampFollowsTheOrderOfTheSettings)
{
    // Only the presence of a time stamp is checked, through the "_20" that starts its year.
    const std::string base = mFolder.Join("run.log");
    Load(GetParam().settings + "OutputFile " + base + "\n");
    const std::string name = Log()->GetLogFilePath();
    EXPECT_EQ(name.rfind(base + "_20", 0) == 0, GetParam().timeStamp) << name;
    if (!GetParam().timeStamp)
    {
        EXPECT_EQ(name, base);
    }
}

// Settings apply in file order. ExtendedFilename 0 turns the stamp off, a rotation of 0 does not
// stop a later ExtendedFilename 1, and a negative rotation counts as none, leaving the default
// stamp on.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileNameTest,
    ::testing::Values(NameCase{"OnByDefault", "", true},
                      NameCase{"ExtendedOffThenRotateOff", "ExtendedFilename 0\nLogRotate 0\n", false},
                      NameCase{"RotateZeroKeepsExtendedOn", "LogRotate 0\nExtendedFilename 1\n", true},
                      NameCase{"NegativeRotateIsNoRotation", "LogRotate -2\n", true}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(LogConfTest, RotationSetEarlierIgnoresExtendedFilename)
{
    // Once rotation is set, a later ExtendedFilename 1 is ignored and the name takes the index
    // instead, so r.log becomes r_0.log.
    Load("LogRotate 2\nExtendedFilename 1\nOutputFile " + mFolder.Join("r.log") + "\n");
    EXPECT_FALSE(Log()->IsExtendedFilename());
    EXPECT_EQ(Log()->GetLogFilePath(), mFolder.Join("r_0.log"));
}

struct LinesCase
{
    const char* name;
    friend void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }
    std::string settings;
    CLog::CategoryTable categories;
    std::string printed; // what the reading printed, the file-opening messages aside
};

class SettingsLinesTest : public LogFixture, public ::testing::WithParamInterface<LinesCase>
{
};

TEST_P(SettingsLinesTest, GiveCategoriesAndMessages)
{
    const LinesCase& c = GetParam();
    EXPECT_EQ(Load(c.settings), c.printed);
    EXPECT_EQ(Log()->GetCategories(), c.categories);
}

// This is the exact warning prefix, including its trailing space, that is printed before the line
// it rejects.
const std::string Warning = "## WARNING : this line is ignored as not well-formed ";
// Levels are compared as numbers. An unknown or wrongly cased name such as "warn" or "Info" gives
// 4, the same as "error" without DebugAllFlag. DebugAllFlag 1 gives 0 only to the lines after it,
// and the first line for a category wins. A '#' starts a comment only at the very start of a line;
// indented, it becomes a category name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLinesTest,
    ::testing::Values(
        LinesCase{"DebugAllAppliesToLaterLines",
                  "a error\nDebugAllFlag 1\nb error\nc info\n",
                  {{"a", 4}, {"b", 0}, {"c", 0}},
                  "## DebugAllFlag : 1\n"},
        LinesCase{
            "DebugAllNotANumberIsOff", "DebugAllFlag yes\nb error\n", {{"b", 4}}, "## DebugAllFlag : yes\n"},
        LinesCase{"DebugAllZeroIsOff", "DebugAllFlag 0\nb notice\n", {{"b", 2}}, "## DebugAllFlag : 0\n"},
        LinesCase{"UnknownLevelIsError", "web warn\n", {{"web", 4}}, "Log level warn not existing.\n"},
        LinesCase{"LevelNamesAreExact",
                  "a Info\nb assert\nc except\n",
                  {{"a", 4}, {"b", 6}, {"c", 5}},
                  "Log level Info not existing.\n"},
        LinesCase{"FirstLineWins", "web debug\nweb error\n", {{"web", 0}}, ""},
        LinesCase{"ThreeTokensAreIgnoredWithAWarning", "web info extra\n", {}, Warning + "web info extra\n"},
        LinesCase{"OneTokenIsIgnoredWithAWarning", "\tlonely \n", {}, Warning + "\tlonely \n"},
        LinesCase{"PerfLinesAreSilent", "PERF_x a b\nPERF_y 1\n", {}, ""},
        LinesCase{
            "CommentsAndBlankLinesAreSkipped", "# a b c\n// d e f\n \t \n\nweb info\n", {{"web", 1}}, ""},
        LinesCase{"IndentedHashIsACategory", "  # note\n", {{"#", 4}}, "Log level note not existing.\n"},
        LinesCase{"CarriageReturnsAreDropped",
                  "web\r info\r\ndownload debug\r\n",
                  {{"web", 1}, {"download", 0}},
                  ""},
        LinesCase{"TabsAndBlankRunsSeparate", " \tweb \t\t notice  \n", {{"web", 2}}, ""},
        LinesCase{"LastLineWithoutNewline", "web info", {{"web", 1}}, ""},
        LinesCase{"KeysAreCaseSensitive",
                  "logInRelease 1\n",
                  {{"logInRelease", 4}},
                  "Log level 1 not existing.\n"}),
    [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

TEST_F(LogConfTest, LongLineCountsItsFirst255CharactersAndDropsTheRest)
{
    const std::string longKey(255, 'k');
    // Only the first 255 characters of a line are kept. The 255-'k' line loses " info" and is left
    // with one token, and the 100000-'z' line is cut to 255 'z's. The rest of each long line is
    // dropped rather than read as a new line, so the lines after it still parse.
    const std::string printed =
        Load(longKey + " info\nweb notice\n" + std::string(100000, 'z') + " x\ndownload debug");
    EXPECT_EQ(printed, Warning + longKey + "\n" + Warning + std::string(255, 'z') + "\n");
    EXPECT_EQ(Log()->GetCategories(), (CLog::CategoryTable{{"web", 2}, {"download", 0}}));
}

TEST_F(LogConfTest, LineOfExactly255CharactersIsWhole)
{
    // 250 'k's plus " info" make exactly 255 characters, so both tokens are kept and no warning is
    // printed.
    const std::string key(255 - 5, 'k');
    EXPECT_EQ(Load(key + " info\nweb debug\n"), "");
    EXPECT_EQ(Log()->GetCategories(), (CLog::CategoryTable{{key, 1}, {"web", 0}}));
}

struct SwitchCase
{
    const char* value;
    bool on;
    friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.value; }
};

class SwitchValueTest : public LogFixture, public ::testing::WithParamInterface<SwitchCase>
{
};

TEST_P(SwitchValueTest, ReadsLikeAtoi)
{
    // The same text goes to both switches, which are read like atoi. A leading sign and digits
    // count and trailing junk is ignored, while text with no leading digit reads as 0. An
    // overflowing number still counts as on.
    Load(std::string("LogInRelease ") + GetParam().value + "\nCsvFormat " + GetParam().value + "\n");
    EXPECT_EQ(Log()->IsLogInRelease(), GetParam().on);
    EXPECT_EQ(Log()->IsCsvFormat(), GetParam().on);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchValueTest,
                         ::testing::Values(SwitchCase{"1", true}, SwitchCase{"2", true},
                                           SwitchCase{"+3", true}, SwitchCase{"1x", true},
                                           SwitchCase{"0", false}, SwitchCase{"-1", false},
                                           SwitchCase{"x1", false},
                                           SwitchCase{"99999999999999999999", true}));

TEST_F(LogConfTest, FreshReadingReplacesEarlierSettings)
{
    // A second Load puts every switch back to its default and drops the earlier categories, so
    // only "download" remains.
    Load("LogInRelease 1\nCsvFormat 1\nLogOutputColors 0\nweb debug\n");
    Load("download info\n");
    EXPECT_FALSE(Log()->IsLogInRelease());
    EXPECT_FALSE(Log()->IsCsvFormat());
    EXPECT_TRUE(Log()->IsLogOutputColors());
    EXPECT_TRUE(Log()->IsExtendedFilename());
    EXPECT_EQ(Log()->GetCategories(), (CLog::CategoryTable{{"download", 1}}));
}

TEST_F(LogConfTest, MissingFileKeepsTheSettings)
{
    Load("LogInRelease 1\nweb debug\n");
    const std::string missing = mFolder.Join("missing.conf");
    // A missing file changes no setting, and only the flags decide what is printed. The second
    // flag gives the config-file lines, the third gives the not-found message, and with neither
    // set nothing is printed.
    Log()->LoadConf(missing, true, false);
    EXPECT_EQ(TakeOutput(),
              "## Config File : " + missing + "\n## Final Output File : \n#### Output file not open ()\n");
    Log()->LoadConf(missing, false, false);
    EXPECT_EQ(TakeOutput(), "");
    Log()->LoadConf(missing, false, true);
    EXPECT_EQ(TakeOutput(), "Conf file " + missing + " not found.\n");
    EXPECT_TRUE(Log()->IsLogInRelease());
    EXPECT_EQ(Log()->GetCategories(), (CLog::CategoryTable{{"web", 0}}));
}

TEST_F(LogConfTest, EmptyPathIsReported)
{
    Log()->LoadConf("", false, false);
    EXPECT_EQ(TakeOutput(), "#### Log conf file empty.\n");
    EXPECT_FALSE(Log()->IsEnabled("web", LogLevel::Assert));
}

TEST_F(LogConfTest, MissingFileKeepsAnOpenLogFile)
{
    const std::string file = mFolder.Join("kept.log");
    // With the stamp off, the file is exactly kept.log, so the test can read it back after the
    // failed reading.
    Load("ExtendedFilename 0\nOutputFile " + file + "\n");
    Log()->LoadConf(mFolder.Join("missing.conf"), false, false);
    Log()->Log("web", LogLevel::Error, "still here");
    const std::string content = ReadWholeFile(file);
    EXPECT_NE(content.find("#### Redirect stdout to file " + file), std::string::npos);
    EXPECT_NE(content.find("still here"), std::string::npos);
    EXPECT_EQ(TakeOutput(), "");
}

TEST_F(LogConfTest, NameWithAFolderStaysRelative)
{
    UseTestDesktop();
    // The relative names are opened against the working folder: keep what they create in ours.
    const boost::filesystem::path previous = boost::filesystem::current_path();
    boost::filesystem::current_path(mFolder.GetPath());
    // Names that contain a slash or a backslash are used as given and are not placed on the
    // Desktop.
    EXPECT_NE(Load("OutputFile logs/run.log\nExtendedFilename 0\n", true)
                  .find("## Final Output File : logs/run.log\n"),
              std::string::npos);
    EXPECT_NE(Load("OutputFile logs\\run.log\nExtendedFilename 0\n", true)
                  .find("## Final Output File : logs\\run.log\n"),
              std::string::npos);
    boost::filesystem::current_path(previous);
}

TEST_F(LogConfTest, UnopenableFileLeavesOnlyReleaseLogging)
{
    // Because the folder does not exist, no file is opened. With LogInRelease 0 as well, even an
    // Assert on "web" is then off.
    const std::string printed =
        Load("OutputFile " + mFolder.Join("no/such/dir/x.log") + "\nLogInRelease 0\n", true);
    EXPECT_NE(printed.find("#### Output file not open (" + mFolder.Join("no/such/dir/x.log")),
              std::string::npos);
    EXPECT_FALSE(Log()->IsFileOpen());
    EXPECT_FALSE(Log()->IsEnabled("web", LogLevel::Assert));
}

} // namespace
} // namespace Zandrel::Test
