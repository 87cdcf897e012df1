// Download control: launching, stopping and cancelling a product's download, and the queue of the
// queued mode.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/Log.h"
#include "updatemanager/src/DownloadFolder.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/network/BackgroundDownloader.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <exception>
#include <optional>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"update_manager"};

bool IsStartable(ProductStatus status)
{
    switch (status)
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

// The refusal of a launch for the product's status: the warning line, and false.
bool RefuseForStatus(const ProductInfo& product)
{
    const ProductRecord& record = product.mRecord;
    kLog.Log(LogLevel::Warning, " Attempt to launch download for ", record.mName, " (", record.mKey.mType,
             "/", record.mKey.mSku, ") but status is ", GetStatusName(product.mInstaller.GetStatus()));
    return false;
}

// Removes a downloaded file and then its confirm file; false at the first removal that fails. A
// path outside the download folder, or one named as a confirm file (another file's), is not ours
// and is left alone.
bool RemoveDownloadedFile(const std::string& path, const std::string& folder)
{
    if (!IsOwnDownloadPath(path, folder))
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
    const auto found = FindProduct(key, LogLevel::Error, " while launching download");
    if (found == mProducts.end() || RefuseWhileLent(found->second, "launch the download of"))
    {
        return false;
    }
    ProductInfo& product = found->second;
    Installer& job = product.mInstaller;

    DownloadQueue::Place place;
    std::optional<ProductKey> overtaken;
    try
    {
        job.ComputeStatus(product.mRecord.mVersion, product.mDescription.mLatestVersion,
                          GetLocalFileFilter(found->first));
        const bool components = job.UsesComponents();
        // A launch that its status refuses takes no place in the queue (nor the first one from the
        // download it would pause).
        const bool restart = (flags & LaunchDownloadFlags::Restart) != 0;
        if (!restart && !IsStartable(job.GetStatus()))
        {
            return RefuseForStatus(product);
        }

        overtaken = mDownloadQueue.FindOvertaken(key, flags);
        if (overtaken)
        {
            StopDownload(*overtaken);
        }
        place = mDownloadQueue.TakePlace(key, flags);
        if (place.mWaiting)
        {
            job.SetStatus(ProductStatus::WaitingForOtherDownloads);
            return true;
        }
        if (StartDownload(found, restart, components, componentId, componentInstaller))
        {
            return true;
        }
    }
    catch (const std::exception& e)
    {
        // Among others, what escaped the previous download task, rethrown by the downloader's start.
        kLog.Log(LogLevel::Error, "Could not launch download for ", found->first.mSku, ": ", e.what());
    }
    // A launch that does not start must not hold a queue place it took, or it would block every
    // product behind it.
    const std::optional<DownloadQueueEntry> next = mDownloadQueue.GiveBack(key, place);
    if (next && overtaken && next->mKey == *overtaken && !SettleStoppedDownload(*overtaken))
    {
        return false;
    }
    LaunchNextQueued(next);
    return false;
}

bool UpdateManager::SettleStoppedDownload(const ProductKey& key)
{
    const auto found = mProducts.find(ResolveAlias(key));
    if (found == mProducts.end() || !found->second.mInstaller.HasStatus(ProductStatus::DownloadInProgress))
    {
        return true;
    }
    Installer& job = found->second.mInstaller;
    switch (found->second.mDownloader->GetStatus())
    {
    case DownloadStatus::Complete:
    case DownloadStatus::Error:
        // Taken up by the periodic step, which moves the queue on.
        return false;
    case DownloadStatus::Interrupted:
        job.SetStatus(ProductStatus::DownloadInterrupted);
        return true;
    case DownloadStatus::Idle:
    case DownloadStatus::InProgress:
    case DownloadStatus::Paused:
        job.SetStatus(ProductStatus::DownloadPaused);
        return true;
    }
    return true;
}

bool UpdateManager::StartDownload(ProductMap::iterator entry, bool restart, bool components,
                                  const std::string& componentId, const std::string& componentInstaller)
{
    ProductInfo& product = entry->second;
    Installer& job = product.mInstaller;
    if (job.HasStatus(ProductStatus::DownloadError) || restart)
    {
        // The restarted product keeps its queue place: it is the one that downloads next.
        CancelProductDownload(entry->first, false);
    }
    if (!restart && !IsStartable(job.GetStatus()))
    {
        return RefuseForStatus(product);
    }

    bool started = false;
    if (components)
    {
        started = StartComponentDownloads(entry);
    }
    else if (componentId.empty() && componentInstaller.empty())
    {
        started = StartInstallerDownload(entry);
    }
    else
    {
        started = StartNamedComponentDownload(entry, componentId, componentInstaller);
    }
    if (started)
    {
        job.SetStatus(ProductStatus::DownloadInProgress);
    }
    return started;
}

bool UpdateManager::StopDownload(const ProductKey& key)
{
    const auto found = FindProduct(key, LogLevel::Error, " while stopping download");
    if (found == mProducts.end())
    {
        return false;
    }
    ProductInfo& product = found->second;
    kLog.Log(LogLevel::Info, "Stop download for ", product.mRecord.mName, " (", product.mRecord.mKey.mSku,
             ")");
    if (mLentJobs.count(&product.mInstaller) == 0 &&
        product.mInstaller.HasStatus(ProductStatus::DownloadInterrupted))
    {
        product.mInstaller.SetStatus(ProductStatus::DownloadPaused);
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
    // The product keeps "download in progress" through the cancel, so a transfer that ended
    // complete just before the stop is still taken up by the next step: as the whole installer.
    mDownloadShapes.erase(found->first);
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
    LaunchNextQueued(mDownloadQueue.Leave(key));
}

void UpdateManager::LaunchNextQueued(std::optional<DownloadQueueEntry> next)
{
    // One whose launch is refused leaves the queue in its turn.
    for (; next; next = mDownloadQueue.SkipRefused(next->mKey))
    {
        if (LaunchDownload(next->mKey, next->mFlags, std::string(), std::string()))
        {
            return;
        }
    }
}

} // namespace Zandrel::UpdateManager
