/*
 * Runs all traffic of one local stream-socket connection on a reader thread, which the caller's
 * thread steers through shared fields. A caller queues one frame (source, text, whether a reply is
 * wanted) with QueueSend and blocks on the future of a promise. The reader thread writes the
 * frame, waits for the reply when one is wanted, fulfils the promise, then passes any waiting
 * notification frames to the callback. Between jobs it polls the socket and a wake-up pipe in 50
 * ms steps, and Wake cuts that wait short. mConnectionMutex keeps the socket from being swapped in
 * the middle of a job; mSocketMutex and mClosing keep it from being closed while it is polled.
 */
#include "ipc/SocketClient.h"

#include "basictools/ThreadTools.h"
#include "platform/SocketStandIns.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Zandrel::IPC
{
namespace
{

// Together with the fixed path prefix, a long service name is cut: a path of 108 bytes loses its
// last 5.
constexpr std::size_t MaxPathBytes = 103;
// Largest piece of frame text that one recv asks for.
constexpr std::size_t ChunkBytes = 1024;
// How long the reader thread sleeps while there is no socket, or while one is being swapped.
constexpr auto IdleSleep = std::chrono::milliseconds(10);
// One poll wait; also the least time that a frame queued without a socket waits for one.
constexpr auto StepWait = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

bool HasPassed(Clock::time_point start, std::uint32_t timeoutMs)
{
    // True at once for a time-out of 0, so callers that must wait at least once check their own
    // flag first.
    return Clock::now() - start >= std::chrono::milliseconds(timeoutMs);
}

bool WouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

IPCErrorCode TakeOutcome(std::future<IPCErrorCode>& pending)
{
    // Moving the future out leaves pending invalid, which PrepareSend and WaitReply read as no
    // request in flight. get blocks until the reader thread sets the outcome.
    std::future<IPCErrorCode> taken = std::move(pending);
    try
    {
        return taken.get();
    }
    catch (const std::future_error&)
    {
        // A future_error, such as one from a promise given up without a value, becomes
        // RequestPending.
        return IPCErrorCode::RequestPending;
    }
}

// Close-on-exec and non-blocking, as a descriptor of this client must be.
bool MakeNonBlockingCloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    // Each fcntl runs only if the one before it succeeded, so the result is false at the first
    // failure.
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

} // namespace

bool WaitForDescriptors(bool forReading, int first, int second)
{
    pollfd fds[2]{};
    nfds_t count = 0;
    const short events = forReading ? POLLIN : POLLOUT;
    for (int descriptor : {first, second})
    {
        // Negative descriptors are left out. When neither is left, there is nothing to wait on and
        // the result is false at once.
        if (descriptor >= 0)
        {
            fds[count++] = {descriptor, events, 0};
        }
    }
    if (count == 0)
    {
        return false;
    }
    const int ready = poll(fds, count, static_cast<int>(StepWait.count()));
    // An interrupted poll counts as ready. Every caller loops and tries again, so this only ends
    // the wait early.
    return ready > 0 || (ready < 0 && errno == EINTR);
}

std::string SocketClient::SocketPath(const std::string& service)
{
    std::string path = "/tmp/Zandrel." + service;
    if (path.size() > MaxPathBytes)
    {
        path.resize(MaxPathBytes);
    }
    return path;
}

SocketClient::SocketClient(std::string name, std::string service, NotificationCallback callback,
                           std::uint32_t timeoutMs, bool connectNow)
    : IMessageClient(std::move(name), std::move(service)), mTimeoutMs(timeoutMs),
      mNotificationCallback(std::move(callback))
{
    // The pipe exists before the reader thread, which reads its descriptors.
    int ends[2] = {-1, -1};
    // Without a working pipe, both wake-up ends stay empty. Wake then writes nothing, and queued
    // work is seen only when a wait runs out.
    if (pipe(ends) == 0)
    {
        Platform::FileDescriptor read(ends[0]);
        Platform::FileDescriptor write(ends[1]);
        // Non-blocking, so that Wake never blocks on a full pipe and draining stops once the pipe
        // is empty.
        if (MakeNonBlockingCloseOnExec(read.Get()) && MakeNonBlockingCloseOnExec(write.Get()))
        {
            mWakeRead = std::move(read);
            mWakeWrite = std::move(write);
        }
    }
    // Started only after the fields it reads are set up.
    mThread = std::thread([this] { Run(); });
    if (connectNow)
    {
        Connect();
    }
}

SocketClient::~SocketClient()
{
    // The stop flag and a wake-up byte end the reader thread's loop. Waiting on a pending outcome
    // before join lets a queued frame be finished, or be answered RequestPending.
    mStop = true;
    Wake();
    if (mPendingResult.valid())
    {
        TakeOutcome(mPendingResult);
    }
    if (mThread.joinable())
    {
        mThread.join();
    }
    // Closed only after the reader thread, which uses the socket, has ended.
    CloseSocket();
}

IPCErrorCode SocketClient::PrepareSend(bool autoConnect)
{
    // The future stays valid until WaitReply takes a request's outcome, so no second frame can be
    // queued over it.
    if (mPendingResult.valid())
    {
        return IPCErrorCode::RequestPending;
    }
    return autoConnect ? Connect().first : IPCSuccess;
}

IPCErrorCode SocketClient::Send(const std::string& message, bool autoConnect)
{
    const IPCErrorCode ready = PrepareSend(autoConnect);
    if (ready)
    {
        return ready;
    }
    QueueSend(mName, message, false);
    // Blocks until the reader thread has written the frame or given it up. Taking the outcome here
    // leaves no request pending.
    return TakeOutcome(mPendingResult);
}

IPCErrorCode SocketClient::SendRequest(const std::string& message, bool autoConnect)
{
    const IPCErrorCode ready = PrepareSend(autoConnect);
    if (ready)
    {
        return ready;
    }
    QueueSend(mName, message, true);
    // The future stays valid for WaitReply; the reader thread starts waiting for the reply right
    // after the write.
    return IPCSuccess;
}

IPCErrorCode SocketClient::WaitReply(std::string& reply)
{
    if (!mPendingResult.valid())
    {
        return IPCErrorCode::NoRequestPending;
    }
    // Blocks until the reader thread has read the reply or failed. get is ordered after set_value,
    // and mReply is written before the value is set, so the copy below sees the finished text.
    const IPCErrorCode outcome = TakeOutcome(mPendingResult);
    reply = mReply;
    return outcome;
}

std::pair<IPCErrorCode, bool> SocketClient::Connect()
{
    // Waits while the reader thread is writing a frame or awaiting a reply, because it holds this
    // mutex through each job.
    std::lock_guard<std::mutex> lock(mConnectionMutex);
    if (mSocket)
    {
        char byte = 0;
        // A one-byte peek tells a live socket (data waiting, or none yet) from one that the peer
        // has closed (0) or that failed. Only a live socket is kept. The peeked byte stays in the
        // socket for the reader thread.
        const ssize_t peeked = recv(mSocket.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0 || (peeked < 0 && WouldBlock()))
        {
            return {IPCSuccess, false};
        }
    }
    return {OpenSocket(), true};
}

IPCErrorCode SocketClient::Reconnect()
{
    std::lock_guard<std::mutex> lock(mConnectionMutex);
    // Opens a new socket even when a live one exists.
    return OpenSocket();
}

IPCErrorCode SocketClient::OpenSocket()
{
    // The old socket is closed first, so a failure below leaves no socket open, and the next
    // Connect tries again.
    CloseSocket();
    Platform::FileDescriptor opened(socket(AF_UNIX, SOCK_STREAM, 0));
    if (!opened || !MakeNonBlockingCloseOnExec(opened.Get()) || Platform::SetNoSigPipe(opened.Get()) != 0)
    {
        return IPCErrorCode::ConnectionError;
    }

    const std::string path = SocketPath(mService);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most 103 bytes are copied into the zeroed address. The length passed counts the path
    // without a terminating zero.
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

    // The path lies in a folder every user may write to: only a service run by root or by this
    // user is spoken to.
    uid_t peerUid = 0;
    gid_t peerGid = 0;
    if (connect(opened.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        getpeereid(opened.Get(), &peerUid, &peerGid) != 0 || (peerUid != 0 && peerUid != geteuid()))
    {
        return IPCErrorCode::ConnectionError;
    }
    // Swapped in through ReplaceSocket, so that the reader thread is woken off any old descriptor
    // first.
    ReplaceSocket(std::move(opened));
    return IPCSuccess;
}

void SocketClient::CloseSocket()
{
    if (mSocket)
    {
        ReplaceSocket(Platform::FileDescriptor());
    }
}

void SocketClient::ReplaceSocket(Platform::FileDescriptor socketFd)
{
    // The closing flag and the wake-up byte get the reader thread out of its wait on the old
    // descriptor before it is closed.
    mClosing = true;
    Wake();
    {
        // The reader thread holds this mutex while it polls, so the swap waits until that poll has
        // ended. mClosing keeps the thread from polling again before the new descriptor is in
        // place.
        std::lock_guard<std::mutex> lock(mSocketMutex);
        mSocket = std::move(socketFd);
    }
    mClosing = false;
}

void SocketClient::Wake()
{
    if (mWakeWrite)
    {
        const char one = 1;
        // The result is ignored: a full pipe already holds bytes that will wake the reader thread.
        [[maybe_unused]] const ssize_t written = write(mWakeWrite.Get(), &one, 1);
    }
}

void SocketClient::QueueSend(const std::string& source, const std::string& message, bool wantsReply)
{
    // A fresh promise is needed for each frame, because Fulfil moved the last one out.
    mResultPromise = std::promise<IPCErrorCode>();
    mPendingResult = mResultPromise.get_future();
    mQueuedSource = source;
    mQueuedMessage = message;
    mQueuedWantsReply = wantsReply;
    mQueuedAt = Clock::now();
    // The frame's fields and time stamp are written before this atomic flag is raised. The reader
    // thread reads the flag first, so it sees them complete.
    mSendQueued = true;
    Wake();
}

void SocketClient::Fulfil(const IPCErrorCode& outcome)
{
    // Moved out first: the caller may queue the next frame as soon as the value is set.
    std::promise<IPCErrorCode> promise = std::move(mResultPromise);
    try
    {
        // Setting a value on a promise that has no shared state throws future_error. That error is
        // ignored, because no future waits on such a promise.
        promise.set_value(outcome);
    }
    catch (const std::future_error&)
    {
    }
}

IPCErrorCode SocketClient::WriteFrame(const std::string& source, const std::string& message, bool reply)
{
    // The whole frame is encoded first, then sent in pieces with non-blocking sends.
    const std::string frame = SocketFrame::Encode(SocketFrame::MessageText(source, message, reply));
    const auto start = Clock::now();
    bool waited = false;
    std::size_t sent = 0;
    while (sent < frame.size())
    {
        const ssize_t count = send(mSocket.Get(), frame.data() + sent, frame.size() - sent,
                                   Platform::NoSigPipeSendFlags | MSG_DONTWAIT);
        if (count > 0)
        {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count < 0 && WouldBlock())
        {
            // The first wait is always allowed. After it, the time-out, counted from the first
            // try, ends the write and closes the socket, so no half-written frame is followed by
            // another.
            if (waited && HasPassed(start, mTimeoutMs))
            {
                CloseSocket();
                return IPCErrorCode::Timeout;
            }
            WaitForDescriptors(false, mSocket.Get(), -1);
            waited = true;
            continue;
        }
        // Any other failure, or a send of 0 bytes, closes the socket.
        CloseSocket();
        return IPCErrorCode::ConnectionError;
    }
    return IPCSuccess;
}

IPCErrorCode SocketClient::ReadFrame(std::stringstream& frame, bool& notification, std::uint32_t& length,
                                     Clock::time_point start)
{
    length = 0;
    // Each step (the length, then the text) may wait once in any case, so that a time-out of 0
    // still allows one 50 ms wait; further waits only until the time-out, counted from start
    // and not afresh for each piece that arrives.
    bool waited = false;
    // Receives into buffer. An empty socket before the first byte of a frame is no frame at all.
    auto receive = [&](char* buffer, std::size_t wanted, bool mayBeEmpty, std::size_t& got) -> IPCErrorCode
    {
        for (;;)
        {
            const ssize_t count = recv(mSocket.Get(), buffer, wanted, MSG_DONTWAIT);
            if (count > 0)
            {
                got = static_cast<std::size_t>(count);
                return IPCSuccess;
            }
            if (count < 0 && errno == EINTR)
            {
                continue;
            }
            if (count < 0 && WouldBlock())
            {
                // An empty socket means no frame only at the very first byte of a frame. Once part
                // of a frame has arrived, the rest is waited for.
                if (mayBeEmpty)
                {
                    got = 0;
                    return IPCSuccess;
                }
                if (waited && HasPassed(start, mTimeoutMs))
                {
                    CloseSocket();
                    return IPCErrorCode::Timeout;
                }
                WaitForDescriptors(true, mSocket.Get(), -1);
                waited = true;
                continue;
            }
            CloseSocket(); // closed by the peer, or failed
            return IPCErrorCode::ConnectionError;
        }
    };

    char head[SocketFrame::LengthBytes];
    std::size_t have = 0;
    while (have < sizeof head)
    {
        std::size_t got = 0;
        // For example, if part of the head has come and the socket then runs dry, the rest is
        // waited for under the time-out instead of being read as no frame.
        const IPCErrorCode result = receive(head + have, sizeof head - have, have == 0, got);
        if (result)
        {
            return result;
        }
        if (got == 0)
        {
            return IPCSuccess; // nothing waiting: no frame
        }
        have += got;
    }
    length = SocketFrame::DecodeLength(head);
    // A zero length returns just like no frame at all; the callers then wait or stop.
    if (length == 0)
    {
        return IPCSuccess;
    }
    if (length > SocketFrame::MaxTextLength)
    {
        // Its text is not read in, and the stream cannot be followed past it.
        CloseSocket();
        return IPCErrorCode::BadFrame;
    }

    // Resetting the flag gives the text step its own first wait.
    waited = false;
    char chunk[ChunkBytes];
    for (std::size_t remaining = length; remaining > 0;)
    {
        std::size_t got = 0;
        // For a text of 2500 bytes, the reads ask for at most 1024, 1024 and 452 bytes, or less
        // when less has arrived.
        const IPCErrorCode result = receive(chunk, std::min(remaining, ChunkBytes), false, got);
        if (result)
        {
            return result;
        }
        frame.write(chunk, static_cast<std::streamsize>(got));
        remaining -= got;
    }
    // The head check leaves the stream just after the key's colon, which is where ReadPayload
    // starts.
    return SocketFrame::CheckHead(frame, notification);
}

IPCErrorCode SocketClient::AwaitReply()
{
    // One start for the whole wait: notifications and empty polls along the way do not renew the
    // time-out.
    const auto start = Clock::now();
    for (bool first = true;; first = false)
    {
        std::stringstream frame;
        bool notification = false;
        std::uint32_t length = 0;
        const IPCErrorCode result = ReadFrame(frame, notification, length, start);
        if (result)
        {
            return result;
        }
        if (length == 0)
        {
            // No frame yet, so wait up to 50 ms for the socket before reading again.
            WaitForDescriptors(true, mSocket.Get(), -1);
        }
        else if (!notification)
        {
            // The first frame that is not a notification is taken as the reply.
            ReadPayload(frame, mReply);
            return IPCSuccess;
        }
        else if (mNotificationCallback)
        {
            std::string payload;
            ReadPayload(frame, payload);
            mNotificationCallback(payload);
        }
        // At least one read is made, even with a time-out of 0.
        if (!first && HasPassed(start, mTimeoutMs))
        {
            mReply.clear();
            return IPCErrorCode::Timeout;
        }
    }
}

void SocketClient::ReadWaitingFrames()
{
    while (mSocket)
    {
        std::stringstream frame;
        bool notification = false;
        std::uint32_t length = 0;
        // Each frame read here gets its own time-out counted from now. Reading stops at the first
        // failure or when no frame is waiting. A frame that is not a notification has no request
        // waiting for it, so it is read and dropped.
        if (ReadFrame(frame, notification, length, Clock::now()) || length == 0)
        {
            return;
        }
        if (notification && mNotificationCallback)
        {
            std::string payload;
            ReadPayload(frame, payload);
            mNotificationCallback(payload);
        }
    }
}

void SocketClient::Run()
{
    SetCurrentThreadName("SocketClient");
    while (!mStop)
    {
        // ReplaceSocket is swapping the socket, so stay off the socket until it is done.
        if (mClosing)
        {
            std::this_thread::sleep_for(IdleSleep);
            continue;
        }
        // Held for the whole job, so Connect and Reconnect cannot swap the socket in the middle of
        // a frame.
        std::unique_lock<std::mutex> connection(mConnectionMutex);
        if (!mSocket)
        {
            // A frame queued while no socket is open waits for one only as long as a send may.
            if (mSendQueued && HasPassed(mQueuedAt, std::max<std::uint32_t>(mTimeoutMs, StepWait.count())))
            {
                mSendQueued = false;
                Fulfil(IPCErrorCode::ConnectionError);
            }
            connection.unlock();
            std::this_thread::sleep_for(IdleSleep);
            continue;
        }
        if (mSendQueued)
        {
            mSendQueued = false;
            if (mQueuedWantsReply)
            {
                // Cleared before the write, so a request that fails here leaves no older reply in
                // mReply.
                mReply.clear();
            }
            IPCErrorCode outcome = WriteFrame(mQueuedSource, mQueuedMessage, mQueuedWantsReply);
            if (!outcome && mQueuedWantsReply)
            {
                // The reply wait runs on this thread right after the write, whether or not the
                // caller has called WaitReply yet.
                outcome = AwaitReply();
            }
            // Set only after mReply is written, so WaitReply reads the finished text.
            Fulfil(outcome);
        }
        // Notifications that arrived in the meantime are passed on before the next wait.
        ReadWaitingFrames();
        connection.unlock();
        // A frame queued while the lock was held skips the wait.
        if (mSendQueued)
        {
            continue;
        }
        // Held through the poll, so ReplaceSocket cannot close this descriptor while it is being
        // polled.
        std::lock_guard<std::mutex> socketLock(mSocketMutex);
        WaitForDescriptors(true, mSocket.Get(), mWakeRead.Get());
        char drained[8];
        // Empties the wake-up pipe 8 bytes at a time until a short read, so old wake-ups do not
        // end later waits at once.
        while (mWakeRead && read(mWakeRead.Get(), drained, sizeof drained) == sizeof drained)
        {
        }
    }
    // A frame that was queued but not written when the loop stops is answered RequestPending, so
    // the destructor's wait for it ends.
    if (mSendQueued)
    {
        mSendQueued = false;
        Fulfil(IPCErrorCode::RequestPending);
    }
}

} // namespace Zandrel::IPC
