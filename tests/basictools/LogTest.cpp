/*
 * Exercises the CLog singleton through LogFixture: each test loads settings text, logs, and
 * inspects the captured std::cout, a LogLineRecorder, or a file in the scratch folder. Pure
 * formatting is checked directly on the static ComposeLine and ComposeCsvLine. The other tests
 * follow a line from the level check, through text or CSV layout and optional console colour, to
 * the console, a redirected file or a listener. Redirection of stdout is followed across reloads
 * and destruction, and one test has eight threads writing to a single file.
 */
#include "basictools/LogFixture.h"

#include "basictools/ThreadTools.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace Zandrel::Test
{
namespace
{

// Prepended to the settings of tests that need logging switched on and writing to the captured
// console.
const std::string ReleaseLogging = "LogInRelease 1\n";

class LogTest : public LogFixture
{
};

TEST_F(LogTest, IsOffWithoutSettingsAndLeavesCategoriesAlone)
{
    // Created before the call so that it would see any line produced; with nothing loaded it must
    // see none.
    LogLineRecorder listener;
    for (int level = LogLevel::Debug; level <= LogLevel::Assert; ++level)
        EXPECT_FALSE(Log()->IsEnabled("web", level));
    Log()->Log("web", LogLevel::Assert, "never");
    // Logging while switched off must not register the category, unlike the next test, where a
    // query adds it.
    EXPECT_TRUE(Log()->GetCategories().empty());
    EXPECT_EQ(TakeOutput(), "");
    EXPECT_TRUE(listener.GetLines().empty());
}

TEST_F(LogTest, UnknownCategoryJoinsAtWarningWhileLoggingIsOn)
{
    Load(ReleaseLogging);
    // With logging on, the first query for an unknown category adds it at Warning, so Notice is
    // refused and Warning and Error pass.
    EXPECT_FALSE(Log()->IsEnabled("web", LogLevel::Notice));
    EXPECT_EQ(Log()->GetCategories(), (CLog::CategoryTable{{"web", LogLevel::Warning}}));
    EXPECT_TRUE(Log()->IsEnabled("web", LogLevel::Warning));
    EXPECT_TRUE(Log()->IsEnabled("web", LogLevel::Error));
}

TEST_F(LogTest, CategoryAtDebugAcceptsEveryLevel)
{
    Load(ReleaseLogging + "download debug\n");
    for (int level = LogLevel::Debug; level <= LogLevel::Assert; ++level)
        EXPECT_TRUE(Log()->IsEnabled("download", level)) << level;
}

TEST_F(LogTest, CategoriesAreComparedByteForByte)
{
    Load(ReleaseLogging + "web debug\n");
    EXPECT_TRUE(Log()->IsEnabled("web", LogLevel::Debug));
    EXPECT_FALSE(Log()->IsEnabled("Web", LogLevel::Debug));
    EXPECT_FALSE(Log()->IsEnabled("web2", LogLevel::Debug));
    // A five-byte view holding "web", a zero and "x" does not match "web", so the whole view is
    // compared, not just the part before the zero.
    EXPECT_FALSE(Log()->IsEnabled(std::string_view("web\0x", 5), LogLevel::Debug));
}

// One input to ComposeLine and ComposeCsvLine, paired with the text line and the CSV line it must
// give.
struct LineCase
{
    const char* name;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
    std::int64_t milliseconds;
    std::uint64_t threadId;
    std::string category;
    int level;
    std::string message;
    std::string text;
    std::string csv;
};

class LineFormatTest : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(LineFormatTest, TextLine)
{
    const LineCase& c = GetParam();
    // The last argument is the category column width: "download" (8 chars) is padded to 11, then
    // followed by " | ", while the 14-char "update_manager" is written in full and shifts the rest
    // of the line.
    EXPECT_EQ(CLog::ComposeLine(c.milliseconds, c.threadId, c.category, c.level, c.message, 11), c.text);
}

TEST_P(LineFormatTest, CsvLine)
{
    const LineCase& c = GetParam();
    EXPECT_EQ(CLog::ComposeCsvLine(c.milliseconds, c.threadId, c.category, c.level, c.message), c.csv);
}

// In text lines the time is padded to 9, the "T" plus thread id to 6 and the level name to 7, each
// followed by " | "; wider values are never cut. In CSV only the message is quoted, with inner
// quotes doubled, so a category holding a comma adds a field. Level 7 prints an empty name.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineFormatTest,
    ::testing::Values(
        LineCase{"Padded", 1234, 5678, "download", LogLevel::Info, "x",
                 "| 1234      | T5678  | download    | info    | x\n", "1234,5678,download,info,\"x\"\n"},
        LineCase{"LongCategoryPushesTheLine", 0, 1, "update_manager", LogLevel::Warning, "m",
                 "| 0         | T1     | update_manager | warning | m\n",
                 "0,1,update_manager,warning,\"m\"\n"},
        LineCase{"WideValuesAreNotCut", 12345678901, 1234567, "web", LogLevel::Except, "",
                 "| 12345678901 | T1234567 | web         | except  | \n",
                 "12345678901,1234567,web,except,\"\"\n"},
        LineCase{"NegativeMilliseconds", -5, 7, "init", LogLevel::Assert, "a",
                 "| -5        | T7     | init        | assert  | a\n", "-5,7,init,assert,\"a\"\n"},
        LineCase{"QuotesDoubledOnlyInCsv", 1, 2, "web", LogLevel::Error, "say \"hi\"",
                 "| 1         | T2     | web         | error   | say \"hi\"\n",
                 "1,2,web,error,\"say \"\"hi\"\"\"\n"},
        LineCase{"CommasAndCategoryUnquoted", 3, 4, "a,b", LogLevel::Debug, "x,y",
                 "| 3         | T4     | a,b         | debug   | x,y\n", "3,4,a,b,debug,\"x,y\"\n"},
        LineCase{"LevelOutsideTheTableHasNoName", 1, 1, "web", 7, "m",
                 "| 1         | T1     | web         |         | m\n", "1,1,web,,\"m\"\n"},
        LineCase{"Notice", 9, 9, "install", LogLevel::Notice, "n",
                 "| 9         | T9     | install     | notice  | n\n", "9,9,install,notice,\"n\"\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(LogTest, FormatLineShowsThisThreadAndTimeSinceStart)
{
    // FormatLine fills in the calling thread and the time elapsed since the logger started.
    const std::string line = Log()->FormatLine("download", LogLevel::Info, "x");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match,
                                 std::regex(R"(\| (\d+) +\| T(\d+) +\| download    \| info    \| x\n)")));
    // The thread column must be this thread's id.
    EXPECT_EQ(std::stoull(match[2].str()), GetCurrentThreadId());
    // The logger was created by the call above, so under a minute must have passed.
    EXPECT_LT(std::stoll(match[1].str()), 60000);
    // The CSV form must carry the same thread id as the text line.
    EXPECT_TRUE(std::regex_match(Log()->FormatCsvLine("download", LogLevel::Info, "x"),
                                 std::regex("\\d+," + match[2].str() + ",download,info,\"x\"\n")));
}

struct ColourCase
{
    const char* name;
    friend void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }
    bool colours;
    int level;
    // Expected before the listener's line in console output; suffix is expected after it.
    std::string prefix;
    std::string suffix;
};

class ConsoleColourTest : public LogFixture, public ::testing::WithParamInterface<ColourCase>
{
};

TEST_P(ConsoleColourTest, WrapsConsoleLines)
{
    const ColourCase& c = GetParam();
    // web is set to debug so every level in the cases is logged.
    Load(ReleaseLogging + "LogOutputColors " + (c.colours ? "1" : "0") + "\nweb debug\n");
    LogLineRecorder listener;
    Log()->Log("web", c.level, "message");
    ASSERT_EQ(listener.GetLines().size(), 1u);
    // The listener gets the bare line, and the console gets that same line wrapped in the case's
    // prefix and suffix.
    EXPECT_EQ(TakeOutput(), c.prefix + listener.GetLines()[0] + c.suffix);
}

const std::string Reset = "\x1b[0m";
// With colours on, Warning and Error get their own prefix, Info and Assert get only the reset
// suffix, and with colours off nothing is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleColourTest,
    ::testing::Values(ColourCase{"InfoGetsOnlyTheReset", true, LogLevel::Info, "", Reset},
                      ColourCase{"WarningIsYellow", true, LogLevel::Warning, "\x1b[1;33m", Reset},
                      ColourCase{"ErrorIsRed", true, LogLevel::Error, "\x1b[1;31m", Reset},
                      ColourCase{"AssertGetsOnlyTheReset", true, LogLevel::Assert, "", Reset},
                      ColourCase{"OffWarning", false, LogLevel::Warning, "", ""},
                      ColourCase{"OffError", false, LogLevel::Error, "", ""}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

TEST_F(LogTest, CsvFormatSettingSelectsCsvLines)
{
    // Colours are turned off so that the console text is the bare CSV line.
    Load(ReleaseLogging + "CsvFormat 1\nLogOutputColors 0\n");
    Log()->Log("web", LogLevel::Error, "a \"b\"");
    EXPECT_TRUE(std::regex_match(TakeOutput(), std::regex(R"(\d+,\d+,web,error,"a ""b"""\n)")));
}

TEST_F(LogTest, OpenFileTakesLinesWithoutColoursAndNothingReachesTheConsole)
{
    const std::string file = mFolder.Join("out.log");
    // With ExtendedFilename 0 the file is written at exactly the given path, which the test reads
    // back; colours are switched on to show that file lines stay plain.
    Load(ReleaseLogging + "LogOutputColors 1\nExtendedFilename 0\nOutputFile " + file + "\n");
    ASSERT_TRUE(Log()->IsFileOpen());
    Log()->Log("web", LogLevel::Error, "to the file");
    // The console sees nothing, because stdout now goes to the file.
    EXPECT_EQ(TakeOutput(), "");
    const std::vector<std::string> lines = SplitLines(ReadWholeFile(file));
    ASSERT_EQ(lines.size(), 2u);
    // Redirecting writes this header as the file's first line, before any log line.
    EXPECT_EQ(lines[0], "#### Stdout redirected to file " + file);
    EXPECT_TRUE(std::regex_match(lines[1],
                                 std::regex(R"(\| \d+ +\| T\d+ +\| web         \| error   \| to the file)")));
}

TEST_F(LogTest, DestroyingTheLoggerPointsStdoutBack)
{
    const std::string file = mFolder.Join("out.log");
    Load("ExtendedFilename 0\nOutputFile " + file + "\n");
    // Plain writes to std::cout also land in the file while the redirection lasts.
    std::cout << "into file\n";
    CLog::DestroyInstance();
    std::cout << "to the console\n";
    // After destruction std::cout writes to the fixture's buffer again and is still usable.
    EXPECT_TRUE(std::cout.good());
    EXPECT_EQ(TakeOutput(), "to the console\n");
    EXPECT_NE(ReadWholeFile(file).find("into file\n"), std::string::npos);
}

TEST_F(LogTest, ReloadClosesTheFirstFileAndWritesIntoTheSecond)
{
    const std::string first = mFolder.Join("first.log");
    const std::string second = mFolder.Join("second.log");
    Load("ExtendedFilename 0\nOutputFile " + first + "\n");
    const std::string printed = Load("ExtendedFilename 0\nOutputFile " + second + "\nweb info\n");
    // The messages before the redirection reach the console, not the closed first file.
    EXPECT_NE(printed.find("#### Redirect stdout to file " + second), std::string::npos);
    Log()->Log("web", LogLevel::Info, "second only");
    // Lines logged after the reload reach only the second file.
    EXPECT_EQ(ReadWholeFile(first).find("second only"), std::string::npos);
    EXPECT_NE(ReadWholeFile(second).find("second only"), std::string::npos);
    EXPECT_EQ(Log()->GetLogFilePath(), second);
}

TEST_F(LogTest, ListenerGetsEveryLineAndMayLog)
{
    // Logs once from inside its own callback, on the first line only, so the test shows that a
    // listener may call the logger again.
    class EchoListener final : public ILogListener
    {
    public:
        void OnLogLine(const std::string& line) override
        {
            mLines.push_back(line);
            if (mLines.size() == 1)
                CLog::GetInstance()->Log("web", LogLevel::Error, "echo");
        }
        std::vector<std::string> mLines;
    } listener;
    Load(ReleaseLogging + "LogOutputColors 0\n");
    Log()->SetListener(&listener);
    Log()->Log("web", LogLevel::Error, "first");
    // Both the original line and the echo reach the listener, in that order, and the console
    // receives them in the same order.
    ASSERT_EQ(listener.mLines.size(), 2u);
    EXPECT_NE(listener.mLines[0].find("| first\n"), std::string::npos);
    EXPECT_NE(listener.mLines[1].find("| echo\n"), std::string::npos);
    EXPECT_EQ(TakeOutput(), listener.mLines[0] + listener.mLines[1]);
}

TEST_F(LogTest, PartsAreStreamedInOrderAndPathsQuoted)
{
    Load(ReleaseLogging + "web debug\n");
    LogLineRecorder listener;
    // A value outside the 32-bit range, to show that parts keep their full width.
    const std::int64_t big = -9000000000;
    // The parts are streamed one after another with no separators; the path is written in quotes,
    // with each quote and each & inside preceded by &.
    Log()->Log("web", LogLevel::Info, "n=", big, std::string(" s "), 7u,
               boost::filesystem::path("/a \"b\"&c"));
    ASSERT_EQ(listener.GetLines().size(), 1u);
    const std::string line = listener.GetLines()[0];
    EXPECT_EQ(line.substr(line.rfind("| ") + 2), "n=-9000000000 s 7\"/a &\"b&\"&&c\"\n");
}

// Counts how often it is formatted.
struct CountedPart
{
    // Points at the test's counter, which goes up each time the part is formatted.
    int* formatted;
    friend std::ostream& operator<<(std::ostream& out, const CountedPart& part)
    {
        ++*part.formatted;
        return out << "counted";
    }
};

TEST_F(LogTest, ChannelWritesFieldLinesUnderItsCategoryAndFormatsNothingUnwanted)
{
    Load(ReleaseLogging + "download info\n");
    LogLineRecorder listener;
    constexpr CLogChannel channel{"download"};
    int formatted = 0;
    const std::int64_t size = -5;

    // Debug is below download's info level, so this call must neither log nor format its field.
    channel.Log(LogLevel::Debug, "unwanted", CLog::Field("part", CountedPart{&formatted}));
    channel.Log(LogLevel::Info, "Head", CLog::Field("size", size), CLog::Field("text", std::string("a b")),
                CLog::Field("path", boost::filesystem::path("/x y")),
                CLog::Field("part", CountedPart{&formatted}));

    // A count of 1 means only the Info call formatted its part.
    EXPECT_EQ(formatted, 1) << "the unwanted message was formatted";
    EXPECT_FALSE(channel.IsEnabled(LogLevel::Debug));
    ASSERT_EQ(listener.GetLines().size(), 1u);
    const std::string line = listener.GetLines()[0];
    EXPECT_NE(line.find("| download    | info    | "), std::string::npos) << line;
    // The head text ends the main line, then each field follows on its own "[LOG] ## name = value"
    // line; the path is quoted and the string is not.
    EXPECT_EQ(
        line.substr(line.find("| Head") + 2),
        "Head\n[LOG] ## size = -5\n[LOG] ## text = a b\n[LOG] ## path = \"/x y\"\n[LOG] ## part = counted\n");
}

struct ShortcutCase
{
    const char* name;
    friend void PrintTo(const ShortcutCase& c, std::ostream* os) { *os << c.name; }
    // A static CLog shortcut taking a category and a message, called at its own fixed level.
    void (*log)(const std::string&, const std::string&);
    const char* levelName;
};

class LogShortcutTest : public LogFixture, public ::testing::WithParamInterface<ShortcutCase>
{
};

TEST_P(LogShortcutTest, LogsAtItsLevelUpToTheFirstZero)
{
    Load(ReleaseLogging + "web debug\n");
    LogLineRecorder listener;
    // Both strings hold a zero byte (10 and 11 bytes long); the logged line must show only "web"
    // and "text", the parts before the zero.
    GetParam().log(std::string("web\0hidden", 10), std::string("text\0hidden", 11));
    ASSERT_EQ(listener.GetLines().size(), 1u);
    const std::string line = listener.GetLines()[0];
    // levelName carries the column padding to 7 chars, so the match also checks the column width.
    EXPECT_NE(line.find(std::string("| web         | ") + GetParam().levelName), std::string::npos) << line;
    // The last 7 chars are "| text\n", so nothing after the zero byte was written.
    EXPECT_EQ(line.substr(line.size() - 7), "| text\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, LogShortcutTest,
                         ::testing::Values(ShortcutCase{"Info", &CLog::LogInfo, "info   "},
                                           ShortcutCase{"Notice", &CLog::LogNotice, "notice "},
                                           ShortcutCase{"Warning", &CLog::LogWarning, "warning"},
                                           ShortcutCase{"Error", &CLog::LogError, "error  "}),
                         [](const ::testing::TestParamInfo<ShortcutCase>& info)
                         { return std::string(info.param.name); });

TEST_F(LogTest, ConcurrentThreadsNeverInterleaveLines)
{
    const std::string file = mFolder.Join("threads.log");
    Load("ExtendedFilename 0\nOutputFile " + file + "\nworker debug\n");
    constexpr int Threads = 8;
    constexpr int LinesPerThread = 300;
    // Every worker spins until this flag is set, so all eight start logging at about the same
    // moment and contend for the file.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
    {
        workers.emplace_back(
            [&go, t]
            {
                while (!go.load())
                    std::this_thread::yield();
                // Each line carries its thread index, its sequence number and 40 copies of the
                // thread's letter, so a line torn or mixed with another thread's fails the regex.
                for (int i = 0; i < LinesPerThread; ++i)
                    CLog::GetInstance()->Log("worker", LogLevel::Info, "thread ", t, " line ", i, " ",
                                             std::string(40, static_cast<char>('a' + t)));
            });
    }
    go = true;
    for (std::thread& worker : workers)
        worker.join();
    // Destroying the logger before reading ends the redirection, as an earlier test shows, so the
    // file is read only after all writing has stopped.
    CLog::DestroyInstance();

    const std::vector<std::string> lines = SplitLines(ReadWholeFile(file));
    // The redirection header plus 8 × 300 = 2400 log lines.
    ASSERT_EQ(lines.size(), 1u + Threads * LinesPerThread);
    const std::regex shape(
        R"(\| \d+ +\| T(\d+) +\| worker      \| info    \| thread (\d) line (\d+) ([a-h]{40}))");
    // next[t] is the line number expected next from thread t, so each thread's lines must appear
    // in the order it wrote them.
    std::vector<int> next(Threads, 0);
    std::set<std::string> threadIds;
    for (std::size_t i = 1; i < lines.size(); ++i)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
        const int t = std::stoi(match[2].str());
        EXPECT_EQ(std::stoi(match[3].str()), next[t]++);
        EXPECT_EQ(match[4].str(), std::string(40, static_cast<char>('a' + t)));
        threadIds.insert(match[1].str());
    }
    // Eight workers must give eight distinct thread ids in the T column.
    EXPECT_EQ(threadIds.size(), static_cast<std::size_t>(Threads));
}

} // namespace
} // namespace Zandrel::Test
