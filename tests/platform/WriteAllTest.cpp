#include "platform/WriteAll.h"
#include "platform/FileDescriptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace Zandrel::Platform
{
namespace
{
std::atomic<int> gSignalsCaught{0};

void CountSignal(int)
{
    ++gSignalsCaught;
}

// Bytes that show where a lost or repeated stretch would be.
std::string NumberedBytes(std::size_t size)
{
    std::string bytes;
    bytes.reserve(size + 16);
    for (std::size_t line = 0; bytes.size() < size; ++line)
        bytes += std::to_string(line) + '\n';
    bytes.resize(size);
    return bytes;
}

// A pipe; both ends closed when it goes.
struct Pipe
{
    Pipe()
    {
        int ends[2] = {-1, -1};
        if (pipe(ends) == 0)
        {
            mRead.Reset(ends[0]);
            mWrite.Reset(ends[1]);
        }
    }
    FileDescriptor mRead;
    FileDescriptor mWrite;
};

// SIGUSR1 interrupts a blocked write (no SA_RESTART), and a closed pipe fails a write with EPIPE
// instead of ending the process; both restored when it goes.
class InterruptingSignals
{
public:
    InterruptingSignals()
    {
        struct sigaction count = {};
        count.sa_handler = CountSignal;
        sigemptyset(&count.sa_mask);
        sigaction(SIGUSR1, &count, &mOldUser);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &mOldPipe);
    }
    ~InterruptingSignals()
    {
        sigaction(SIGUSR1, &mOldUser, nullptr);
        sigaction(SIGPIPE, &mOldPipe, nullptr);
    }

private:
    struct sigaction mOldUser = {};
    struct sigaction mOldPipe = {};
};

TEST(WriteAllTest, WritesEveryByteInOrderThroughShortAndInterruptedWrites)
{
    const InterruptingSignals signals;
    Pipe channel;
    ASSERT_TRUE(channel.mRead && channel.mWrite);
    // Far more than the pipe holds: the write blocks, and each signal cuts it short (some bytes
    // taken) or interrupts it (none taken).
    const std::string bytes = NumberedBytes(8 << 20);
    std::atomic<bool> answer{false};
    std::thread writer(
        [&]
        {
            answer = WriteAll(channel.mWrite.Get(), bytes.data(), bytes.size());
            channel.mWrite.Reset();
        });
    gSignalsCaught = 0;

    std::string received;
    char block[4096];
    for (;;)
    {
        pollfd readable{channel.mRead.Get(), POLLIN, 0};
        if (poll(&readable, 1, 10000) != 1)
        {
            ADD_FAILURE() << "nothing came for 10 s after " << received.size() << " bytes";
            break;
        }
        const ssize_t count = read(channel.mRead.Get(), block, sizeof block);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        received.append(block, static_cast<std::size_t>(count));
        // A writer that never stops (it lost track of what is left) is ended by the closed pipe.
        if (received.size() > bytes.size())
            break;
        pthread_kill(writer.native_handle(), SIGUSR1);
    }
    channel.mRead.Reset();
    writer.join();

    EXPECT_TRUE(answer);
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes) << "the bytes came out of order";
    EXPECT_GT(gSignalsCaught.load(), 100);
}

TEST(WriteAllTest, AFailedWriteAnswersFalseWithItsErrnoAndKeepsWhatWentBefore)
{
    Pipe channel;
    ASSERT_TRUE(channel.mRead && channel.mWrite);
    ASSERT_EQ(fcntl(channel.mWrite.Get(), F_SETFL, O_NONBLOCK), 0);
    const std::string bytes = NumberedBytes(1 << 20);

    // The first write fills the pipe (a short write), the next finds it full.
    errno = 0;
    EXPECT_FALSE(WriteAll(channel.mWrite.Get(), bytes.data(), bytes.size()));
    EXPECT_EQ(errno, EAGAIN);

    channel.mWrite.Reset();
    std::string received;
    char block[4096];
    ssize_t count = 0;
    while ((count = read(channel.mRead.Get(), block, sizeof block)) > 0)
        received.append(block, static_cast<std::size_t>(count));
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(received == bytes.substr(0, received.size()));
}
} // namespace
} // namespace Zandrel::Platform
