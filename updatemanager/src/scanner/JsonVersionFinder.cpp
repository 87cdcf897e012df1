/*
 * Finds a version in a JSON file: when the file exists, it reads the root "version" member as
 * text. A missing file answers false without logging; a read error or a missing member is logged
 * as bad syntax and answers false with version untouched.
 */
#include "updatemanager/src/scanner/JsonVersionFinder.h"

#include "updatemanager/src/scanner/JsonFile.h"
#include "updatemanager/src/scanner/ScannerLog.h"

#include <boost/property_tree/exceptions.hpp>

namespace Zandrel::UpdateManager
{

JsonVersionFinder::JsonVersionFinder(const std::string& path) : FileVersionFinder(path) {}

bool JsonVersionFinder::FindVersion(std::string& version, bool& itemExists)
{
    itemExists = ItemExists();
    if (!itemExists)
        return false;

    boost::property_tree::ptree root;
    std::string error;
    std::string found;
    bool read = ReadJsonFile(mPath, root, error);
    if (read)
    {
        try
        {
            found = root.get<std::string>("version");
        }
        catch (const boost::property_tree::ptree_error& e)
        {
            error = e.what();
            read = false;
        }
    }
    if (!read)
    {
        kScannerLog.Log(LogLevel::Warning, "Bad json syntax in file '", mPath, "': ", error);
        return false;
    }

    // Assigned before the empty check, so an empty "version" reaches the caller as the empty text
    // while the answer is false.
    version = found;
    if (version.empty())
        return false;
    kScannerLog.Log(LogLevel::Debug, "JsonVersion: Found version ", version, " for item ", mPath);
    return true;
}

} // namespace Zandrel::UpdateManager
