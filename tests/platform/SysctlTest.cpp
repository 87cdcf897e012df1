/*
 * Tests sysctlbyname for the one name it answers, sysctl.proc_translated, whose value comes from
 * the ZANDREL_PROC_TRANSLATED environment variable. TranslatedSetting sets or clears the variable
 * for the length of one test. Query performs a single read into a 32-bit integer preset to -7 and
 * returns the result, errno, value and length, so a failed call can be seen to leave the value
 * alone. The table test covers how each setting is read, and the other tests cover unknown names,
 * size queries, short buffers and writes.
 */
#include "platform/sysctl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace
{

// Sets or clears the stand-in's environment setting for one test.
class TranslatedSetting final
{
public:
    explicit TranslatedSetting(const std::optional<std::string>& value)
    {
        if (value)
            setenv("ZANDREL_PROC_TRANSLATED", value->c_str(), 1);
        else
            unsetenv("ZANDREL_PROC_TRANSLATED");
    }
    // The destructor always clears the variable, even when the constructor set nothing, so no
    // setting leaks into another test.
    ~TranslatedSetting() { unsetenv("ZANDREL_PROC_TRANSLATED"); }
};

struct QueryResult
{
    int result = 0;
    int error = 0;
    // Preset to -7 so that a call which fails without writing can be told apart from one that
    // writes 0.
    std::int32_t value = -7;
    std::size_t length = 0;
};

QueryResult Query(const char* name, std::size_t length = sizeof(std::int32_t))
{
    QueryResult out;
    out.length = length;
    // errno is cleared first and reported only on failure, so whatever errno a successful call
    // leaves counts as 0.
    errno = 0;
    // No new value is passed, so this is a read only.
    out.result = sysctlbyname(name, &out.value, &out.length, nullptr, 0);
    out.error = out.result == 0 ? 0 : errno;
    return out;
}

struct SettingCase
{
    const char* label;
    std::optional<std::string> setting;
    int result;
    int error;
    std::int32_t value;
};

class SysctlSettingTest : public testing::TestWithParam<SettingCase>
{
};

TEST_P(SysctlSettingTest, AnswersTheTranslatedQueryAsSet)
{
    const SettingCase& row = GetParam();
    TranslatedSetting setting(row.setting);

    const QueryResult answer = Query("sysctl.proc_translated");

    EXPECT_EQ(answer.result, row.result);
    EXPECT_EQ(answer.error, row.error);
    EXPECT_EQ(answer.value, row.value);
    // Length is checked only on success, because the table sets no expectation for it on failure.
    if (row.result == 0)
    {
        EXPECT_EQ(answer.length, sizeof(std::int32_t));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SysctlSettingTest,
    testing::Values(SettingCase{"NativeWithoutSetting", std::nullopt, 0, 0, 0},
                    SettingCase{"EmptySettingIsNative", std::string(), 0, 0, 0},
                    SettingCase{"Translated", std::string("1"), 0, 0, 1},
                    SettingCase{"NotTranslated", std::string("0"), 0, 0, 0},
                    SettingCase{"NegativeValue", std::string("-3"), 0, 0, -3},
                    SettingCase{"FailsWithEnoent", std::string("errno:2"), -1, ENOENT, -7},
                    SettingCase{"FailsWithEperm", std::string("errno:1"), -1, EPERM, -7},
                    SettingCase{"UnreadableSettingFailsWithEinval", std::string("yes"), -1, EINVAL, -7}),
    [](const testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.label); });

TEST(SysctlTest, UnknownNamesFailWithEnoent)
{
    TranslatedSetting setting(std::string("1"));
    // The name one letter short, another sysctl name and the empty name all fail, even though the
    // setting is present.
    for (const char* name : {"sysctl.proc_translate", "hw.ncpu", ""})
    {
        const QueryResult answer = Query(name);
        EXPECT_EQ(answer.result, -1) << name;
        EXPECT_EQ(answer.error, ENOENT) << name;
        EXPECT_EQ(answer.value, -7) << name;
    }
    errno = 0;
    // A null name also fails with ENOENT.
    EXPECT_EQ(sysctlbyname(nullptr, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SysctlTest, ReportsTheSizeAndRefusesShortBuffersAndWrites)
{
    TranslatedSetting setting(std::string("1"));
    std::size_t length = 0;
    // A null buffer with a length pointer asks only for the size: the call succeeds and sets
    // length to the 4 bytes of the value.
    EXPECT_EQ(sysctlbyname("sysctl.proc_translated", nullptr, &length, nullptr, 0), 0);
    EXPECT_EQ(length, sizeof(std::int32_t));

    // A 2-byte buffer cannot hold the 4-byte value, so the call fails with ENOMEM and writes
    // nothing.
    const QueryResult shortBuffer = Query("sysctl.proc_translated", 2);
    EXPECT_EQ(shortBuffer.result, -1);
    EXPECT_EQ(shortBuffer.error, ENOMEM);
    EXPECT_EQ(shortBuffer.value, -7);

    std::int32_t value = 0;
    std::int32_t newValue = 0;
    length = sizeof(value);
    errno = 0;
    // Passing a new value is refused with EPERM, even with a valid read buffer alongside.
    EXPECT_EQ(sysctlbyname("sysctl.proc_translated", &value, &length, &newValue, sizeof(newValue)), -1);
    EXPECT_EQ(errno, EPERM);
}

} // namespace
