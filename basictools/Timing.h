#pragma once

#include "basictools/Log.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace Zandrel
{

// Stopwatch for one scope: logs "name : elapsed unit" under its category and level when destroyed.
// Belongs to the thread that created it.
class CTiming
{
public:
    CTiming(const std::string& name, int level, bool unitIsMs, LogCategory category);
    virtual ~CTiming();

    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    virtual std::string GetUnitName() const;

    // Whole milliseconds or microseconds in elapsed, the fraction dropped.
    static std::int64_t ConvertElapsed(std::chrono::nanoseconds elapsed, bool unitIsMs);

private:
    std::string mName;
    std::string mCategory;
    int mLevel;
    bool mUnitIsMs;
    std::chrono::steady_clock::time_point mStart;
    std::chrono::steady_clock::time_point mStop{};
};

} // namespace Zandrel
