/*
 * Keeps the process-wide runtime, which owns one thread per started connection plus one task
 * thread started on the first Post. Start retains the connection for the life of its thread. When
 * Run returns, Finished clears the worker's pointer and releases the connection, and a later Start
 * joins and removes such finished workers. At exit the static's destructor sets mShuttingDown,
 * aborts connections that are still running, drops queued tasks and joins the threads outside the
 * lock.
 */
#include "platform/xpc_internal.h"

namespace ZandrelXpc
{

Runtime& Runtime::Instance()
{
    static Runtime runtime;
    return runtime;
}

// Threads are moved out under the lock and joined after it is released. A connection thread that
// is finishing calls Finished, which takes the same mutex, so joining while holding it could
// deadlock.
Runtime::~Runtime()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mShuttingDown = true;
        for (auto& worker : mWorkers)
        {
            if (worker->mConnection != nullptr)
            {
                worker->mConnection->Abort();
            }
            threads.push_back(std::move(worker->mThread));
        }
        mWorkers.clear();
        mTasks.clear();
        if (mTaskThread.joinable())
        {
            threads.push_back(std::move(mTaskThread));
        }
    }
    mTaskReady.notify_all();
    for (auto& thread : threads)
    {
        if (thread.get_id() == std::this_thread::get_id())
        {
            // The process is exiting from a handler; this thread cannot join itself.
            thread.detach();
        }
        else
        {
            thread.join();
        }
    }
}

// Finished workers are collected under the lock but joined after it, for the same reason as in the
// destructor.
void Runtime::Start(ConnectionObject* connection)
{
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mShuttingDown)
        {
            return;
        }
        ReapLocked(done);
        xpc_retain(connection);
        auto worker = std::make_unique<Worker>();
        worker->mConnection = connection;
        worker->mThread = std::thread(
            [this, connection]
            {
                connection->Run();
                Finished(connection);
            });
        mWorkers.push_back(std::move(worker));
    }
    for (auto& thread : done)
    {
        thread.join();
    }
}

// This only clears the pointer, because a thread cannot join itself. The thread object stays in
// mWorkers until a later Start or the destructor joins it.
void Runtime::Finished(ConnectionObject* connection)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& worker : mWorkers)
        {
            if (worker->mConnection == connection)
            {
                worker->mConnection = nullptr;
            }
        }
    }
    xpc_release(connection);
}

void Runtime::ReapLocked(std::vector<std::thread>& done)
{
    for (auto it = mWorkers.begin(); it != mWorkers.end();)
    {
        if ((*it)->mConnection == nullptr)
        {
            done.push_back(std::move((*it)->mThread));
            it = mWorkers.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void Runtime::Post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mShuttingDown)
        {
            return;
        }
        if (!mTaskThread.joinable())
        {
            mTaskThread = std::thread([this] { RunTasks(); });
        }
        mTasks.push_back(std::move(task));
    }
    mTaskReady.notify_one();
}

void Runtime::RunTasks()
{
    for (;;)
    {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // Shutdown is checked before the queue, so tasks still queued at exit never run.
            mTaskReady.wait(lock, [this] { return mShuttingDown || !mTasks.empty(); });
            if (mShuttingDown)
            {
                return;
            }
            task = std::move(mTasks.front());
            mTasks.pop_front();
        }
        try
        {
            task();
        }
        catch (...)
        {
            // A handler's exception must not end the process; there is no one to report it to.
        }
    }
}

} // namespace ZandrelXpc
