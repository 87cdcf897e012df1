/*
 * Tests CTiming, a scope timer. ConvertElapsed truncates a duration to whole milliseconds or
 * microseconds, GetUnitName names the chosen unit, and the destructor logs "name : elapsed unit"
 * at the given level and category. That line passes through the CLog filter, which the
 * LogFixture's Load configures and a LogLineRecorder captures.
 */
#include "basictools/LogFixture.h"

#include "basictools/Timing.h"

#include <regex>

namespace Zandrel::Test
{
namespace
{

struct ElapsedCase
{
    const char* name;
    std::chrono::nanoseconds elapsed;
    // True selects milliseconds, false microseconds.
    bool unitIsMs;
    std::int64_t expected;
    friend void PrintTo(const ElapsedCase& c, std::ostream* os) { *os << c.name; }
};

class TimingUnitTest : public ::testing::TestWithParam<ElapsedCase>
{
};

TEST_P(TimingUnitTest, DropsTheFraction)
{
    EXPECT_EQ(CTiming::ConvertElapsed(GetParam().elapsed, GetParam().unitIsMs), GetParam().expected);
}

using namespace std::chrono_literals;
// The fraction is always dropped: 12700us gives 12 ms, 1999ns gives 1 micro, and 3h gives 10800000
// ms.
INSTANTIATE_TEST_SUITE_P(Cases, TimingUnitTest,
                         ::testing::Values(ElapsedCase{"Under1MsIsZeroMs", 999us, true, 0},
                                           ElapsedCase{"Under1MsInMicros", 999us, false, 999},
                                           ElapsedCase{"TwelvePointSevenMs", 12700us, true, 12},
                                           ElapsedCase{"NanosecondsDropped", 1999ns, false, 1},
                                           ElapsedCase{"HoursInMs", 3h, true, 10800000}),
                         [](const ::testing::TestParamInfo<ElapsedCase>& info)
                         { return std::string(info.param.name); });

class TimingTest : public LogFixture
{
};

TEST_F(TimingTest, UnitNames)
{
    EXPECT_EQ(CTiming("a", LogLevel::Info, true, "timing").GetUnitName(), "ms");
    EXPECT_EQ(CTiming("a", LogLevel::Info, false, "timing").GetUnitName(), "micros");
}

TEST_F(TimingTest, LogsNameElapsedAndUnitWhenTheScopeEnds)
{
    Load("LogInRelease 1\nLogOutputColors 0\ntiming info\n");
    LogLineRecorder listener;
    {
        CTiming timing("Complete Scan", LogLevel::Info, true, "timing");
        // Nothing is logged while the timer lives; its line appears only when the scope closes.
        EXPECT_TRUE(listener.GetLines().empty());
    }
    {
        CTiming timing("ProcessProductInfo", LogLevel::Notice, false, std::string("timing"));
    }
    const std::vector<std::string> lines = listener.GetLines();
    ASSERT_EQ(lines.size(), 2u);
    // Category and level are padded to fixed-width columns; the elapsed digits vary from run to
    // run, so only \d+ is checked.
    EXPECT_TRUE(
        std::regex_search(lines[0], std::regex(R"(\| timing      \| info    \| Complete Scan : \d+ ms\n$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(
        lines[1], std::regex(R"(\| timing      \| notice  \| ProcessProductInfo : \d+ micros\n$)")))
        << lines[1];
}

TEST_F(TimingTest, FollowsTheLogFilter)
{
    LogLineRecorder listener;
    {
        // Before any configuration is loaded, this timer must produce no line for the listener.
        CTiming off("off", LogLevel::Assert, true, "timing");
    }
    // With the timing category's minimum at warning, an info-level timer is filtered out.
    Load("LogInRelease 1\ntiming warning\n");
    Log()->SetListener(&listener);
    {
        CTiming belowMinimum("low", LogLevel::Info, true, "timing");
    }
    EXPECT_TRUE(listener.GetLines().empty());
    // Filtered lines reach neither the listener nor the fixture's captured output.
    EXPECT_EQ(TakeOutput(), "");
}

} // namespace
} // namespace Zandrel::Test
