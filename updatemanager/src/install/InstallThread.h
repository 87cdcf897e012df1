#pragma once

#include "basictools/Singleton.h"
#include "updatemanager/src/install/SpscRing.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace Zandrel::UpdateManager
{
class Installer;

// The one worker that runs install and uninstall jobs (CSingleton<InstallThread>::GetInstance
// creates it and starts its thread). The main thread is the only one that pushes jobs and pops
// finished ones; the install thread runs one job at a time and hands it back in push order. The
// jobs are lent, not owned: each belongs to its ProductInfo, which must outlive the instance
// (destroy it with DestroyInstance before the products go). Destruction asks the thread to stop
// and waits: after the current idle wait (at most 500 ms), or after the job in progress;
// jobs still waiting are not run, and a finished job still waiting for room in the full finished
// queue is dropped with an error line naming its product.
class InstallThread : public CSingleton<InstallThread>
{
public:
    static constexpr std::size_t QueueCapacity = 128;

    InstallThread();
    ~InstallThread() override;

    InstallThread(const InstallThread&) = delete;
    InstallThread& operator=(const InstallThread&) = delete;

    // Main thread only. False for a null job (nothing logged) and for a full queue (an error
    // line); the caller then keeps the job.
    bool Push(Installer* installer);
    // Main thread only.
    bool HasFinished() const;
    // The oldest finished job, or null; main thread only.
    Installer* PopFinished();

private:
    void Run();
    // Hands mHeld back when the finished queue has room; false while it is still full.
    bool ReturnHeldJob();

    std::atomic<bool> mStop{false};
    // Wakes the idle wait when a stop is asked for; pushes do not wake it.
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    SpscRing<Installer*, QueueCapacity> mInQueue;
    SpscRing<Installer*, QueueCapacity> mFinishedQueue;
    // A finished job that did not fit into the full finished queue; install thread only. No new
    // job is taken until it has been handed back.
    Installer* mHeld = nullptr;
    std::thread mThread;
};

} // namespace Zandrel::UpdateManager
