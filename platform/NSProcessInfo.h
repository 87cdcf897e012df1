#pragma once

// The system's process-information object, reduced to the operating-system version query.

struct NSOperatingSystemVersion
{
    long majorVersion = 0;
    long minorVersion = 0;
    long patchVersion = 0;
};

class NSProcessInfo final
{
public:
    static NSProcessInfo* processInfo();

    // Whether operatingSystemVersion is available; it is not here, so callers take their fallback.
    bool respondsToOperatingSystemVersion() const;
    // All zero where the query is not available.
    NSOperatingSystemVersion operatingSystemVersion() const;

    NSProcessInfo() = default;
    NSProcessInfo(const NSProcessInfo&) = delete;
    NSProcessInfo& operator=(const NSProcessInfo&) = delete;
};
