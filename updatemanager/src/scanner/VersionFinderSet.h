#pragma once

#include "updatemanager/src/scanner/VersionFinder.h"

#include <memory>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{

// The version finders of one product key, asked in the order they were added until one finds a
// version. Owns its finders; held by value in the scanner, which appends to mFinders.
class VersionFinderSet final : public VersionFinder
{
public:
    VersionFinderSet() = default;
    VersionFinderSet(const VersionFinderSet&) = delete;
    VersionFinderSet& operator=(const VersionFinderSet&) = delete;
    VersionFinderSet(VersionFinderSet&&) = default;
    VersionFinderSet& operator=(VersionFinderSet&&) = default;

    // On false, version is "not_installed" when no item exists, else "unknown" or the empty text
    // that a bundle or JSON file with an empty or unusable version gave.
    bool FindVersion(std::string& version, bool& itemExists) override;

    std::vector<std::unique_ptr<VersionFinder>> mFinders;
};

} // namespace Zandrel::UpdateManager
