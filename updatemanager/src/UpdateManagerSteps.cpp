// The periodic step, install launches and the completion of install jobs.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/Log.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/install/InstallJobs.h"
#include "updatemanager/src/install/InstallThread.h"
#include "updatemanager/src/network/BackgroundDownloader.h"

#include <exception>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"update_manager"};

} // namespace

// Each product is stepped once per call. A throw is logged and the loop goes on to the next
// product, and the status check below still runs for the product that threw.
void UpdateManager::Update()
{
    for (auto entry = mProducts.begin(); entry != mProducts.end(); ++entry)
    {
        ProductInfo& product = entry->second;
        Installer& job = product.mInstaller;
        // Taken before FindUninstaller and the switch, so the change check below covers changes
        // made by either of them, even when a step throws partway.
        const ProductStatus before = job.GetStatus();
        try
        {
            FindUninstaller(product.mRecord);
            // The switch uses the status from before this call, so one call moves a product by at
            // most the one case below.
            switch (before)
            {
            case ProductStatus::DownloadInProgress:
                StepDownload(entry);
                break;
            case ProductStatus::DownloadPaused:
            case ProductStatus::DownloadInterrupted:
            case ProductStatus::InstallerAvailable:
                // These statuses are worked out again on each call from the record's version, the
                // latest version and the files the download-folder filter admits, so changes on
                // disk or in the record are picked up.
                job.ComputeStatus(product.mRecord.mVersion, product.mDescription.mLatestVersion,
                                  GetLocalFileFilter(entry->first));
                break;
            case ProductStatus::InstallerStart:
                // Written before the hand-over: the install thread must find 10.
                job.SetStatus(ProductStatus::InstallInProgress);
                // Once queued, the job belongs to the install thread. mLentJobs lets
                // RefuseWhileLent keep other methods off it until ProcessCompletedInstalls takes
                // it back.
                if (QueueInstall(&job))
                {
                    mLentJobs.insert(&job);
                }
                else
                {
                    // If the job could not be queued, its status is worked out again rather than
                    // left at InstallInProgress with no thread running it.
                    job.ComputeStatus(product.mRecord.mVersion, product.mDescription.mLatestVersion,
                                      GetLocalFileFilter(entry->first));
                }
                break;
            case ProductStatus::InstallComplete:
            case ProductStatus::UninstallComplete:
                // These are notified on every call for as long as the job stays in the status, not
                // only when it is reached.
                EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{entry->first});
                break;
            case ProductStatus::UninstallerStart:
                job.SetStatus(ProductStatus::UninstallInProgress);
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

        const ProductStatus after = job.GetStatus();
        // Only a change is logged and notified, so a product that stays in one status sends no
        // ProductChangedEvent from here except in the complete cases above.
        if (after != before)
        {
            kLog.Log(LogLevel::Info, "State for product ", product.mRecord.mKey.mSku, " (",
                     product.mRecord.mKey.mType, ") switch from ", GetStatusName(before), " to ",
                     GetStatusName(after));
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{entry->first});
        }
    }
}

// Called from Update for a product in DownloadInProgress. It turns the downloader's status into
// the job's status and progress events. mDownloader is dereferenced without a check, so it must be
// set.
void UpdateManager::StepDownload(ProductMap::iterator entry)
{
    ProductInfo& product = entry->second;
    const BackgroundDownloader& downloader = *product.mDownloader;
    switch (downloader.GetStatus())
    {
    case DownloadStatus::InProgress:
        // The third field of the event is true only when the download completes, and the fourth
        // only on interruption.
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{entry->first, downloader.GetDownloadFraction(), false, false});
        break;
    case DownloadStatus::Interrupted:
        product.mInstaller.SetStatus(ProductStatus::DownloadInterrupted);
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{entry->first, downloader.GetDownloadFraction(), false, true});
        break;
    case DownloadStatus::Paused:
        product.mInstaller.SetStatus(ProductStatus::DownloadPaused);
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{entry->first, downloader.GetDownloadFraction(), false, false});
        break;
    case DownloadStatus::Complete:
        CompleteDownload(entry);
        break;
    case DownloadStatus::Error:
        product.mInstaller.SetStatus(ProductStatus::DownloadError);
        // A failed download leaves the queue. An interrupted or paused one does not.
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
    // A copy of the key, so LeaveQueue gets this key whatever ConfirmDownload or RefreshProduct do
    // to the product.
    const ProductKey recordKey = product.mRecord.mKey;
    if (!ConfirmDownload(entry))
    {
        // Without its confirm file the installer would count as a partial download again, and each
        // relaunch would end here once more: the download is reported as failed instead.
        kLog.Log(LogLevel::Error, "Could not write the confirm file of the download of ",
                 product.mRecord.mName, " (", recordKey.mSku, ")");
        job.SetStatus(ProductStatus::DownloadError);
        LeaveQueue(recordKey);
        return;
    }

    job.SetStatus(ProductStatus::InstallerAvailable);
    // Completion is always reported as 100.0, whatever fraction the downloader last gave.
    EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{entry->first, 100.0, true, false});
    // The description's URL changed while the job kept its file. The product is refreshed now so
    // that the new download is taken up.
    if (product.mDescription.mPermalink != job.mUrl)
    {
        RefreshProduct(entry->first);
    }
    // Reached only when the confirm file was written. The failure path above leaves the queue
    // itself.
    LeaveQueue(recordKey);
}

