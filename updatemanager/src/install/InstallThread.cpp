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
constexpr std::chrono::milliseconds kIdleWait{500};
// The idle wait is cut into slices so that a stop request ends it early.
constexpr std::chrono::milliseconds kIdleSlice{10};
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
    mStop.exchange(true);
    if (mThread.joinable())
        mThread.join();
}

bool InstallThread::Push(Installer* installer)
{
    if (!installer)
        return false;
    if (!mInQueue.Push(installer))
    {
        CLog::GetInstance()->Log("install", LogLevel::Error, "Installer command for ",
                                 installer->GetFilePath(), " failed to be pushed in the queue.");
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
    CLog::GetInstance()->Log("install", LogLevel::Info, "Start install thread");
    if (mStop.load())
        return;
    for (;;)
    {
        if (!ReturnHeldJob() || mInQueue.IsEmpty() || mStop.load())
        {
            const auto end = std::chrono::steady_clock::now() + kIdleWait;
            while (!mStop.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(kIdleSlice);
            if (mStop.load())
                return;
            continue;
        }
        Installer* installer = nullptr;
        if (!mInQueue.Pop(installer) || !installer)
            continue;
        installer->mErrorText.clear();
        const int state = installer->GetState();
        if (state == static_cast<int>(ProductStatus::UninstallInProgress))
            RunUninstallJob(*installer);
        else if (state == static_cast<int>(ProductStatus::InstallInProgress))
            RunInstallJob(*installer);
        if (!mFinishedQueue.Push(installer))
        {
            // Kept, not dropped: handed back once the main thread has made room.
            mHeld = installer;
            CLog::GetInstance()->Log("install", LogLevel::Warning,
                                     "Finished install queue is full; keeping job ", installer->GetFilePath(),
                                     " until there is room");
        }
    }
}

} // namespace Zandrel::UpdateManager
