// The periodic step, install launches and the completion of install jobs.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/Log.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/install/InstallJobs.h"
#include "updatemanager/src/install/InstallThread.h"
#include "updatemanager/src/network/BackgroundDownloader.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"update_manager"};

std::string StatusName(int state)
{
    return GetStatusName(static_cast<ProductStatus>(state));
}

template <typename Entry>
const std::string& EntryOr(const std::vector<Entry>& list, std::size_t index, const Entry& fallback)
{
    return index < list.size() ? list[index] : fallback;
}
} // namespace

void UpdateManager::Update()
{
    for (auto entry = mProducts.begin(); entry != mProducts.end(); ++entry)
    {
        ProductInfo& product = entry->second;
        Installer& job = product.mInstaller;
        const int before = job.GetState();
        try
        {
            FindUninstaller(product.mRecord);
            switch (static_cast<ProductStatus>(before))
            {
            case ProductStatus::DownloadInProgress:
                StepDownload(entry);
                break;
            case ProductStatus::DownloadPaused:
            case ProductStatus::DownloadInterrupted:
            case ProductStatus::InstallerAvailable:
                job.ComputeStatus(product.mRecord.mVersion, product.mDescription.mLatestVersion,
                                  GetLocalFileFilter(entry->first));
                break;
            case ProductStatus::InstallerStart:
                // Written before the hand-over: the install thread must find 10.
                job.SetState(static_cast<int>(ProductStatus::InstallInProgress));
                if (QueueInstall(&job))
                {
                    mLentJobs.insert(&job);
                }
                else
                {
                    job.ComputeStatus(product.mRecord.mVersion, product.mDescription.mLatestVersion,
                                      GetLocalFileFilter(entry->first));
                }
                break;
            case ProductStatus::InstallComplete:
            case ProductStatus::UninstallComplete:
                EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{entry->first});
                break;
            case ProductStatus::UninstallerStart:
                job.SetState(static_cast<int>(ProductStatus::UninstallInProgress));
                if (QueueInstall(&job))
                {
                    mLentJobs.insert(&job);
                }
                break;
            default:
                break;
            }
        }
        catch (const std::exception& e)
        {
            kLog.Log(LogLevel::Error, "Update step failed for product ", entry->first.mSku, ": ", e.what());
        }

        const int after = job.GetState();
        if (after != before)
        {
            kLog.Log(LogLevel::Info, "State for product ", product.mRecord.mKey.mSku, " (",
                     product.mRecord.mKey.mType, ") switch from ", StatusName(before), " to ",
                     StatusName(after));
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{entry->first});
        }
    }
}

void UpdateManager::StepDownload(ProductMap::iterator entry)
{
    ProductInfo& product = entry->second;
    const BackgroundDownloader& downloader = *product.mDownloader;
    switch (downloader.GetStatus())
    {
    case DownloadStatus::InProgress:
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{entry->first, downloader.GetDownloadFraction(), false, false});
        break;
    case DownloadStatus::Interrupted:
        product.mInstaller.SetState(static_cast<int>(ProductStatus::DownloadInterrupted));
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{entry->first, downloader.GetDownloadFraction(), false, true});
        break;
    case DownloadStatus::Paused:
        product.mInstaller.SetState(static_cast<int>(ProductStatus::DownloadPaused));
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{entry->first, downloader.GetDownloadFraction(), false, false});
        break;
    case DownloadStatus::Complete:
        CompleteDownload(entry);
        break;
    case DownloadStatus::Error:
        product.mInstaller.SetState(static_cast<int>(ProductStatus::DownloadError));
        mComponentDownloads.erase(entry->first);
        LeaveQueue(product.mRecord.mKey);
        break;
    case DownloadStatus::Idle:
        break;
    }
}

