#include "updatemanager/src/scanner/FileVersionFinder.h"

#include "basictools/PlistDocument.h"
#include "updatemanager/src/scanner/ScannerLog.h"
#include "updatemanager/src/scanner/TextMacros.h"

#include <boost/filesystem/operations.hpp>

namespace Zandrel::UpdateManager
{

FileVersionFinder::FileVersionFinder(const std::string& path) : mPath(ExpandPathMacros(path)) {}

bool FileVersionFinder::FindVersion(std::string& version, bool& itemExists)
{
    itemExists = ItemExists();
    if (!itemExists)
        return false;

    std::string plistPath = mPath;
    if (plistPath.back() != '/')
        plistPath += '/';
    plistPath += "Contents/Info.plist";
    const PlistDocument plist(plistPath);
    if (plist.mTopDict == nullptr)
        return false;

    version = GetBundleVersion(plist);
    if (version.empty())
        return false;
    kScannerLog.Log(LogLevel::Debug, "FileVersion: Found version ", version, " for item ", mPath);
    return true;
}

bool FileVersionFinder::ItemExists() const
{
    boost::system::error_code error;
    return boost::filesystem::exists(boost::filesystem::status(mPath, error));
}

} // namespace Zandrel::UpdateManager
