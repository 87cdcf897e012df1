#include "updatemanager/src/install/InstallThread.h"

#include "basictools/Log.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/install/InstallJobs.h"
#include "updatemanager/src/install/Installer.h"

#include <chrono>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"install"};
constexpr std::chrono::milliseconds kIdleWait{500};
} // namespace

InstallThread::InstallThread()
{
    mStop.store(false);
    mInQueue.Clear();
    mFinishedQueue.Clear();
    mThread = std::thread(&InstallThread::Run, this);
}

InstallThread::~InstallThread()
{
    {
        // Under the mutex, so that the idle wait cannot miss the request between its test and its sleep.
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mStop.exchange(true);
    }
    mWake.notify_all();
    if (mThread.joinable())
        mThread.join();
}

bool InstallThread::Push(Installer* installer)
{
    if (!installer)
        return false;
    if (!mInQueue.Push(installer))
    {
        kLog.Log(LogLevel::Error, "Installer command for ", installer->GetFilePath(),
                 " failed to be pushed in the queue.");
        return false;
    }
    return true;
}

bool InstallThread::HasFinished() const
{
    return !mFinishedQueue.IsEmpty();
}

Installer* InstallThread::PopFinished()
{
    Installer* installer = nullptr;
    return mFinishedQueue.Pop(installer) ? installer : nullptr;
}

bool InstallThread::ReturnHeldJob()
{
    if (mHeld && mFinishedQueue.Push(mHeld))
        mHeld = nullptr;
    return mHeld == nullptr;
}

void InstallThread::Run()
{
    kLog.Log(LogLevel::Info, "Start install thread");
    if (mStop.load())
        return;
    for (;;)
    {
        if (!ReturnHeldJob() || mInQueue.IsEmpty() || mStop.load())
        {
            // One wake-up per idle period; a stop request ends the wait at once.
            std::unique_lock<std::mutex> lock(mWakeMutex);
            if (mWake.wait_for(lock, kIdleWait, [this] { return mStop.load(); }))
                break;
            continue;
        }
        Installer* installer = nullptr;
        if (!mInQueue.Pop(installer) || !installer)
            continue;
        installer->mErrorText.clear();
        if (installer->HasStatus(ProductStatus::UninstallInProgress))
            RunUninstallJob(*installer);
        else if (installer->HasStatus(ProductStatus::InstallInProgress))
            RunInstallJob(*installer);
        if (!mFinishedQueue.Push(installer))
        {
            // Kept, not dropped: handed back once the main thread has made room.
            mHeld = installer;
            kLog.Log(LogLevel::Warning, "Finished install queue is full; keeping job ",
                     installer->GetFilePath(), " until there is room");
        }
    }
    // The main thread pops nothing more: a job still held never comes back to its product.
    if (mHeld)
        kLog.Log(LogLevel::Error, "Finished install job of product ", mHeld->GetKey().mSku, " (",
                 mHeld->GetFilePath(),
                 ") dropped: the finished queue was full when the install thread stopped");
}

} // namespace Zandrel::UpdateManager
