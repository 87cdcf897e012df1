/*
 * Process-information singleton whose version query reports itself unavailable and returns
 * all-zero fields.
 */
#include "platform/NSProcessInfo.h"

NSProcessInfo* NSProcessInfo::processInfo()
{
    static NSProcessInfo shared;
    return &shared;
}

bool NSProcessInfo::respondsToOperatingSystemVersion() const
{
    return false;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const
{
    return {};
}
