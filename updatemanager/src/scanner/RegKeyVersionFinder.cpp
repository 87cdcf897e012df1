/*
 * Keeps a registry rule's texts, with the first split into key path and key name; finding never
 * succeeds here.
 */
#include "updatemanager/src/scanner/RegKeyVersionFinder.h"

namespace Zandrel::UpdateManager
{

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& first, const std::wstring& second,
                                         const std::wstring& third)
    : mKeyPath(first), mKeyName(first), mValueName(second), mExtraText(third)
{
    // E.g. "Software\App" gives path "Software" and name "App"; a trailing separator leaves the
    // name empty.
    const std::size_t separator = first.find_last_of(L"/\\");
    if (separator != std::wstring::npos)
    {
        mKeyPath = first.substr(0, separator);
        mKeyName = first.substr(separator + 1);
    }
}

bool RegKeyVersionFinder::FindVersion(std::string& /*version*/, bool& itemExists)
{
    itemExists = false;
    return false;
}

} // namespace Zandrel::UpdateManager
