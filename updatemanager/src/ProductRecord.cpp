/*
 * Answers two questions about one product's local record: which of its candidate uninstallers can
 * be used now, and which path to run. FindUninstaller sets mHasUninstaller and mUninstallerIndex
 * from the installed version, the optional minimum version and a file-system check of each
 * candidate. GetUninstallerPath then reads those fields back without touching the disk. Call
 * FindUninstaller again after the candidates or the version change, so that the stored index
 * matches the list.
 */
#include "updatemanager/src/ProductRecord.h"

#include "updatemanager/src/VersionNumber.h"

#include <boost/filesystem/operations.hpp>

namespace Zandrel::UpdateManager
{
namespace
{

bool PathExists(const std::string& path)
{
    // The error_code overload keeps boost from throwing; a failed query comes back as
    // status_error, which is treated like an absent file.
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    return status.type() != boost::filesystem::file_not_found &&
           status.type() != boost::filesystem::status_error;
}

} // namespace

ProductRecord::ProductRecord(const ProductKey& key, const std::string& name, const std::string& version,
                             const std::string& installFolder)
    : mKey(key), mName(name), mVersion(version), mInstallFolder(installFolder)
{
}

// Delegates to the key constructor, so both constructors initialize the record the same way.
ProductRecord::ProductRecord(const std::string& sku, const std::string& type, const std::string& name,
                             const std::string& version, const std::string& installFolder)
    : ProductRecord(ProductKey(sku, type), name, version, installFolder)
{
}

void FindUninstaller(ProductRecord& record)
{
    // Both fields are reset first, so every early return below leaves "no uninstaller, index 0".
    record.mUninstallerIndex = 0;
    record.mHasUninstaller = false;
    if (record.mUninstallers.empty() || record.mVersion == NotInstalledVersion)
    {
        return;
    }
    // The check is skipped when no minimum is set; otherwise the ordering is whatever
    // VersionToNumber gives the two texts.
    if (!record.mUninstallerMinVersion.empty() &&
        VersionToNumber(record.mVersion) < VersionToNumber(record.mUninstallerMinVersion))
    {
        return;
    }
    // The first candidate that exists wins, even when a later one also exists.
    for (std::size_t index = 0; index < record.mUninstallers.size(); ++index)
    {
        if (PathExists(record.mUninstallers[index]))
        {
            record.mHasUninstaller = true;
            record.mUninstallerIndex = index;
            return;
        }
    }
}

std::string GetUninstallerPath(const ProductRecord& record)
{
    // mHasUninstaller is not consulted, so this returns a path even when FindUninstaller found
    // none on disk.
    if (record.mUninstallers.empty())
    {
        return std::string();
    }
    if (record.mUninstallerIndex < record.mUninstallers.size())
    {
        return record.mUninstallers[record.mUninstallerIndex];
    }
    return record.mUninstallers.front();
}

} // namespace Zandrel::UpdateManager
