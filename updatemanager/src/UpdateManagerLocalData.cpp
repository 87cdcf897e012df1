// Local product data: download paths, install records and the status of each product.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/Log.h"
#include "updatemanager/src/DownloadFolder.h"
#include "updatemanager/src/InstallRecord.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/network/UrlText.h"

#include <boost/filesystem/path.hpp>

#include <cstring>
#include <exception>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"update_manager"};

// Statuses in which the job keeps the file it works on when the description changes; the new
// one is taken up when the download completes.
bool KeepsItsFile(ProductStatus status)
{
    switch (status)
    {
    case ProductStatus::DownloadInProgress:
    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
    case ProductStatus::InstallerStart:
    case ProductStatus::InstallInProgress:
        return true;
    default:
        return false;
    }
}

// Whether something is at the record path. A path the file system will not tell about (a
// folder that cannot be searched, for instance) counts as absent, with a warning, so that the
// search goes on and the component simply has no installed hash.
bool HasRecordEntry(const std::string& path)
{
    int error = 0;
    switch (FindRecordEntry(path, error))
    {
    case RecordPresence::Present:
        return true;
    case RecordPresence::Unknown:
        kLog.Log(LogLevel::Warning, "Could not look for install record ", boost::filesystem::path(path), ": ",
                 std::strerror(error));
        return false;
    case RecordPresence::Absent:
        break;
    }
    return false;
}
} // namespace

Installer::FileFilter UpdateManager::GetLocalFileFilter(const ProductKey& key)
{
    const DownloadFolderCheck check = PrepareDownloadFolder(mDownloadFolder, false);
    if (check.mResult == DownloadFolderCheck::Result::Refused && mFolderRefusalsLogged.insert(key).second)
    {
        kLog.Log(LogLevel::Error, "The download folder ", boost::filesystem::path(mDownloadFolder),
                 " is refused (", check.mReason, "): product ", key.mSku, " has no downloaded files");
    }
    if (check.mResult != DownloadFolderCheck::Result::Refused)
    {
        mFolderRefusalsLogged.erase(key);
    }
    const bool ready = check.mResult == DownloadFolderCheck::Result::Ready;
    return [ready, folder = mDownloadFolder](const std::string& path)
    { return ready && IsOwnDownloadPath(path, folder); };
}

std::string UpdateManager::GetLocalDownloadPath(const std::string& url) const
{
    // The same name for any URL with a path; a URL without one would otherwise carry its
    // password into the file name, and from there into log lines.
    const std::string text = UrlWithoutPassword(url);
    const std::string::size_type slash = text.rfind('/');
    return JoinPath(mDownloadFolder, slash == std::string::npos ? text : text.substr(slash + 1));
}

void UpdateManager::ReadInstallRecords(ProductInfo& product)
{
    Installer& job = product.mInstaller;
    job.mComponents.clear();
    const std::string ownFolder = boost::filesystem::path(product.mRecord.mPrefsPath).parent_path().string();
    for (const ComponentDescription& component : product.mDescription.mComponents)
    {
        std::string installedHash;
        bool shared = false;
        // A kind that could name a file outside the "Install" folder has no record.
        if (IsRecordKind(component.mKind))
        {
            const std::string ownRecord = GetInstallRecordPath(ownFolder, component.mKind);
            const std::string sharedRecord = GetInstallRecordPath(mSharedRecordFolder, component.mKind);
            if (HasRecordEntry(ownRecord))
            {
                installedHash = ReadInstalledHash(ownRecord);
            }
            else if (HasRecordEntry(sharedRecord))
            {
                shared = true;
                installedHash = ReadInstalledHash(sharedRecord);
            }
        }
        int state = static_cast<int>(ProductStatus::Unknown);
        job.AddComponent(component.mPermalink, component.mChecksum,
                         GetLocalDownloadPath(component.mPermalink), installedHash, component.mHash, state,
                         shared, component.mKind, component.mName, component.mVersion);
    }
}

void UpdateManager::ComputeLocalData(ProductMap::iterator first, ProductMap::iterator last)
{
    for (auto entry = first; entry != last; ++entry)
    {
        ProductInfo& product = entry->second;
        Installer& job = product.mInstaller;
        if (RefuseWhileLent(product, "compute the local data of"))
        {
            continue;
        }
        try
        {
            const ProductDescription& description = product.mDescription;
            const std::string localPath = GetLocalDownloadPath(description.mPermalink);
            const std::string uninstaller = GetUninstallerPath(product.mRecord);
            if (job.mInitialised)
            {
                ReadInstallRecords(product);
                const bool changed =
                    job.mUrl != description.mPermalink || !SamePath(job.mFilePath, localPath);
                if (changed && !KeepsItsFile(job.GetStatus()))
                {
                    job.SetUrl(description.mPermalink, description.mChecksum, localPath);
                }
                job.ComputeStatus(product.mRecord.mVersion, description.mLatestVersion,
                                  GetLocalFileFilter(entry->first));
                if (!SamePath(uninstaller, job.mUninstallerPath))
                {
                    job.SetUninstallerPath(uninstaller);
                }
            }
            else
            {
                job.Init(entry->first, description.mPermalink, description.mChecksum, localPath, uninstaller,
                         static_cast<int>(ProductStatus::Unknown), product.mRecord.mVersion,
                         description.mLatestVersion, GetLocalFileFilter(entry->first));
                job.SetSilent(mSilentInstall);
                ReadInstallRecords(product);
                EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{entry->first});
            }
        }
        catch (const std::exception& e)
        {
            kLog.Log(LogLevel::Error, "Could not compute the local data of product ", entry->first.mSku, ": ",
                     e.what());
        }
    }

    if (kLog.IsEnabled(LogLevel::Debug))
    {
        kLog.Log(LogLevel::Debug, "  Local computed data:");
        for (const auto& [key, product] : mProducts)
        {
            // The URL's password never reaches a log line.
            kLog.Log(LogLevel::Debug, "Data for ", product.mRecord.mName, ":",
                     "\n  URL:            ", UrlWithoutPassword(product.mDescription.mPermalink),
                     "\n  SKU:            ", product.mRecord.mKey.mSku,
                     "\n  Type:           ", product.mRecord.mKey.mType,
                     "\n  Local version:  ", product.mRecord.mVersion,
                     "\n  Latest Version: ", product.mDescription.mLatestVersion,
                     "\n  Installer File: ", product.mInstaller.mFilePath,
                     "\n  Status:         ", GetStatusName(product.mInstaller.GetStatus()));
        }
    }
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

} // namespace Zandrel::UpdateManager
