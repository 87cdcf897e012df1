// Download control: launching, stopping and cancelling a product's download, and the queue of the
// queued mode.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/Log.h"
#include "updatemanager/src/DownloadFolder.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/network/BackgroundDownloader.h"
#include "updatemanager/src/network/UrlText.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"update_manager"};

bool IsStartable(int state)
{
    switch (static_cast<ProductStatus>(state))
    {
    case ProductStatus::UpdateNeeded:
    case ProductStatus::WaitingForOtherDownloads:
    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
    case ProductStatus::DownloadError:
        return true;
    default:
        return false;
    }
}

// Refuses, with an error line, a file the downloader must not write: one that is not a proper
// name inside the download folder (an empty, "." or ".." name from the server), or one fetched
// from a URL the downloader does not fetch (it would stay idle, and the product "download in
// progress" for ever).
bool IsDownloadable(const std::string& url, const std::string& path, const std::string& folder,
                    const std::string& productName)
{
    if (!IsDirectlyInside(path, folder))
    {
        kLog.Log(LogLevel::Error, "Can't download ", productName, ": the file name taken from the URL gives ",
                 boost::filesystem::path(path), ", which is not a file inside the download folder");
        return false;
    }
    if (!IsFetchableUrl(url))
    {
        kLog.Log(LogLevel::Error, "Can't download ", productName, ": the URL is neither http nor https");
        return false;
    }
    return true;
}

// Removes a downloaded file and then its confirm file; false at the first removal that fails. A
// path outside the download folder is not ours and is left alone.
bool RemoveDownloadedFile(const std::string& path, const std::string& folder)
{
    if (!IsDirectlyInside(path, folder))
    {
        return true;
    }
    boost::system::error_code error;
    boost::filesystem::remove(path, error);
    if (!error)
    {
        boost::filesystem::remove(Installer::GetConfirmFilePath(path), error);
    }
    if (error)
    {
        kLog.Log(LogLevel::Error, "Could not remove ", boost::filesystem::path(path), ": ", error.message());
        return false;
    }
    return true;
}
} // namespace

