/*
 * Serves helper commands on a local socket. One thread polls a wake pipe, the listener and each
 * idle connection. It reads bytes into each connection's frame reader and passes whole messages to
 * HelperService. While a connection's command runs on its worker thread, the poll loop leaves that
 * connection alone until it sees mWorkerDone. FinishCommand then joins the worker and serves the
 * frames queued behind the command. Wake writes a byte to the pipe so that a blocked poll returns,
 * both for Stop and when a worker ends. Stop joins the loop, then each worker, and finally removes
 * the socket path.
 */
#include "tools/install_helper/FrameServer.h"

#include "platform/SocketStandIns.h"
#include "tools/install_helper/HelperService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace Zandrel::InstallHelper
{
namespace
{
// The source name that WriteReply puts into every reply frame.
const char* const kSource = "InstallHelper";
// How long the listener rests when the process has no descriptor left for a new connection.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Sends every byte on the socket, waiting a bounded time while it is full; MSG_NOSIGNAL turns a
// closed peer into a failure instead of SIGPIPE.
bool SendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // If no room appears within one second, the send fails, so a peer that stops reading
            // cannot hold the writing thread forever.
            pollfd writable{fd, POLLOUT, 0};
            if (poll(&writable, 1, 1000) != 1)
                return false;
            continue;
        }
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool WriteReply(int fd, const std::string& reply)
{
    return SendAll(fd, IPC::SocketFrame::Encode(IPC::SocketFrame::ReplyText(kSource, reply)));
}

// Rounds up so that poll never wakes just before the deadline and spins; a time already past gives
// 0. Example: 2.3 ms left gives 3.
int MillisecondsUntil(std::chrono::steady_clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}
} // namespace

FrameServer::FrameServer(std::string path, HelperService& service) : mPath(std::move(path)), mService(service)
{
}

FrameServer::~FrameServer()
{
    Stop();
}

bool FrameServer::Start()
{
    sockaddr_un address{};
    // The address was zeroed, so a path shorter than sun_path keeps a trailing zero; a path that
    // fills sun_path is refused.
    if (mPath.empty() || mPath.size() >= sizeof address.sun_path)
        return false;
    struct stat existing
    {
    };
    // Only a leftover socket is removed before binding; any other kind of file at the path makes
    // Start fail and is left as it is.
    if (lstat(mPath.c_str(), &existing) == 0)
    {
        if (!S_ISSOCK(existing.st_mode) || unlink(mPath.c_str()) != 0)
            return false;
    }
    Platform::FileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, mPath.c_str(), mPath.size());
    // Created connectable by everyone without a later chmod on a path others could swap.
    const mode_t savedMask = umask(0111);
    const bool bound = bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(savedMask);
    // Both ends of the wake pipe are nonblocking: Wake never blocks on a full pipe, and draining
    // stops once the pipe is empty.
    int pipeEnds[2];
    // A short queue: connections waiting to be accepted are not yet checked.
    if (!bound || listen(listener.Get(), 16) != 0 || pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // The descriptors move into members only after every step has succeeded; an earlier return
    // closes them through their local owners.
    mListener = std::move(listener);
    mWakeRead.Reset(pipeEnds[0]);
    mWakeWrite.Reset(pipeEnds[1]);
    mStop = false;
    mThread = std::thread(&FrameServer::Run, this);
    return true;
}

void FrameServer::Stop()
{
    // Returns at once when Start never ran or Stop already ran, so the destructor's call is
    // harmless.
    if (!mThread.joinable())
        return;
    // The flag is set before the wake, so the loop sees it as soon as poll returns.
    mStop = true;
    Wake();
    mThread.join();
    // Workers still running are joined only after the loop has ended, so each finishes its Handle
    // call and its reply before its connection is freed.
    for (auto& [fd, connection] : mConnections)
    {
        if (connection->mWorker.joinable())
            connection->mWorker.join();
    }
    mConnections.clear();
    mListener.Reset();
    mWakeRead.Reset();
    mWakeWrite.Reset();
    unlink(mPath.c_str());
}

void FrameServer::Wake()
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(mWakeWrite.Get(), &byte, 1);
}

