#include "support/ConnectProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace Zandrel::Test
{
namespace
{

constexpr int kPollMilliseconds = 50;
constexpr size_t kMaxHeadSize = 8192;

sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool SendAll(int socketId, const char* data, size_t size)
{
    while (size > 0)
    {
        // MSG_NOSIGNAL makes a send to a peer that hung up fail with an error instead of raising
        // SIGPIPE in the test process.
        const ssize_t sent = send(socketId, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// The request head up to its blank line; empty when the client went away first.
std::string ReadHead(int socketId)
{
    std::string head;
    char byte = 0;
    while (head.size() < kMaxHeadSize && head.find("\r\n\r\n") == std::string::npos)
    {
        // Reading one byte at a time stops exactly at the blank line, so bytes the client sends
        // right after the head, such as the start of its TLS handshake, stay in the socket for the
        // relay. At 8192 bytes without a blank line the head is returned as it is.
        if (recv(socketId, &byte, 1, 0) != 1)
            return std::string();
        head += byte;
    }
    return head;
}

} // namespace

ConnectProxy::ConnectProxy()
{
    mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    // Binding port 0 lets the system pick a free port, which getsockname reads back; on any
    // failure mPort stays 0 and no thread is started, and the destructor allows for that.
    if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(mListener, 8) != 0 ||
        getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] { Serve(); });
}

ConnectProxy::~ConnectProxy()
{
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    if (mListener >= 0)
        close(mListener);
}

std::vector<std::string> ConnectProxy::GetTargets() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mTargets;
}

void ConnectProxy::Serve()
{
    while (!mStop)
    {
        pollfd waiting{mListener, POLLIN, 0};
        // The 50 ms timeout lets the loop see mStop instead of blocking in accept.
        if (poll(&waiting, 1, kPollMilliseconds) <= 0)
            continue;
        const int client = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ServeConnection(client);
        close(client);
    }
}

void ConnectProxy::ServeConnection(int client)
{
    const std::string head = ReadHead(client);
    const std::string method = "CONNECT ";
    // For "CONNECT files.test:443 HTTP/1.1" the target is "files.test:443"; an empty head or one
    // that is not a CONNECT leaves the connection unanswered.
    const size_t targetEnd = head.find(' ', method.size());
    if (head.compare(0, method.size(), method) != 0 || targetEnd == std::string::npos)
        return;
    const std::string target = head.substr(method.size(), targetEnd - method.size());
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Recorded before connecting, so a target whose port nothing listens on still shows in
        // GetTargets.
        mTargets.push_back(target);
    }
    const size_t colon = target.rfind(':');
    // The port is the number after the last colon, 0 when there is none; the host part is never
    // used.
    const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(static_cast<uint16_t>(port));
    if (upstream < 0 || connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        SendAll(client, refused.data(), refused.size());
        if (upstream >= 0)
            close(upstream);
        return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool open = SendAll(client, established.data(), established.size());
    char buffer[16384];
    while (open && !mStop)
    {
        pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (poll(ends, 2, kPollMilliseconds) <= 0)
            continue;
        for (int index = 0; index < 2 && open; ++index)
        {
            if ((ends[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const ssize_t count = recv(ends[index].fd, buffer, sizeof buffer, 0);
            // Each readable end is sent on to the other; end of file, a receive error or a failed
            // send ends the tunnel.
            open = count > 0 && SendAll(ends[1 - index].fd, buffer, static_cast<size_t>(count));
        }
    }
    close(upstream);
}

} // namespace Zandrel::Test
