#pragma once

#include <string>

namespace Zandrel::UpdateManager
{

// Installed-version text of a product that was not found.
inline constexpr char NotInstalledVersion[] = "not_installed";
// Installed-version text of a product found without a readable version.
inline constexpr char UnknownVersion[] = "unknown";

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
