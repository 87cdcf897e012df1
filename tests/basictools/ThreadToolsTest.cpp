/*
 * Checks GetCurrentThreadId and SetCurrentThreadName against the kernel. The id must equal gettid,
 * differ between threads and appear as "T<id>" in a CLog line. A name set on a helper thread must
 * read back through pthread_getname_np on that thread, while the test thread's own name stays
 * unchanged.
 */
#include "basictools/ThreadTools.h"
#include "basictools/Log.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace
{

std::string CurrentName()
{
    // The buffer is zeroed, so if the call writes nothing the result is "".
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ThreadIdTest, IsTheKernelThreadIdAndDiffersPerThread)
{
    const std::uint64_t mine = GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<std::uint64_t>(syscall(SYS_gettid)));
    std::uint64_t other = 0;
    std::uint64_t otherKernel = 0;
    std::thread(
        [&]
        {
            other = GetCurrentThreadId();
            otherKernel = static_cast<std::uint64_t>(syscall(SYS_gettid));
        })
        .join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(other, otherKernel);
}

TEST(ThreadIdTest, IsTheNumberInTheLogLine)
{
    const std::string line = CLog::GetInstance()->FormatLine("init", LogLevel::Info, "m");
    EXPECT_NE(line.find(" | T" + std::to_string(GetCurrentThreadId())), std::string::npos) << line;
    // Destroys the log singleton that GetInstance created, so later tests start without it.
    CLog::DestroyInstance();
}

struct NameCase
{
    const char* name;
    std::string given;
    std::string kept;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class ThreadNameTest : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(ThreadNameTest, NamesTheCallingThreadOnly)
{
    const std::string before = CurrentName();
    std::string seen;
    std::thread(
        [&]
        {
            // Setting a name first means the cases that expect "" prove the name was cleared, not
            // just never set.
            SetCurrentThreadName("previous");
            SetCurrentThreadName(GetParam().given);
            seen = CurrentName();
        })
        .join();
    EXPECT_EQ(seen, GetParam().kept);
    // Only the helper thread may be renamed; the test thread keeps its name.
    EXPECT_EQ(CurrentName(), before);
}

// Names longer than 15 bytes are cut to 15, and the cut result must be valid text; any invalid,
// overlong or truncated UTF-8 clears the name instead.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadNameTest,
                         ::testing::Values(NameCase{"Short", "receiver", "receiver"},
                                           NameCase{"Exactly15Bytes", "abcdefghijklmno", "abcdefghijklmno"},
                                           NameCase{"LongIsCut", "com.Zandrel.InstallHelper.receiver",
                                                    "com.Zandrel.Ins"},
                                           NameCase{"CutKeepsWholeCharacters",
                                                    "abcdefghijklm\xC3\xA9\xC3\xA9", "abcdefghijklm\xC3\xA9"},
                                           NameCase{"InvalidUtf8ClearsTheName", "bad\xFF", ""},
                                           NameCase{"OverlongUtf8ClearsTheName", "a\xC0\xAF", ""},
                                           NameCase{"TruncatedSequenceClearsTheName", "ab\xE2\x82", ""},
                                           NameCase{"Empty", "", ""}),
                         [](const ::testing::TestParamInfo<NameCase>& info)
                         { return std::string(info.param.name); });

TEST(ThreadNameLengthTest, UsesTheGivenLengthNotAZero)
{
    std::string seen;
    std::thread(
        [&]
        {
            // The view covers three bytes of a literal that continues past them; the name must be
            // exactly those three.
            SetCurrentThreadName(std::string_view("abc\0def", 3));
            seen = CurrentName();
        })
        .join();
    EXPECT_EQ(seen, "abc");
}

} // namespace
