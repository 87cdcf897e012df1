#include "tools/install_helper/FrameServer.h"

#include "tools/install_helper/HelperService.h"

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
const char* const kSourceLine = "source:InstallHelper\n";

bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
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

// Splits "source:...\n[reply:0|1\n]message:payload"; false for any other form.
bool ParseFrame(const std::string& text, bool& wantsReply, std::string& message)
{
    const std::size_t firstEnd = text.find('\n');
    if (firstEnd == std::string::npos || text.compare(0, 7, "source:") != 0)
        return false;
    std::size_t at = firstEnd + 1;
    wantsReply = true;
    if (text.compare(at, 6, "reply:") == 0)
    {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;
        const std::string value = text.substr(at + 6, end - at - 6);
        if (value != "0" && value != "1")
            return false;
        wantsReply = value == "1";
        at = end + 1;
    }
    if (text.compare(at, 8, "message:") != 0)
        return false;
    message = text.substr(at + 8);
    return true;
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
    if (mPath.empty() || mPath.size() >= sizeof address.sun_path)
        return false;
    struct stat existing
    {
    };
    if (lstat(mPath.c_str(), &existing) == 0)
    {
        if (!S_ISSOCK(existing.st_mode) || unlink(mPath.c_str()) != 0)
            return false;
    }
    mListener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (mListener < 0)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, mPath.c_str(), mPath.size());
    // Created connectable by everyone without a later chmod on a path others could swap.
    const mode_t savedMask = umask(0111);
    const bool bound = bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(savedMask);
    int pipeEnds[2];
    if (!bound || listen(mListener, 16) != 0 || pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        close(mListener);
        mListener = -1;
        return false;
    }
    mWakeRead = pipeEnds[0];
    mWakeWrite = pipeEnds[1];
    mStop = false;
    mThread = std::thread(&FrameServer::Run, this);
    return true;
}

void FrameServer::Stop()
{
    if (!mThread.joinable())
        return;
    mStop = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(mWakeWrite, &byte, 1);
    mThread.join();
    for (auto& [fd, connection] : mConnections)
        close(fd);
    mConnections.clear();
    close(mListener);
    close(mWakeRead);
    close(mWakeWrite);
    mListener = mWakeRead = mWakeWrite = -1;
    unlink(mPath.c_str());
}

void FrameServer::Run()
{
    while (!mStop)
    {
        std::vector<pollfd> watched{{mWakeRead, POLLIN, 0}, {mListener, POLLIN, 0}};
        for (const auto& [fd, connection] : mConnections)
            watched.push_back({fd, POLLIN, 0});
        if (poll(watched.data(), watched.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[1].revents & POLLIN)
            Accept();
        for (std::size_t i = 2; i < watched.size(); ++i)
        {
            if (!watched[i].revents)
                continue;
            const int fd = watched[i].fd;
            auto found = mConnections.find(fd);
            if (found != mConnections.end() && !ReadFrom(fd, found->second))
            {
                close(fd);
                mConnections.erase(found);
            }
        }
    }
}

void FrameServer::Accept()
{
    for (;;)
    {
        const int fd = accept4(mListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred peer{};
        socklen_t length = sizeof peer;
        Connection connection;
        connection.mAccepted =
            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && mService.AcceptsPeer(peer.uid);
        mConnections.emplace(fd, std::move(connection));
    }
}

bool FrameServer::ReadFrom(int fd, Connection& connection)
{
    char buffer[4096];
    for (;;)
    {
        const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (count <= 0)
            return false;
        connection.mInput.append(buffer, static_cast<std::size_t>(count));
    }
    while (connection.mInput.size() >= 4)
    {
        std::uint32_t length = 0;
        std::memcpy(&length, connection.mInput.data(), 4);
        if (length > MaxFrameLength)
            return false;
        if (connection.mInput.size() < 4 + static_cast<std::size_t>(length))
            break;
        const std::string text = connection.mInput.substr(4, length);
        connection.mInput.erase(0, 4 + static_cast<std::size_t>(length));
        if (!Answer(fd, connection, text) || !connection.mAccepted)
            return false;
    }
    return true;
}

bool FrameServer::Answer(int fd, const Connection& connection, const std::string& frameText)
{
    bool wantsReply = true;
    std::string message;
    std::string reply;
    if (!connection.mAccepted)
        reply = HelperService::RefusedPeerReply;
    else if (!ParseFrame(frameText, wantsReply, message))
        reply = "error: bad frame";
    else
        reply = mService.Handle(message);
    if (!wantsReply)
        return true;
    const std::string text = kSourceLine + std::string("message:") + reply;
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &length, 4);
    return WriteAll(fd, frame + text);
}
} // namespace Zandrel::InstallHelper
