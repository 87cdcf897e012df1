#pragma once

#include "updatemanager/src/IEventListener.h"
#include "updatemanager/src/ProductEvents.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/UpdateManager.h"
#include "updater/UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

namespace Zandrel::Updater
{

// The "Auto Update" window: registers the one product of the command line with its own update
// manager, downloads and installs its update, shows progress and failures, and closes the
// application when the work is over, leaving in its flags whether the product is to be started
// again and whether the install completed. Owned by the application object; everything, the
// update manager's events included, runs on the main thread. Start is called once, right after
// construction.
class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // A second window that is created and never shown; closing it only hides it.
    class SecondaryWindow final : public juce::DocumentWindow
    {
    public:
        SecondaryWindow();
        void closeButtonPressed() override;
    };

    // Nothing is shown yet. An empty server URL means the built-in one; an empty affinity sends no
    // affinity header.
    UpdaterWindow(const std::string& sku, const std::string& serverUrl, const std::string& affinity);
    // Hides the window before the update manager waits for a running install to end.
    ~UpdaterWindow() override;

    // Asks the application to quit once the current message is handled.
    void closeButtonPressed() override;

    // Registers the product, launches a fresh download and shows the window; ends the process with
    // status 1 (and a line on standard error) when the product cannot be updated.
    virtual void Start();
    // Stops the timer and the product events; destruction does the same.
    virtual void Stop();

    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    // The "Launch Installer" button: opens the installer for the user.
    void LaunchInstaller();

    bool IsRelaunchRequested() const { return mRelaunch; }
    bool IsInstallComplete() const { return mInstallComplete; }

private:
    void ReactToStatus(UpdateManager::ProductInfo& info);
    void PollStatus(UpdateManager::ProductInfo& info);
    // Removes the downloaded installer once the install thread has handed the job back.
    void CancelPendingDownload();
    void ShowInstallFailed();
    void EndWithFailedUpdate();
    void ReportMissingProduct();
    void ReportUnexpectedError(const std::string& what);
    [[noreturn]] void FailStart(const std::string& reason);

    UpdaterPanel mPanel;
    SecondaryWindow mLogWindow;
    UpdateManager::UpdateManager mUpdateManager;
    bool mFinished = false;
    UpdateManager::ProductKey mProductKey;
    bool mRelaunch = false;
    bool mInstallComplete = false;
    bool mInstallStarted = false;
    // The cancel that removes the installer after "install complete" was refused because the install
    // thread had not handed the job back yet: it is made again once the job is back.
    bool mCancelPending = false;
    int mRetryCount = 0;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};

} // namespace Zandrel::Updater