// Prepares the job and sets InstallerStart. The next Update call hands it to the install thread.
// Returns false for an unknown product, a lent job, or a status other than InstallerAvailable or
// InstallError.
bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent, const std::string& runLabel,
                                  const std::string& targetFolder, const std::string& componentId)
{
    const auto found = FindProduct(key, LogLevel::Warning, " while launching install");
    if (found == mProducts.end())
    {
        return false;
    }
    ProductInfo& product = found->second;
    if (RefuseWhileLent(product, "launch the install of"))
    {
        return false;
    }
    Installer& job = product.mInstaller;
    // InstallError is allowed here so that a failed install can be launched again with the same
    // file.
    if (!job.HasStatus(ProductStatus::InstallerAvailable) && !job.HasStatus(ProductStatus::InstallError))
    {
        kLog.Log(LogLevel::Warning, "Attempt to launch installer for ", product.mRecord.mName, " (",
                 product.mRecord.mKey.mSku, ") but installer is not available.");
        return false;
    }
    job.SetSilent(silent);
    job.SetRunLabel(runLabel);
    // An empty target folder falls back to the product's recorded install folder.
    job.SetTargetFolder(targetFolder.empty() ? product.mRecord.mInstallFolder : targetFolder);
    job.SetSelectedComponent(componentId);
    job.SetStatus(ProductStatus::InstallerStart);
    return true;
}

// Takes finished jobs back from the install thread, refreshes their products and reports each
// result as an InstallFinishedEvent.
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
        // The thread may report finished work that has already been taken, so an empty pop ends
        // the loop.
        if (job == nullptr)
        {
            return;
        }
        // The job is taken back before the product lookup, so it stops counting as lent even when
        // its product is gone.
        mLentJobs.erase(job);
        const auto found = mProducts.find(job->mKey);
        if (found == mProducts.end())
        {
            kLog.Log(LogLevel::Error, " Could not find product information for ", job->mKey.mSku,
                     " to process completed installer");
            return;
        }
        const ProductStatus returned = job->GetStatus();
        // Any returned status other than UninstallComplete is treated as an install.
        const bool uninstall = returned == ProductStatus::UninstallComplete;
        const ProductKey recordKey = found->second.mRecord.mKey;
        kLog.Log(LogLevel::Notice, uninstall ? "Uninstallation of" : "Installation of ",
                 found->second.mRecord.mName, uninstall ? job->mUninstallerPath : std::string(),
                 " complete with status ", GetStatusName(returned));
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{recordKey});
        RefreshProduct(recordKey);

        // The key is looked up again, through ResolveAlias, because RefreshProduct may have
        // replaced or renamed the entry.
        const auto again = mProducts.find(ResolveAlias(recordKey));
        if (again == mProducts.end())
        {
            kLog.Log(LogLevel::Error, "Product '", recordKey.mSku, "' disapeared after install.");
            EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{recordKey, false, uninstall});
            continue;
        }
        const ProductStatus now = again->second.mInstaller.GetStatus();
        const bool upToDate = now == ProductStatus::UpToDate;
        // Success is judged by the status after the refresh. An install succeeds only if the
        // product is now UpToDate, and an uninstall only if it is not. For example, an
        // UninstallComplete job whose product refreshes to InstallerAvailable counts as a success.
        const bool success = uninstall ? !upToDate : upToDate;
        EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{recordKey, success, uninstall});
        kLog.Log(LogLevel::Notice, "Install of product '", recordKey.mType, "/", recordKey.mSku, "' ",
                 success ? "succeeded" : "failed or was cancelled", " with new status ", GetStatusName(now));
    }
}

} // namespace Zandrel::UpdateManager
