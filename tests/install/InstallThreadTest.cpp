/*
 * Exercises the singleton install thread through its queue: jobs go in with Push, run one at a
 * time on the thread, and come back through PopFinished in push order. The fixture keeps Installer
 * jobs in a deque because the thread holds raw pointers to them. It destroys the singleton after
 * each test, so every test starts with a fresh thread. Opened jobs block inside a test open
 * handler until Release, which lets a test keep the thread busy while it fills the queues or
 * destroys the thread.
 */
#include "updatemanager/src/install/InstallThread.h"

#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "support/StatusTestSupport.h"
#include "updatemanager/src/install/Installer.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

class InstallThreadTest : public testing::Test
{
protected:
    InstallThreadTest() : mLog(mTemp.GetPath(), {"install debug"}) {}
    // The destructor body runs before members are destroyed, so the thread is gone before mJobs
    // and mLog, whose jobs and lines it may still touch.
    ~InstallThreadTest() override { InstallThread::DestroyInstance(); }

    // A job that runs nothing: it comes back as it went.
    Installer& IdleJob(const std::string& name)
    {
        Installer& job = mJobs.emplace_back();
        job.mFilePath = mTemp.Join(name);
        // The thread does not install from UpToDate, so an idle job passes straight through to the
        // finished queue.
        job.SetStatus(ProductStatus::UpToDate);
        return job;
    }

    // A job that opens its installer for the user (a file of no known type), so that it runs as
    // long as the open handler holds.
    Installer& OpenedJob(const std::string& name)
    {
        Installer& job = mJobs.emplace_back();
        job.mFilePath = mTemp.Join(name);
        WriteFile(job.mFilePath, "installer");
        // InstallInProgress is the state the thread acts on; the other tests show that jobs in any
        // other state come back untouched apart from their error text.
        job.SetStatus(ProductStatus::InstallInProgress);
        return job;
    }

    // Pops finished jobs until count have come back (bounded).
    std::vector<Installer*> PopFinished(std::size_t count)
    {
        std::vector<Installer*> finished;
        WaitFor(
            [&]
            {
                // Drains everything that is ready in one pass; finished keeps what was popped
                // across retries, and PopFinished returns null once nothing is waiting.
                while (Installer* job = InstallThread::GetInstance()->PopFinished())
                    finished.push_back(job);
                return finished.size() >= count;
            });
        return finished;
    }

    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    // std::deque::emplace_back never moves existing elements, so pointers already handed to the
    // thread stay valid as more jobs are added.
    std::deque<Installer> mJobs;
};

TEST_F(InstallThreadTest, Takes128JobsBehindARunningOneRefusesThe129thAndReturnsThemInOrder)
{
    // The handler holds each open until Release, which keeps first running while the loop below
    // fills the queue.
    const OpenHandler handler(fs::path(mTemp.Join("user")), 0, true);
    InstallThread* thread = InstallThread::GetInstance();
    Installer& first = OpenedJob("first.app");
    ASSERT_TRUE(thread->Push(&first));
    // Seeing the open proves the thread has taken first off the in-queue, so all 128 slots are
    // free for the loop.
    ASSERT_TRUE(WaitFor([&] { return handler.Opened().size() == 1; }));

    std::vector<Installer*> pushed{&first};
    for (int index = 0; index < 128; ++index)
    {
        Installer& job = IdleJob("job" + std::to_string(index));
        EXPECT_TRUE(thread->Push(&job)) << index;
        pushed.push_back(&job);
    }
    Installer& refused = IdleJob("refused");
    // With first running and 128 waiting, the in-queue is full, so the push fails and logs exactly
    // one error naming the file.
    EXPECT_FALSE(thread->Push(&refused));
    EXPECT_EQ(mLog.Count("install", LogLevel::Error,
                         "Installer command for " + refused.mFilePath + " failed to be pushed in the queue."),
              1u);
    EXPECT_FALSE(thread->HasFinished());

    handler.Release();
    // Release lets first complete, then the 128 idle jobs pass through, and all 129 come back in
    // the order they were pushed.
    EXPECT_EQ(PopFinished(129), pushed);
    EXPECT_EQ(first.GetStatus(), ProductStatus::InstallComplete);
    // Once everything has been popped, HasFinished is false and PopFinished returns null.
    EXPECT_FALSE(thread->HasFinished());
    EXPECT_EQ(thread->PopFinished(), nullptr);
}

TEST_F(InstallThreadTest, RefusesANullJobWithoutALine)
{
    // A null job is rejected before the queue is touched, so no push-failure line is written.
    EXPECT_FALSE(InstallThread::GetInstance()->Push(nullptr));
    EXPECT_EQ(mLog.Find("failed to be pushed").size(), 0u);
}

