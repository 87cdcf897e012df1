/*
 * Drives one product update from a window. Start registers the product with the update manager,
 * starts the download and shows the window. A 50 ms timer then pumps the manager and polls the
 * status, while product change events go to ReactToStatus. An available installer starts a silent
 * install, a complete install asks for the download to be removed and quits, and failures before
 * the install end the run. A failed install shows the panel's buttons instead. Errors during Start
 * end the process at once; later errors set mFinished, which the timer turns into a quit.
 */
#include "updater/UpdaterWindow.h"

#include "basictools/Log.h"
#include "updatemanager/src/ProductRecord.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/network/BackgroundDownloader.h"
#include "updater/ProcessEnd.h"
#include "updater/UpdaterSettings.h"

#include <Poco/Exception.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace Zandrel::Updater
{

using UpdateManager::ProductChangedEvent;
using UpdateManager::ProductInfo;
using UpdateManager::ProductStatus;

namespace
{
constexpr CLogChannel kDownloadLog{"download"};
constexpr int PanelWidth = 500;
constexpr int PanelHeight = 120;
constexpr int TickMilliseconds = 50;
// The number of pauses or interruptions in a row allowed before the update is given up. A
// download-in-progress status sets the count back to zero.
constexpr int MaxDownloadRetries = 5;
constexpr auto RetryPause = std::chrono::milliseconds(200);

double ReadInstallProgress(const ProductInfo& info)
{
    return info.mInstaller.GetInstallProgress();
}

// The share of the whole download done so far; outside 0 to 1 (drawn as stripes) when a queue
// announces no size.
double GetDownloadFraction(const UpdateManager::BackgroundDownloader& downloader)
{
    // A negative queue index means a single download, whose own progress is the whole share.
    // Otherwise the items before the current one count in full and the current one by its
    // progress, all over the queue's total. For example, sizes 100 and 300 at index 1, half done,
    // give (100 + 150) / 400 = 0.625.
    const int index = downloader.GetQueueIndex();
    if (index < 0)
        return downloader.GetProgress();
    const auto& queue = downloader.GetQueue();
    // An index past the queue's end gives -1, drawn as stripes.
    if (static_cast<size_t>(index) >= queue.size())
        return -1.0;
    double done = 0.0;
    for (int item = 0; item < index; ++item)
        done += static_cast<double>(queue[static_cast<size_t>(item)].mExpectedSize);
    done += static_cast<double>(queue[static_cast<size_t>(index)].mExpectedSize) * downloader.GetProgress();
    return done / static_cast<double>(downloader.GetQueueTotalSize());
}

// Rethrows the stored exception only to read its text: Poco's displayText, what() for standard
// exceptions, or a fixed text for anything else.
std::string DescribeException(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const Poco::Exception& exception)
    {
        return exception.displayText();
    }
    catch (const std::exception& exception)
    {
        return exception.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

bool IsInstallFailure(ProductStatus status, bool installStarted)
{
    // "install error" after the silent install started is a failure like "error", not progress.
    return status == ProductStatus::DownloadError || status == ProductStatus::Error ||
           (installStarted && status == ProductStatus::InstallError);
}
} // namespace

// A white window with all title-bar buttons, whose close button only hides it.
UpdaterWindow::SecondaryWindow::SecondaryWindow()
    : juce::DocumentWindow("Log window", juce::Colour(0xffffffff), juce::DocumentWindow::allButtons, true)
{
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& serverUrl,
                             const std::string& affinity)
    : juce::DocumentWindow("Auto Update", juce::Colour(0xffd3d3d3), juce::DocumentWindow::closeButton, true),
      mPanel(
          "main", [this] { LaunchInstaller(); }, [this] { closeButtonPressed(); }),
      mUpdateManager("", serverUrl.empty() ? GetDefaultServerUrl() : serverUrl, "mac",
                     UpdateManager::DownloadMode::Parallel, {}),
      mProductKey(sku, "soft")
{
    // The affinity header is added only for a non-empty affinity.
    if (!affinity.empty())
        mUpdateManager.SetRequestHeaders({{GetAffinityHeaderName(), affinity}});
}

UpdaterWindow::~UpdaterWindow()
{
    // The update manager's destructor waits for a running install to end; the window must not
    // sit frozen on screen meanwhile. Taking it off the desktop waits until the server has it.
    setVisible(false);
    removeFromDesktop();
    // Stop comes before the cancel so that no timer tick or manager event reaches the window while
    // it is being torn down.
    Stop();
    // A last attempt at the cancel that was refused when the install completed.
    CancelPendingDownload();
}

void UpdaterWindow::CancelPendingDownload()
{
    // The install thread stores the job's last status just before it hands the job back, so the
    // job is back at once; the bound only keeps a lost job from holding the quit.
    constexpr int kTries = 100;
    constexpr std::chrono::milliseconds kPause{10};
    try
    {
        // Up to 100 rounds 10 ms apart, about one second at most. Each round collects finished
        // install jobs, then asks for the cancel again.
        for (int i = 0; mCancelPending && i < kTries; ++i)
        {
            mUpdateManager.ProcessCompletedInstalls();
            mCancelPending = !mUpdateManager.CancelDownload(mProductKey);
            if (mCancelPending)
                std::this_thread::sleep_for(kPause);
        }
    }
    catch (...)
    {
        // Only reported, because an exception must not leave the destructor that calls this.
        std::cerr << "updater: the downloaded installer could not be removed: "
                  << DescribeException(std::current_exception()) << std::endl;
    }
}

void UpdaterWindow::closeButtonPressed()
{
    // Asks JUCE to quit; the quit itself happens after this returns.
    juce::JUCEApplication::quit();
}

void UpdaterWindow::Start()
{
    // The panel is sized first, so setContentNonOwned with resize-to-fit gives the window a 500 by
    // 120 content area.
    mPanel.setBounds(0, 0, PanelWidth, PanelHeight);
    setBackgroundColour(juce::Colour(0xfff7f7f7));
    mRetryCount = 0;

    const std::string& sku = mProductKey.mSku;
    try
    {
        // The product is registered with the SKU also as its name and with version 0.0.
        mUpdateManager.AddProduct(UpdateManager::ProductRecord(mProductKey, sku, "0.0", ""));
    }
    catch (...)
    {
        // A server URL that cannot be parsed is the one error the registration raises.
        FailStart("cannot ask the resources server about product " + sku + ": " +
                  DescribeException(std::current_exception()));
    }
    // FailStart ends the process, so reaching this line means registration succeeded. The window
    // listens for product changes from here on.
    mUpdateManager.AddListener(this);

    try
    {
        const ProductStatus status = mUpdateManager.GetProductInfo(mProductKey).mInstaller.GetStatus();
        // Unknown or Error right after registration means the server has nothing to install.
        if (status == ProductStatus::Unknown || status == ProductStatus::Error)
            FailStart("the resources server gave no update of product " + sku + " (status " +
                      UpdateManager::GetStatusName(status) + ")");
        if (!mUpdateManager.LaunchDownload(mProductKey, UpdateManager::LaunchDownloadFlags::Restart, "", ""))
            FailStart("the download of product " + sku + " could not be started");
        mPanel.SetMessage("Downloading latest version...");
    }
    catch (const std::out_of_range&)
    {
        // An out_of_range from these calls is reported as the product not being registered.
        FailStart("product " + sku + " is not registered");
    }
    catch (...)
    {
        FailStart("the download of product " + sku +
                  " could not be started: " + DescribeException(std::current_exception()));
    }

    // The title bar is drawn by the look and feel, 46 pixels high, instead of by the system.
    setUsingNativeTitleBar(false);
    setTitleBarHeight(46);
    if (juce::Button* closeButton = getCloseButton())
        closeButton->setLookAndFeel(&juce::LookAndFeel::getDefaultLookAndFeel());
    setTitleBarTextCentred(true);
    centreWithSize(PanelWidth, PanelHeight);
    setVisible(true);
    // Not owned: the panel is a member, so the window must not delete it.
    setContentNonOwned(&mPanel, true);
    toFront(true);
    // The window stays above other windows until the user launches the installer by hand.
    setAlwaysOnTop(true);
    // From here timerCallback runs every 50 ms on the message thread.
    startTimer(TickMilliseconds);
}

void UpdaterWindow::Stop()
{
    stopTimer();
    mUpdateManager.RemoveListener(this);
}

void UpdaterWindow::OnEvent(const ProductChangedEvent&)
{
    // The event's details are not read. The current product info is fetched again, and any error
    // ends the run instead of leaving the handler.
    try
    {
        ReactToStatus(mUpdateManager.GetProductInfo(mProductKey));
    }
    catch (const std::out_of_range&)
    {
        ReportMissingProduct();
    }
    catch (...)
    {
        ReportUnexpectedError(DescribeException(std::current_exception()));
    }
}

void UpdaterWindow::timerCallback()
{
    try
    {
        // Moves the manager's work along on this thread. A cancel refused at install complete is
        // retried on each tick until it is accepted.
        mUpdateManager.Update();
        mUpdateManager.ProcessCompletedInstalls();
        if (mCancelPending)
            mCancelPending = !mUpdateManager.CancelDownload(mProductKey);
        PollStatus(mUpdateManager.GetProductInfo(mProductKey));
    }
    catch (const std::out_of_range&)
    {
        ReportMissingProduct();
    }
    catch (...)
    {
        ReportUnexpectedError(DescribeException(std::current_exception()));
    }
    // Checked after the catch blocks, so a failure reported during this tick also quits on this
    // tick.
    if (mFinished)
        closeButtonPressed();
}

void UpdaterWindow::LaunchInstaller()
{
    try
    {
        // While the job is still with the install thread, the update manager refuses both calls.
        mUpdateManager.RefreshProduct(mProductKey);
        // A non-silent install; once it starts, the window stops staying on top.
        if (mUpdateManager.LaunchInstall(mProductKey, false, "", "", ""))
            setAlwaysOnTop(false);
    }
    catch (const std::out_of_range&)
    {
        ReportMissingProduct();
    }
    catch (...)
    {
        ReportUnexpectedError(DescribeException(std::current_exception()));
    }
}

void UpdaterWindow::ReactToStatus(ProductInfo& info)
{
    const ProductStatus status = info.mInstaller.GetStatus();
    kDownloadLog.Log(LogLevel::Info,
                     "ProductChangedEvent caught into UpdaterWindow for product:", mProductKey.mSku,
                     " status:", UpdateManager::GetStatusName(status));

    // Before the silent install starts, an install error is not a failure. It falls through to the
    // switch's default and is only printed.
    if (IsInstallFailure(status, mInstallStarted))
    {
        mPanel.SetProgress(0.0);
        // After the install started, the run is not ended; the user chooses with the buttons.
        if (mInstallStarted)
            ShowInstallFailed();
        else
        {
            mPanel.SetMessage("Update failed.");
            EndWithFailedUpdate();
        }
        return;
    }
    switch (status)
    {
    case ProductStatus::UpdateNeeded:
    case ProductStatus::DownloadInProgress:
        // Any sign of download progress resets the count, so only consecutive pauses count toward
        // the limit.
        mRetryCount = 0;
        mPanel.SetMessage("Downloading latest version...");
        mPanel.SetProgress(GetDownloadFraction(*info.mDownloader));
        break;
    case ProductStatus::DownloadPaused:
    case ProductStatus::DownloadInterrupted:
        // Post-increment: counts 0 to 4 retry, and the sixth pause or interruption in a row, at
        // count 5, ends the update.
        if (mRetryCount++ >= MaxDownloadRetries)
        {
            mPanel.SetProgress(0.0);
            mPanel.SetMessage("Update failed.");
            EndWithFailedUpdate();
        }
        else
        {
            mUpdateManager.LaunchDownload(mProductKey, 0, "", "");
            // Blocks the message thread for 200 ms before the next event or tick is handled.
            std::this_thread::sleep_for(RetryPause);
        }
        break;
    case ProductStatus::InstallerAvailable:
        // mInstallStarted keeps a repeated InstallerAvailable event from launching the install
        // twice. The value -1 shows stripes until the install reports progress.
        if (!mInstallStarted)
        {
            mInstallStarted = true;
            mUpdateManager.LaunchInstall(mProductKey, true, "", "", "");
            mPanel.SetMessage("Install in progress...");
            mPanel.SetProgress(-1.0);
        }
        break;
    case ProductStatus::InstallInProgress:
        mPanel.SetMessage("Install in progress...");
        mPanel.SetProgress(ReadInstallProgress(info));
        break;
    case ProductStatus::InstallComplete:
        // Refused while the job is still lent to the install thread; made again once it is back.
        mCancelPending = !mUpdateManager.CancelDownload(mProductKey);
        mRelaunch = true;
        mInstallComplete = true;
        mFinished = true;
        closeButtonPressed();
        break;
    default:
        std::cout << "Update status not handled: " << static_cast<int>(status);
        break;
    }
}

// Timer-side counterpart of ReactToStatus. It only reports failures and refreshes progress, and
// never retries a download or starts an install. A negative install progress is ignored, so the
// bar keeps its last value instead of turning to stripes.
void UpdaterWindow::PollStatus(ProductInfo& info)
{
    const ProductStatus status = info.mInstaller.GetStatus();
    if (IsInstallFailure(status, mInstallStarted))
    {
        if (mInstallStarted)
            ShowInstallFailed();
        else
            EndWithFailedUpdate();
        return;
    }
    if (status == ProductStatus::DownloadInProgress)
        mPanel.SetProgress(GetDownloadFraction(*info.mDownloader));
    else if (status == ProductStatus::InstallInProgress)
    {
        const double progress = ReadInstallProgress(info);
        if (progress >= 0.0)
            mPanel.SetProgress(progress);
    }
}

void UpdaterWindow::ShowInstallFailed()
{
    mPanel.SetMessage("Install failed.");
    mPanel.ShowButtons(true);
}

void UpdaterWindow::EndWithFailedUpdate()
{
    // Only marks the run as done; the quit comes from timerCallback's check of mFinished.
    mFinished = true;
    mRelaunch = true;
}

void UpdaterWindow::ReportMissingProduct()
{
    std::cout << "Error: Product " << mProductKey.mSku << " not found";
    mPanel.SetMessage("Update failed.");
    EndWithFailedUpdate();
}

void UpdaterWindow::ReportUnexpectedError(const std::string& what)
{
    ReportFailure("update failed: " + what);
    mPanel.SetMessage("Update failed.");
    EndWithFailedUpdate();
}

void UpdaterWindow::FailStart(const std::string& reason)
{
    ReportFailure(reason);
    // Never returns: the process ends with status 1 without running destructors, so the rest of
    // Start is skipped.
    EndProcessNow(1);
}

} // namespace Zandrel::Updater
