/*
 * Tests the thread, string, process-info and socket functions from the platform headers against
 * what the kernel and libc report. Thread ids are compared with the gettid system call. Thread
 * names are set and read back on a separate thread, so the test's own thread keeps its name. Peer
 * ids come from a connected socketpair.
 */
#include "platform/NSProcessInfo.h"
#include "platform/NSThread.h"
#include "platform/SocketStandIns.h"
#include "platform/pthread_threadid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

std::uint64_t KernelThreadId()
{
    return static_cast<std::uint64_t>(syscall(SYS_gettid));
}

TEST(ThreadIdStandInTest, GivesTheKernelIdOfTheCallingThread)
{
    std::uint64_t byNull = 0;
    std::uint64_t bySelf = 0;
    // A null thread means the calling thread, so both calls must give the same kernel id.
    EXPECT_EQ(pthread_threadid_np(nullptr, &byNull), 0);
    EXPECT_EQ(pthread_threadid_np(pthread_self(), &bySelf), 0);
    EXPECT_EQ(byNull, KernelThreadId());
    EXPECT_EQ(bySelf, KernelThreadId());
}

TEST(ThreadIdStandInTest, RefusesOtherThreadsAndANullResult)
{
    const pthread_t main = pthread_self();
    int result = 0;
    std::uint64_t id = 7;
    // Asking from another thread about the main thread fails with ESRCH and leaves the output
    // untouched, so id keeps its 7.
    std::thread([&] { result = pthread_threadid_np(main, &id); }).join();
    EXPECT_EQ(result, ESRCH);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(pthread_threadid_np(nullptr, nullptr), EINVAL);
}

TEST(StringStandInTest, AcceptsOnlyValidUtf8)
{
    const std::string text = "caf\xC3\xA9";
    const std::unique_ptr<NSString> good =
        NSString::initWithBytes(text.data(), text.size(), NSUTF8StringEncoding);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(std::string(good->UTF8String()), text);
    EXPECT_EQ(NSString::initWithBytes("\xED\xA0\x80", 3, NSUTF8StringEncoding), nullptr); // a surrogate
    EXPECT_EQ(NSString::initWithBytes("\xF4\x90\x80\x80", 4, NSUTF8StringEncoding),
              nullptr); // beyond U+10FFFF
    // An encoding other than NSUTF8StringEncoding is refused even when the bytes are valid.
    EXPECT_EQ(NSString::initWithBytes("a", 1, static_cast<NSStringEncoding>(1)), nullptr);
}

TEST(ThreadStandInTest, NameIsPerThreadAndCutTo15Bytes)
{
    std::string seen;
    std::thread(
        [&]
        {
            const std::unique_ptr<NSString> name =
                NSString::initWithBytes("0123456789abcdefgh", 18, NSUTF8StringEncoding);
            NSThread::currentThread()->setName(name.get());
            seen = NSThread::currentThread()->name();
            // A null name clears the thread's name to an empty string.
            NSThread::currentThread()->setName(nullptr);
            EXPECT_EQ(NSThread::currentThread()->name(), "");
        })
        .join();
    EXPECT_EQ(seen, "0123456789abcde");
}

TEST(ProcessInfoStandInTest, HasNoVersionQuery)
{
    NSProcessInfo* info = NSProcessInfo::processInfo();
    // processInfo returns the same object on every call.
    EXPECT_EQ(info, NSProcessInfo::processInfo());
    EXPECT_FALSE(info->respondsToOperatingSystemVersion());
    // With no version query available, the major version reads 0.
    EXPECT_EQ(info->operatingSystemVersion().majorVersion, 0);
}

TEST(SocketStandInTest, PeerIdsComeFromTheOtherEndOfTheSocket)
{
    int ends[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    uid_t uid = 12345;
    gid_t gid = 12345;
    // Both ends belong to this process, so the peer's ids are this process's own effective ids.
    EXPECT_EQ(getpeereid(ends[0], &uid, &gid), 0);
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
    close(ends[0]);
    close(ends[1]);

    errno = 0;
    EXPECT_EQ(getpeereid(-1, &uid, &gid), -1); // no socket at all
    EXPECT_NE(errno, 0);
}

} // namespace