TEST_F(InstallThreadTest, ReturnsAJobOfAnotherStateUnchangedButForItsErrorText)
{
    Installer& job = IdleJob("idle");
    // These preset values show what the thread resets on a job it does not run: mErrorText is
    // cleared, while the state and mSize are kept.
    job.mErrorText = "earlier failure";
    job.mSize = 42;
    ASSERT_TRUE(InstallThread::GetInstance()->Push(&job));

    EXPECT_EQ(PopFinished(1), std::vector<Installer*>{&job});
    EXPECT_EQ(job.GetStatus(), ProductStatus::UpToDate);
    EXPECT_EQ(job.mErrorText, "");
    EXPECT_EQ(job.mSize, 42);
    // The start line is written once, when the singleton first comes into use.
    EXPECT_EQ(mLog.Count("install", LogLevel::Info, "Start install thread"), 1u);
}

TEST_F(InstallThreadTest, KeepsAJobThatFindsTheFinishedQueueFullUntilThereIsRoom)
{
    InstallThread* thread = InstallThread::GetInstance();
    std::vector<Installer*> pushed;
    for (int index = 0; index < 128; ++index)
    {
        Installer& job = IdleJob("job" + std::to_string(index));
        ASSERT_TRUE(thread->Push(&job));
        pushed.push_back(&job);
    }
    // The in-queue is full until the thread has moved the first jobs over.
    Installer& extra = IdleJob("extra");
    // The push is retried until the thread has moved a job out of the in-queue. The 128 earlier
    // jobs already fill the finished queue, so extra is held by the thread, which logs once that
    // the queue is full.
    ASSERT_TRUE(WaitFor([&] { return thread->Push(&extra); }));
    pushed.push_back(&extra);
    ASSERT_TRUE(WaitFor([&] { return mLog.Find("Finished install queue is full").size() == 1; }));

    // Popping makes room, so extra follows the 128 earlier jobs in order.
    EXPECT_EQ(PopFinished(129), pushed);
}

TEST_F(InstallThreadTest, AJobStillWaitingForRoomWhenTheThreadStopsIsDroppedWithALineNamingItsProduct)
{
    InstallThread* thread = InstallThread::GetInstance();
    for (int index = 0; index < 128; ++index)
        ASSERT_TRUE(thread->Push(&IdleJob("job" + std::to_string(index))));
    Installer& held = IdleJob("held.pkg");
    held.mKey = ProductKey("ZDL-HELD-1", "soft");
    ASSERT_TRUE(WaitFor([&] { return thread->Push(&held); }));
    ASSERT_TRUE(WaitFor([&] { return mLog.Find("Finished install queue is full").size() == 1; }));
    const std::string dropped = "Finished install job of product ZDL-HELD-1 (" + held.mFilePath + ") dropped";
    // No drop line yet, because the thread is still holding the job.
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Finished install job"), 0u);

    // Stopping while held drops the job, logs one error naming its product key and file, and
    // leaves its state unchanged.
    InstallThread::DestroyInstance();

    EXPECT_EQ(mLog.Count("install", LogLevel::Error, dropped), 1u) << mLog.GetText();
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Finished install job"), 1u);
    EXPECT_EQ(held.GetStatus(), ProductStatus::UpToDate);
}

TEST_F(InstallThreadTest, DestroyingAnIdleThreadEndsItsWaitEarly)
{
    InstallThread::GetInstance();
    // The pause lets the thread reach its idle wait, so destruction has to wake it rather than
    // find it starting up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    InstallThread::DestroyInstance();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(InstallThreadTest, DestroyingTheThreadWaitsForTheJobInProgressAndRunsNoWaitingJob)
{
    const OpenHandler handler(fs::path(mTemp.Join("user")), 0, true);
    Installer& running = OpenedJob("running.app");
    Installer& waiting = OpenedJob("waiting.app");
    ASSERT_TRUE(InstallThread::GetInstance()->Push(&running));
    ASSERT_TRUE(WaitFor([&] { return handler.Opened().size() == 1; }));
    ASSERT_TRUE(InstallThread::GetInstance()->Push(&waiting));

    // DestroyInstance runs on another thread because it blocks until the running job ends.
    std::future<void> destroyed = std::async(std::launch::async, [] { InstallThread::DestroyInstance(); });
    // After 700 ms destruction is still blocked, because the handler is still holding running.
    EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
    handler.Release();
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    EXPECT_EQ(running.GetStatus(), ProductStatus::InstallComplete);
    EXPECT_FALSE(running.IsBusy());
    // Waiting was queued but never started, so its state is unchanged and its file was never
    // opened.
    EXPECT_EQ(waiting.GetStatus(), ProductStatus::InstallInProgress);
    EXPECT_EQ(handler.Opened(), std::vector<std::string>{running.mFilePath});
}

} // namespace
} // namespace Zandrel::UpdateManager