bool UpdateManager::LaunchDownload(const ProductKey& key, int flags, const std::string& componentId,
                                   const std::string& componentInstaller)
{
    const ProductKey resolved = ResolveAlias(key);
    const auto found = mProducts.find(resolved);
    if (found == mProducts.end())
    {
        kLog.Log(LogLevel::Error, "Could not find product info for ", resolved.mSku,
                 " while launching download");
        return false;
    }
    ProductInfo& product = found->second;
    Installer& job = product.mInstaller;
    if (RefuseWhileLent(product, "launch the download of"))
    {
        return false;
    }
    const ProductRecord& record = product.mRecord;
    const ProductDescription& description = product.mDescription;

    bool queuedHere = false;
    try
    {
        job.ComputeStatus(record.mVersion, description.mLatestVersion, GetLocalFileFilter(found->first));
        int state = job.GetState();
        const bool components = job.UsesComponents();
        const auto refuseForStatus = [&](int status)
        {
            kLog.Log(LogLevel::Warning, " Attempt to launch download for ", record.mName, " (",
                     record.mKey.mType, "/", record.mKey.mSku, ") but status is ",
                     GetStatusName(static_cast<ProductStatus>(status)));
            return false;
        };
        // A launch that its status refuses takes no place in the queue (nor the first one from the
        // download it would pause).
        const bool restart = (flags & LaunchDownloadFlags::Restart) != 0;
        if (!restart && state != static_cast<int>(ProductStatus::DownloadError) && !IsStartable(state))
        {
            return refuseForStatus(state);
        }

        if (mDownloadMode == DownloadMode::Queued && (flags & LaunchDownloadFlags::BypassQueue) == 0)
        {
            auto entry =
                std::find_if(mDownloadQueue.begin(), mDownloadQueue.end(),
                             [&key](const DownloadQueueEntry& queued) { return queued.mKey == key; });
            if ((flags & LaunchDownloadFlags::JumpQueue) != 0 && !mDownloadQueue.empty() &&
                mDownloadQueue.front().mKey != key)
            {
                const ProductKey first = mDownloadQueue.front().mKey;
                StopDownload(first);
                entry = std::find_if(mDownloadQueue.begin(), mDownloadQueue.end(),
                                     [&key](const DownloadQueueEntry& queued) { return queued.mKey == key; });
                if (entry != mDownloadQueue.end())
                {
                    mDownloadQueue.erase(entry);
                }
                mDownloadQueue.push_front(DownloadQueueEntry{key, flags});
                // Should this launch be refused, the product must not stay first in front of the
                // download it paused.
                queuedHere = true;
            }
            else if (entry == mDownloadQueue.end())
            {
                mDownloadQueue.push_back(DownloadQueueEntry{key, flags});
                queuedHere = true;
            }
            if (mDownloadQueue.size() >= 2 && mDownloadQueue.front().mKey != key)
            {
                job.SetState(static_cast<int>(ProductStatus::WaitingForOtherDownloads));
                return true;
            }
        }

        // A launch that does not start must not hold a queue place it took, or it would block every
        // product behind it.
        const auto refuse = [this, &key, &queuedHere]
        {
            if (queuedHere)
            {
                LeaveQueue(key);
            }
            return false;
        };

        if (state == static_cast<int>(ProductStatus::DownloadError) || restart)
        {
            // The restarted product keeps its queue place: it is the one that downloads next.
            CancelProductDownload(resolved, false);
            state = job.GetState();
        }
        if (!restart && !IsStartable(state))
        {
            refuseForStatus(state);
            return refuse();
        }

        // The whole installer is checked before anything is made on disk.
        const bool wholeInstaller = !components && componentId.empty() && componentInstaller.empty();
        if (wholeInstaller && !IsDownloadable(job.mUrl, job.mFilePath, mDownloadFolder, record.mName))
        {
            return refuse();
        }

        const std::string folder = boost::filesystem::path(job.mFilePath).parent_path().string();
        if (!folder.empty())
        {
            const DownloadFolderCheck check = PrepareDownloadFolder(folder, true);
            if (check.mResult == DownloadFolderCheck::Result::Refused)
            {
                if (check.mReason.empty())
                {
                    kLog.Log(LogLevel::Error, "Can't create download dir '", boost::filesystem::path(folder),
                             "'.");
                }
                else
                {
                    kLog.Log(LogLevel::Error, "Can't create download dir '", boost::filesystem::path(folder),
                             "': ", check.mReason);
                }
                return refuse();
            }
        }

        kLog.Log(LogLevel::Info, " Launch download for ", record.mName, " (", record.mKey.mType, "/",
                 record.mKey.mSku, ")");

        BackgroundDownloader& downloader = *product.mDownloader;
        if (components)
        {
            ReadInstallRecords(product);
            std::int64_t remaining = job.mSize;
            std::vector<BackgroundDownloader::Data> items;
            for (const InstallerComponent& component : job.mComponents)
            {
                const auto described =
                    std::find_if(description.mComponents.begin(), description.mComponents.end(),
                                 [&component](const ComponentDescription& item)
                                 { return item.mPermalink == component.mUrl; });
                if (described == description.mComponents.end() ||
                    component.mState == static_cast<int>(ProductStatus::UpToDate))
                {
                    continue;
                }
                if (!IsDownloadable(component.mUrl, component.mFilePath, mDownloadFolder, record.mName))
                {
                    return refuse();
                }
                const auto size = static_cast<std::int64_t>(described->mSize);
                items.emplace_back(component.mUrl, component.mFilePath, described->mChecksum, size,
                                   std::min(remaining, size), described->mHash);
                remaining = std::max<std::int64_t>(0, remaining - size);
            }
            if (items.empty())
            {
                kLog.Log(LogLevel::Error, "Can't start downloading components for product ", record.mName,
                         ": no components to install.'");
                return refuse();
            }
            downloader.StartDownloads(items);
            mComponentDownloads[found->first] = ComponentDownload{};
        }
        else if (wholeInstaller)
        {
            downloader.StartDownload(BackgroundDownloader::Data(job.mUrl, job.mFilePath,
                                                                description.mChecksum,
                                                                static_cast<std::int64_t>(description.mSize),
                                                                job.mSize, std::string()),
                                     true);
            mComponentDownloads.erase(found->first);
        }
        else
        {
            const std::string& wanted = componentInstaller.empty() ? componentId : componentInstaller;
            const auto described =
                std::find_if(description.mComponents.begin(), description.mComponents.end(),
                             [&](const ComponentDescription& item) {
                                 return componentInstaller.empty() ? item.mKind == componentId
                                                                   : item.mName == componentInstaller;
                             });
            if (described == description.mComponents.end())
            {
                kLog.Log(LogLevel::Error, "Component ", wanted, " not found for product ", record.mName);
                return refuse();
            }
            const auto component = std::find_if(job.mComponents.begin(), job.mComponents.end(),
                                                [&](const InstallerComponent& item)
                                                { return item.mUrl == described->mPermalink; });
            if (component == job.mComponents.end())
            {
                kLog.Log(LogLevel::Error, "Component ", wanted, " installer not found for product ",
                         record.mName);
                return refuse();
            }
            if (!IsDownloadable(component->mUrl, component->mFilePath, mDownloadFolder, record.mName))
            {
                return refuse();
            }
            downloader.StartDownload(BackgroundDownloader::Data(component->mUrl, component->mFilePath,
                                                                described->mChecksum,
                                                                static_cast<std::int64_t>(described->mSize),
                                                                job.mSize, std::string()),
                                     true);
            mComponentDownloads[found->first] = ComponentDownload{component->mFilePath};
        }

        job.SetState(static_cast<int>(ProductStatus::DownloadInProgress));
        return true;
    }
    catch (const std::exception& e)
    {
        // Among others, what escaped the previous download task, rethrown by the downloader's start.
        kLog.Log(LogLevel::Error, "Could not launch download for ", resolved.mSku, ": ", e.what());
        if (queuedHere)
        {
            LeaveQueue(key);
        }
        return false;
    }
}