void FrameServer::Run()
{
    while (!mStop)
    {
        // While accepting is paused, the listener is left out of the poll and the timeout ends the
        // pause; otherwise poll may wait without limit.
        const bool listening = Clock::now() >= mAcceptPausedUntil;
        int timeout = listening ? -1 : MillisecondsUntil(mAcceptPausedUntil);
        // Index 0 is always the wake pipe, index 1 is the listener while listening, and
        // connections start at firstConnection.
        std::vector<pollfd> watched{{mWakeRead.Get(), POLLIN, 0}};
        if (listening)
            watched.push_back({mListener.Get(), POLLIN, 0});
        const std::size_t firstConnection = watched.size();
        for (const auto& [fd, connection] : mConnections)
        {
            // A connection whose worker is running is not polled, so its waiting bytes stay in the
            // socket until FinishCommand.
            if (connection->mWorker.joinable())
                continue;
            watched.push_back({fd, POLLIN, 0});
            if (connection->mReader.IsInFrame())
            {
                // The timeout shrinks to the nearest frame deadline. Example: a frame begun 3.2 s
                // ago under the 5 s limit gives 1800 ms.
                const int left = MillisecondsUntil(connection->mFrameStarted + FrameTimeLimit);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        }
        // Any poll failure other than a signal ends the loop.
        if (poll(watched.data(), watched.size(), timeout) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[0].revents & POLLIN)
        {
            char drained[64];
            while (read(mWakeRead.Get(), drained, sizeof drained) > 0)
            {
            }
        }
        if (listening && (watched[1].revents & POLLIN))
            Accept();
        // Any event on a connection, hang-up included, leads to a read; the read finds the end and
        // the connection is erased, which closes it.
        for (std::size_t i = firstConnection; i < watched.size(); ++i)
        {
            if (!watched[i].revents)
                continue;
            auto found = mConnections.find(watched[i].fd);
            if (found != mConnections.end() && !ReadFrom(*found->second))
                mConnections.erase(found);
        }
        const auto now = Clock::now();
        // The second pass collects finished workers and drops frames that outran FrameTimeLimit;
        // erase returns the next iterator, so the walk continues.
        for (auto it = mConnections.begin(); it != mConnections.end();)
        {
            Connection& connection = *it->second;
            bool keep = true;
            if (connection.mWorker.joinable())
                keep = !connection.mWorkerDone || FinishCommand(connection);
            else if (connection.mReader.IsInFrame() && now - connection.mFrameStarted >= FrameTimeLimit)
                keep = false; // too slow to send its frame
            it = keep ? std::next(it) : mConnections.erase(it);
        }
    }
}

void FrameServer::Accept()
{
    for (;;)
    {
        // Accepts until the nonblocking listener has nothing queued or an error occurs.
        Platform::FileDescriptor fd(accept4(mListener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // The pending connection stays queued and the listener readable: looking again at
            // once would spin until a descriptor is free.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                mAcceptPausedUntil = Clock::now() + kAcceptPause;
            return;
        }
        uid_t uid = 0;
        gid_t gid = 0;
        // The peer's user id comes from the socket credentials and is checked before any byte is
        // read.
        if (getpeereid(fd.Get(), &uid, &gid) != 0 || !mService.AcceptsPeer(uid))
            continue; // refused: closed at once, nothing read
        // The descriptor number, taken before the move empties fd, becomes the map key.
        const int key = fd.Get();
        mConnections.emplace(key, std::make_unique<Connection>(std::move(fd)));
    }
}

bool FrameServer::ReadFrom(Connection& connection)
{
    char buffer[4096];
    for (;;)
    {
        // Reads until the socket would block, so one readiness report takes in every byte sent so
        // far.
        const ssize_t count = recv(connection.mFd.Get(), buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (count <= 0)
            return false;
        // The frame's clock starts at its first byte, not when the connection opened.
        if (!connection.mReader.IsInFrame())
            connection.mFrameStarted = Clock::now();
        connection.mReader.Append(buffer, static_cast<std::size_t>(count));
        // The rest of an oversized frame is not read in; the frames before it are still served.
        if (connection.mReader.IsTooLong())
            break;
    }
    return ProcessFrames(connection);
}

bool FrameServer::ProcessFrames(Connection& connection)
{
    // Frames stop being served once a command has gone to a worker, so replies keep the order of
    // the commands.
    while (!connection.mWorker.joinable())
    {
        std::string text;
        switch (connection.mReader.Next(text))
        {
        // An oversized frame closes the connection.
        case IPC::SocketFrameReader::Result::TooLong:
            return false;
        case IPC::SocketFrameReader::Result::NeedMore:
            return true;
        case IPC::SocketFrameReader::Result::Frame:
            break;
        }
        connection.mFrameStarted = Clock::now(); // for the next frame's first bytes, if any came
        bool wantsReply = true;
        std::string message;
        // A frame that cannot be parsed gets an error reply only when it asked for one; the next
        // frame is then served.
        if (!IPC::SocketFrame::ParseMessage(text, wantsReply, message))
        {
            if (wantsReply && !WriteReply(connection.mFd.Get(), "error: bad frame"))
                return false;
            continue;
        }
        // Only GETVERSION is answered on the loop thread. For any other command the remaining
        // frames wait in the reader.
        if (!HelperService::AnswersAtOnce(message))
        {
            RunCommand(connection, std::move(message), wantsReply);
            return true;
        }
        const std::string reply = mService.Handle(message);
        if (wantsReply && !WriteReply(connection.mFd.Get(), reply))
            return false;
    }
    return true;
}

void FrameServer::RunCommand(Connection& connection, std::string message, bool wantsReply)
{
    connection.mWorkerDone = false;
    connection.mWorkerFailed = false;
    // The lambda holds the connection by reference. The loop keeps a connection in the map while
    // its worker is joinable, and Stop joins each worker before clearing the map.
    connection.mWorker = std::thread(
        [this, &connection, message = std::move(message), wantsReply]
        {
            const std::string reply = mService.Handle(message);
            // mWorkerFailed is written before the atomic mWorkerDone is set, so the loop thread
            // that sees the worker as done also sees its result.
            connection.mWorkerFailed = wantsReply && !WriteReply(connection.mFd.Get(), reply);
            connection.mWorkerDone = true;
            // Makes poll return so that the finished worker is collected without waiting for other
            // traffic.
            Wake();
        });
}

bool FrameServer::FinishCommand(Connection& connection)
{
    // The worker has already set mWorkerDone, so this join only waits for the thread to exit.
    connection.mWorker.join();
    if (connection.mWorkerFailed)
        return false;
    connection.mFrameStarted = Clock::now(); // frames queued behind the command start their time now
    return ProcessFrames(connection);
}
} // namespace Zandrel::InstallHelper
