#include "ipc/SocketClient.h"

#include "basictools/ThreadTools.h"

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

constexpr std::size_t MaxPathBytes = 103;
constexpr std::size_t ChunkBytes = 1024;
constexpr auto IdleSleep = std::chrono::milliseconds(10);
constexpr auto StepWait = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

bool HasPassed(Clock::time_point start, std::uint32_t timeoutMs)
{
    return Clock::now() - start >= std::chrono::milliseconds(timeoutMs);
}

bool WouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

IPCErrorCode TakeOutcome(std::future<IPCErrorCode>& pending)
{
    std::future<IPCErrorCode> taken = std::move(pending);
    try
    {
        return taken.get();
    }
    catch (const std::future_error&)
    {
        return IPCErrorCode::RequestPending;
    }
}

// Checks the head of a received frame text and leaves the stream at the start of the payload.
IPCErrorCode CheckHead(std::istream& frame, bool& notification)
{
    std::string line;
    if (!std::getline(frame, line) || line.size() < 7 || line.compare(0, 6, "source") != 0)
    {
        return IPCErrorCode::BadFrame;
    }
    // A key ends at its colon; a frame that runs out before one is bad.
    auto readKey = [&frame](std::string& key) { return std::getline(frame, key, ':') && !frame.eof(); };
    std::string key;
    if (!readKey(key))
    {
        return IPCErrorCode::BadFrame;
    }
    if (key == "reply")
    {
        std::string value;
        if (!std::getline(frame, value) || (value != "0" && value != "1") || !readKey(key))
        {
            return IPCErrorCode::BadFrame;
        }
    }
    if (key == "notif" || key == "message")
    {
        notification = key == "notif";
        return IPCSuccess;
    }
    return IPCErrorCode::BadFrame;
}

} // namespace

bool WaitForDescriptors(bool forReading, int first, int second)
{
    pollfd fds[2]{};
    nfds_t count = 0;
    const short events = forReading ? POLLIN : POLLOUT;
    for (int descriptor : {first, second})
    {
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
    return ready > 0 || (ready < 0 && errno == EINTR);
}

void ReadPayload(std::istream& frame, std::string& text)
{
    text.clear();
    bool started = false;
    std::string line;
    while (std::getline(frame, line))
    {
        if (!started && line.empty())
        {
            continue; // line feeds at the very start are not kept
        }
        if (started)
        {
            text += '\n';
        }
        text += line;
        started = true;
    }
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
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0)
    {
        mWakeRead = ends[0];
        mWakeWrite = ends[1];
    }
    mThread = std::thread([this] { Run(); });
    if (connectNow)
    {
        Connect();
    }
}

SocketClient::~SocketClient()
{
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
    CloseSocket();
    for (int end : {mWakeRead, mWakeWrite})
    {
        if (end >= 0)
        {
            close(end);
        }
    }
}

IPCErrorCode SocketClient::PrepareSend(bool autoConnect)
{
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
    return IPCSuccess;
}

IPCErrorCode SocketClient::WaitReply(std::string& reply)
{
    if (!mPendingResult.valid())
    {
        return IPCErrorCode::NoRequestPending;
    }
    const IPCErrorCode outcome = TakeOutcome(mPendingResult);
    reply = mReply;
    return outcome;
}

std::pair<IPCErrorCode, bool> SocketClient::Connect()
{
    std::lock_guard<std::mutex> lock(mConnectionMutex);
    if (mSocket != -1)
    {
        char byte = 0;
        const ssize_t peeked = recv(mSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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
    return OpenSocket();
}

IPCErrorCode SocketClient::OpenSocket()
{
    CloseSocket();
    const int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0)
    {
        return IPCErrorCode::ConnectionError;
    }
    fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) | O_NONBLOCK);

    const std::string path = SocketPath(mService);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

    // The path lies in a folder every user may write to: only a service run by root or by this
    // user is spoken to.
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (connect(socketFd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid()))
    {
        close(socketFd);
        return IPCErrorCode::ConnectionError;
    }
    ReplaceSocket(socketFd);
    return IPCSuccess;
}

void SocketClient::CloseSocket()
{
    if (mSocket != -1)
    {
        ReplaceSocket(-1);
    }
}

void SocketClient::ReplaceSocket(int socketFd)
{
    // The closing flag and the wake-up byte get the reader thread out of its wait on the old
    // descriptor before it is closed.
    mClosing = true;
    Wake();
    {
        std::lock_guard<std::mutex> lock(mSocketMutex);
        if (mSocket != -1)
        {
            close(mSocket);
        }
        mSocket = socketFd;
    }
    mClosing = false;
}

void SocketClient::Wake()
{
    if (mWakeWrite >= 0)
    {
        const char one = 1;
        [[maybe_unused]] const ssize_t written = write(mWakeWrite, &one, 1);
    }
}