bool UpdateManager::StopDownload(const ProductKey& key)
{
    const ProductKey resolved = ResolveAlias(key);
    const auto found = mProducts.find(resolved);
    if (found == mProducts.end())
    {
        kLog.Log(LogLevel::Error, "Could not find product info for ", resolved.mSku,
                 " while stopping download");
        return false;
    }
    ProductInfo& product = found->second;
    kLog.Log(LogLevel::Info, "Stop download for ", product.mRecord.mName, " (", product.mRecord.mKey.mSku,
             ")");
    if (mLentJobs.count(&product.mInstaller) == 0 &&
        product.mInstaller.GetState() == static_cast<int>(ProductStatus::DownloadInterrupted))
    {
        product.mInstaller.SetState(static_cast<int>(ProductStatus::DownloadPaused));
    }
    product.mDownloader->Stop(true);
    return true;
}

bool UpdateManager::CancelDownload(const ProductKey& key)
{
    return CancelProductDownload(key, true);
}

bool UpdateManager::CancelProductDownload(const ProductKey& key, bool leaveQueue)
{
    const ProductKey resolved = ResolveAlias(key);
    kLog.Log(LogLevel::Info, "Cancel download for product ", resolved.mSku);
    const auto known = mProducts.find(resolved);
    if (known != mProducts.end() && RefuseWhileLent(known->second, "cancel the download of"))
    {
        return false;
    }
    if (!StopDownload(resolved))
    {
        return false;
    }
    const auto found = mProducts.find(resolved);
    if (found == mProducts.end())
    {
        kLog.Log(LogLevel::Error, "Could not cancel download for ", resolved.mSku,
                 ": product info not found");
        return false;
    }
    ProductInfo& product = found->second;
    Installer& job = product.mInstaller;
    mComponentDownloads.erase(found->first);
    if (leaveQueue)
    {
        LeaveQueue(key);
    }
    try
    {
        // Only a folder that passes the download-folder rules is emptied: through a link planted in
        // its place the removals would reach someone else's files.
        const DownloadFolderCheck check = PrepareDownloadFolder(mDownloadFolder, false);
        if (check.mResult == DownloadFolderCheck::Result::Refused)
        {
            kLog.Log(LogLevel::Error, "Could not cancel download for ", resolved.mSku,
                     ": the download folder ", boost::filesystem::path(mDownloadFolder), " is refused (",
                     check.mReason, ")");
            return false;
        }
        if (check.mResult == DownloadFolderCheck::Result::Ready)
        {
            for (const InstallerComponent& component : job.mComponents)
            {
                RemoveDownloadedFile(component.mFilePath, mDownloadFolder);
            }
            if (!RemoveDownloadedFile(job.mFilePath, mDownloadFolder))
            {
                return false;
            }
        }
        job.ComputeStatus(product.mRecord.mVersion, product.mDescription.mLatestVersion,
                          GetLocalFileFilter(found->first));
        return true;
    }
    catch (const std::exception& e)
    {
        kLog.Log(LogLevel::Error, "Could not cancel download for ", resolved.mSku, ": ", e.what());
        return false;
    }
}

void UpdateManager::LeaveQueue(const ProductKey& key)
{
    if (mDownloadMode != DownloadMode::Queued)
    {
        return;
    }
    const auto entry = std::find_if(mDownloadQueue.begin(), mDownloadQueue.end(),
                                    [&key](const DownloadQueueEntry& queued) { return queued.mKey == key; });
    if (entry == mDownloadQueue.end())
    {
        return;
    }
    const bool wasFirst = entry == mDownloadQueue.begin();
    mDownloadQueue.erase(entry);
    // The next entry starts; one whose launch is refused leaves the queue in its turn, so that the
    // queue never stalls behind a product that cannot download.
    while (wasFirst && !mDownloadQueue.empty())
    {
        const DownloadQueueEntry next = mDownloadQueue.front();
        if (LaunchDownload(next.mKey, next.mFlags, std::string(), std::string()))
        {
            return;
        }
        if (!mDownloadQueue.empty() && mDownloadQueue.front().mKey == next.mKey)
        {
            mDownloadQueue.pop_front();
        }
    }
}

} // namespace Zandrel::UpdateManager
