/*
 * A stopwatch for one scope. The constructor reads the steady clock; the destructor reads it
 * again, unless a stop time is already set, and logs the difference.
 */
#include "basictools/Timing.h"

namespace Zandrel
{

CTiming::CTiming(const std::string& name, int level, bool unitIsMs, LogCategory category)
    : mName(name), mCategory(category), mLevel(level), mUnitIsMs(unitIsMs)
{
    mStart = std::chrono::steady_clock::now();
}

CTiming::~CTiming()
{
    try
    {
        // A default time point marks the watch as not yet stopped.
        if (mStop == std::chrono::steady_clock::time_point{})
            mStop = std::chrono::steady_clock::now();
        const std::int64_t elapsed = ConvertElapsed(mStop - mStart, mUnitIsMs);
        CLogChannel(mCategory).Log(mLevel, mName, " : ", elapsed, " ", GetUnitName());
    }
    catch (...)
    {
        // A timer must not throw from its scope's end.
    }
}

std::string CTiming::GetUnitName() const
{
    return mUnitIsMs ? "ms" : "micros";
}

std::int64_t CTiming::ConvertElapsed(std::chrono::nanoseconds elapsed, bool unitIsMs)
{
    const std::int64_t nanoseconds = elapsed.count();
    // The fraction is dropped: 1,999,999 ns gives 1 ms or 1999 micros.
    return unitIsMs ? nanoseconds / 1000000 : nanoseconds / 1000;
}

} // namespace Zandrel