void UpdateManager::CompleteDownload(ProductMap::iterator entry)
{
    ProductInfo& product = entry->second;
    Installer& job = product.mInstaller;
    const BackgroundDownloader& downloader = *product.mDownloader;
    const ProductKey recordKey = product.mRecord.mKey;

    // Confirm files are written the way the download was launched (see mComponentDownloads).
    const auto launched = mComponentDownloads.find(entry->first);
    const std::optional<ComponentDownload> componentDownload =
        launched == mComponentDownloads.end() ? std::nullopt : std::make_optional(launched->second);
    if (launched != mComponentDownloads.end())
    {
        mComponentDownloads.erase(launched);
    }
    // No confirm file goes into a download folder that is no longer ours, nor beside it.
    const Installer::FileFilter mayTouch = GetLocalFileFilter(entry->first);
    bool confirmed = true;
    if (componentDownload && !componentDownload->mSingleFile.empty())
    {
        // One component asked for by name or kind: its own file is confirmed, not the installer's.
        const std::string& path = componentDownload->mSingleFile;
        confirmed =
            mayTouch(path) && job.WriteConfirmFile(downloader.GetChecksum(), downloader.GetExtension(), path);
        for (InstallerComponent& component : job.mComponents)
        {
            if (confirmed && component.mFilePath == path)
            {
                component.mState = static_cast<int>(ProductStatus::InstallerAvailable);
            }
        }
    }
    else if (componentDownload)
    {
        const std::string none;
        const std::vector<BackgroundDownloader::Data>& queue = downloader.GetQueue();
        for (InstallerComponent& component : job.mComponents)
        {
            if (component.mShared)
            {
                // Fetched once for every product still waiting in the queue.
                for (const DownloadQueueEntry& queued : mDownloadQueue)
                {
                    const auto waiting = mProducts.find(queued.mKey);
                    if (waiting != mProducts.end() && mLentJobs.count(&waiting->second.mInstaller) == 0)
                    {
                        waiting->second.mDownloader->AddExcludedName(component.mHash);
                        waiting->second.mInstaller.AddInstalledHash(component.mHash);
                    }
                }
            }
            if (component.mState != static_cast<int>(ProductStatus::UpdateNeeded))
            {
                continue;
            }
            // The queue item that fetched this component's file, found by its path rather than by
            // counting, so that an item the downloader left out cannot shift the others.
            const auto item = std::find_if(queue.begin(), queue.end(),
                                           [&component](const BackgroundDownloader::Data& data)
                                           { return data.mPath == component.mFilePath; });
            if (item == queue.end())
            {
                continue;
            }
            const auto index = static_cast<std::size_t>(item - queue.begin());
            if (!mayTouch(item->mPath) ||
                !job.WriteConfirmFile(EntryOr(downloader.GetChecksums(), index, none),
                                      EntryOr(downloader.GetExtensions(), index, none), item->mPath))
            {
                confirmed = false;
                continue;
            }
            component.mState = static_cast<int>(ProductStatus::InstallerAvailable);
        }
    }
    else
    {
        confirmed = mayTouch(job.mFilePath) &&
                    job.WriteConfirmFile(downloader.GetChecksum(), downloader.GetExtension(), std::string());
    }

    if (!confirmed)
    {
        // Without its confirm file the installer would count as a partial download again, and each
        // relaunch would end here once more: the download is reported as failed instead.
        kLog.Log(LogLevel::Error, "Could not write the confirm file of the download of ",
                 product.mRecord.mName, " (", recordKey.mSku, ")");
        job.SetState(static_cast<int>(ProductStatus::DownloadError));
        LeaveQueue(recordKey);
        return;
    }

    job.SetState(static_cast<int>(ProductStatus::InstallerAvailable));
    EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{entry->first, 100.0, true, false});
    if (product.mDescription.mPermalink != job.mUrl)
    {
        RefreshProduct(entry->first);
    }
    LeaveQueue(recordKey);
}

bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent, const std::string& runLabel,
                                  const std::string& targetFolder, const std::string& componentId)
{
    const ProductKey resolved = ResolveAlias(key);
    const auto found = mProducts.find(resolved);
    if (found == mProducts.end())
    {
        kLog.Log(LogLevel::Warning, "Could not find product info for ", resolved.mSku,
                 " while launching install");
        return false;
    }
    ProductInfo& product = found->second;
    if (RefuseWhileLent(product, "launch the install of"))
    {
        return false;
    }
    Installer& job = product.mInstaller;
    const int state = job.GetState();
    if (state != static_cast<int>(ProductStatus::InstallerAvailable) &&
        state != static_cast<int>(ProductStatus::InstallError))
    {
        kLog.Log(LogLevel::Warning, "Attempt to launch installer for ", product.mRecord.mName, " (",
                 product.mRecord.mKey.mSku, ") but installer is not available.");
        return false;
    }
    job.SetSilent(silent);
    job.SetRunLabel(runLabel);
    job.SetTargetFolder(targetFolder.empty() ? product.mRecord.mInstallFolder : targetFolder);
    job.SetSelectedComponent(componentId);
    job.SetState(static_cast<int>(ProductStatus::InstallerStart));
    return true;
}

void UpdateManager::ProcessCompletedInstalls()
{
    InstallThread* installThread = nullptr;
    try
    {
        installThread = InstallThread::GetInstance();
    }
    catch (const std::exception& e)
    {
        // The thread could not be started; the next call tries again.
        kLog.Log(LogLevel::Error, "Could not start the install thread: ", e.what());
        return;
    }
    while (installThread->HasFinished())
    {
        Installer* const job = installThread->PopFinished();
        if (job == nullptr)
        {
            return;
        }
        mLentJobs.erase(job);
        const auto found = mProducts.find(job->mKey);
        if (found == mProducts.end())
        {
            kLog.Log(LogLevel::Error, " Could not find product information for ", job->mKey.mSku,
                     " to process completed installer");
            return;
        }
        const int returned = job->GetState();
        const bool uninstall = returned == static_cast<int>(ProductStatus::UninstallComplete);
        const ProductKey recordKey = found->second.mRecord.mKey;
        kLog.Log(LogLevel::Notice, uninstall ? "Uninstallation of" : "Installation of ",
                 found->second.mRecord.mName, uninstall ? job->mUninstallerPath : std::string(),
                 " complete with status ", StatusName(returned));
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{recordKey});
        RefreshProduct(recordKey);

        const auto again = mProducts.find(ResolveAlias(recordKey));
        if (again == mProducts.end())
        {
            kLog.Log(LogLevel::Error, "Product '", recordKey.mSku, "' disapeared after install.");
            EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{recordKey, false, uninstall});
            continue;
        }
        const int now = again->second.mInstaller.GetState();
        const bool upToDate = now == static_cast<int>(ProductStatus::UpToDate);
        const bool success = uninstall ? !upToDate : upToDate;
        EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{recordKey, success, uninstall});
        kLog.Log(LogLevel::Notice, "Install of product '", recordKey.mType, "/", recordKey.mSku, "' ",
                 success ? "succeeded" : "failed or was cancelled", " with new status ", StatusName(now));
    }
}

} // namespace Zandrel::UpdateManager
