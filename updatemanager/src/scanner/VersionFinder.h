#pragma once

#include "updatemanager/src/ProductRecord.h"

#include <string>

namespace Zandrel::UpdateManager
{

// Reads the installed version of one product from this machine. Each finder belongs to exactly
// one VersionFinderSet; finders keep no state between calls and run on their owner's thread.
class VersionFinder
{
public:
    virtual ~VersionFinder() = default;

    // True when a version was found; version then holds it. itemExists tells whether the item
    // looked at exists, whatever the answer. On false, version may still have been changed:
    // read it only through VersionFinderSet::FindVersion. Never throws.
    virtual bool FindVersion(std::string& version, bool& itemExists) = 0;
};

} // namespace Zandrel::UpdateManager
