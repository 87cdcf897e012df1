/*
 * Asks its finders in order, stopping at the first true answer; they all write into one version
 * text.
 */
#include "updatemanager/src/scanner/VersionFinderSet.h"

#include "updatemanager/src/scanner/ScannerLog.h"

namespace Zandrel::UpdateManager
{

bool VersionFinderSet::FindVersion(std::string& version, bool& itemExists)
{
    itemExists = false;
    version = UnknownVersion;
    for (const auto& finder : mFinders)
    {
        bool exists = false;
        const bool found = finder->FindVersion(version, exists);
        itemExists = itemExists || exists;
        if (found)
            return true;
    }
    // Only when no finder saw an item does the text become not_installed; otherwise the last
    // written text stays.
    if (!itemExists)
        version = NotInstalledVersion;
    kScannerLog.Log(LogLevel::Debug, "VersionFinderSet: Didn't find any version number.");
    return false;
}

} // namespace Zandrel::UpdateManager