void SocketClient::QueueSend(const std::string& source, const std::string& message, bool wantsReply)
{
    mResultPromise = std::promise<IPCErrorCode>();
    mPendingResult = mResultPromise.get_future();
    mQueuedSource = source;
    mQueuedMessage = message;
    mQueuedWantsReply = wantsReply;
    mQueuedAt = Clock::now();
    mSendQueued = true;
    Wake();
}

void SocketClient::Fulfil(const IPCErrorCode& outcome)
{
    // Moved out first: the caller may queue the next frame as soon as the value is set.
    std::promise<IPCErrorCode> promise = std::move(mResultPromise);
    try
    {
        promise.set_value(outcome);
    }
    catch (const std::future_error&)
    {
    }
}

IPCErrorCode SocketClient::WriteFrame(const std::string& source, const std::string& message, bool reply)
{
    const std::string text = "source:" + source + "\nreply:" + (reply ? "1" : "0") + "\nmessage:" + message;
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame += text;

    const auto start = Clock::now();
    bool waited = false;
    std::size_t sent = 0;
    while (sent < frame.size())
    {
        const ssize_t count =
            send(mSocket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
            if (waited && HasPassed(start, mTimeoutMs))
            {
                CloseSocket();
                return IPCErrorCode::Timeout;
            }
            WaitForDescriptors(false, mSocket, -1);
            waited = true;
            continue;
        }
        CloseSocket();
        return IPCErrorCode::ConnectionError;
    }
    return IPCSuccess;
}

IPCErrorCode SocketClient::ReadFrame(std::stringstream& frame, bool& notification, std::uint32_t& length)
{
    length = 0;
    const auto start = Clock::now();
    // Receives into buffer, waiting in 50 ms steps (at least once) until the time-out. An empty
    // socket before the first byte of a frame is no frame at all.
    auto receive = [&](char* buffer, std::size_t wanted, bool mayBeEmpty, std::size_t& got) -> IPCErrorCode
    {
        bool waited = false;
        for (;;)
        {
            const ssize_t count = recv(mSocket, buffer, wanted, MSG_DONTWAIT);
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
                WaitForDescriptors(true, mSocket, -1);
                waited = true;
                continue;
            }
            CloseSocket(); // closed by the peer, or failed
            return IPCErrorCode::ConnectionError;
        }
    };

    char head[sizeof length];
    std::size_t have = 0;
    while (have < sizeof head)
    {
        std::size_t got = 0;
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
    std::uint32_t frameLength = 0;
    std::memcpy(&frameLength, head, sizeof frameLength);
    length = frameLength;
    if (length == 0)
    {
        return IPCSuccess;
    }

    char chunk[ChunkBytes];
    for (std::size_t remaining = length; remaining > 0;)
    {
        std::size_t got = 0;
        const IPCErrorCode result = receive(chunk, std::min(remaining, ChunkBytes), false, got);
        if (result)
        {
            return result;
        }
        frame.write(chunk, static_cast<std::streamsize>(got));
        remaining -= got;
    }
    return CheckHead(frame, notification);
}

IPCErrorCode SocketClient::AwaitReply()
{
    const auto start = Clock::now();
    for (bool first = true;; first = false)
    {
        std::stringstream frame;
        bool notification = false;
        std::uint32_t length = 0;
        const IPCErrorCode result = ReadFrame(frame, notification, length);
        if (result)
        {
            return result;
        }
        if (length == 0)
        {
            WaitForDescriptors(true, mSocket, -1);
        }
        else if (!notification)
        {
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
    while (mSocket != -1)
    {
        std::stringstream frame;
        bool notification = false;
        std::uint32_t length = 0;
        if (ReadFrame(frame, notification, length) || length == 0)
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
        if (mClosing)
        {
            std::this_thread::sleep_for(IdleSleep);
            continue;
        }
        std::unique_lock<std::mutex> connection(mConnectionMutex);
        if (mSocket == -1)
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
                mReply.clear();
            }
            IPCErrorCode outcome = WriteFrame(mQueuedSource, mQueuedMessage, mQueuedWantsReply);
            if (!outcome && mQueuedWantsReply)
            {
                outcome = AwaitReply();
            }
            Fulfil(outcome);
        }
        ReadWaitingFrames();
        connection.unlock();
        if (mSendQueued)
        {
            continue;
        }
        std::lock_guard<std::mutex> socketLock(mSocketMutex);
        WaitForDescriptors(true, mSocket, mWakeRead);
        char drained[8];
        while (mWakeRead >= 0 && read(mWakeRead, drained, sizeof drained) == sizeof drained)
        {
        }
    }
    if (mSendQueued)
    {
        mSendQueued = false;
        Fulfil(IPCErrorCode::RequestPending);
    }
}

} // namespace Zandrel::IPC
