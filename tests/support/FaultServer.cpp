#include "support/FaultServer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <exception>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

namespace Zandrel::Test
{
namespace
{
// Bounds that keep a forgotten or misbehaving test from hanging the suite.
constexpr int kMaxConnections = 2000;
constexpr auto kMaxLifetime = std::chrono::minutes(5);
constexpr auto kMaxStall = std::chrono::seconds(20);
constexpr auto kIoLimit = std::chrono::seconds(20);
constexpr std::size_t kMaxRequestHead = 64 * 1024;
const Poco::Timespan kPollStep(0, 50 * 1000);

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) {
                                                  return std::tolower(static_cast<unsigned char>(x)) ==
                                                         std::tolower(static_cast<unsigned char>(y));
                                              });
}

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string PathOf(const std::string& target)
{
    return target.substr(0, target.find('?'));
}
} // namespace

std::string FaultServer::Request::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
    {
        if (EqualsNoCase(key, name))
        {
            return value;
        }
    }
    return {};
}

bool FaultServer::Request::HasHeader(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&name](const auto& field) { return EqualsNoCase(field.first, name); });
}

FaultServer::FaultServer() : mSocket(Poco::Net::SocketAddress("127.0.0.1", 0), true)
{
    // Writing to a client that hung up must fail the send, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    mPort = mSocket.address().port();
    mThread = std::thread([this] { Serve(); });
}

FaultServer::~FaultServer()
{
    mStop = true;
    ReleaseStalls();
    mThread.join();
}

std::string FaultServer::GetUrl(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

void FaultServer::Route(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRoutes[path] = std::move(handler);
}

void FaultServer::RouteContent(const std::string& path, std::string content)
{
    Route(path,
          [content = std::move(content)](const Request& request) { return ServeContent(content, request); });
}

std::vector<FaultServer::Request> FaultServer::GetRequests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

std::vector<FaultServer::Request> FaultServer::GetRequests(const std::string& path) const
{
    std::vector<Request> result;
    for (auto& request : GetRequests())
    {
        if (PathOf(request.target) == path)
        {
            result.push_back(std::move(request));
        }
    }
    return result;
}

void FaultServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRequests.clear();
}

void FaultServer::ReleaseStalls()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStallsReleased = true;
    }
    mReleased.notify_all();
}

int FaultServer::GetStallCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStallCount;
}

int FaultServer::GetDripCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDripCount;
}

FaultServer::Reply FaultServer::ServeContent(const std::string& content, const Request& request)
{
    Reply reply;
    const std::string range = request.Header("Range");
    const std::string prefix = "bytes=";
    if (range.compare(0, prefix.size(), prefix) != 0 || range.back() != '-')
    {
        reply.body = content;
        return reply;
    }
    const std::size_t start = std::stoull(range.substr(prefix.size(), range.size() - prefix.size() - 1));
    const std::string total = std::to_string(content.size());
    if (start >= content.size())
    {
        reply.status = 416;
        reply.reason = "Range Not Satisfiable";
        reply.headers.emplace_back("Content-Range", "bytes */" + total);
        return reply;
    }
    reply.status = 206;
    reply.reason = "Partial Content";
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(content.size() - 1) + "/" + total);
    reply.body = content.substr(start);
    return reply;
}

void FaultServer::Serve()
{
    const auto deadline = std::chrono::steady_clock::now() + kMaxLifetime;
    int connections = 0;
    while (!mStop && connections < kMaxConnections && std::chrono::steady_clock::now() < deadline)
    {
        try
        {
            if (!mSocket.poll(kPollStep, Poco::Net::Socket::SELECT_READ))
            {
                continue;
            }
            Poco::Net::StreamSocket socket = mSocket.acceptConnection();
            ++connections;
            ServeConnection(socket);
        }
        catch (const std::exception&)
        {
            // A client that went away mid-reply is one of the faults under test; serve the next.
        }
    }
    mSocket.close();
}

void FaultServer::ServeConnection(Poco::Net::StreamSocket& socket)
{
    socket.setNoDelay(true);
    Request request;
    if (!ReadRequest(socket, request))
    {
        return;
    }
    const Handler handler = FindHandler(request.target);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequests.push_back(request);
    }
    Reply reply;
    if (handler)
    {
        reply = handler(request);
    }
    else
    {
        reply.status = 404;
        reply.reason = "Not Found";
        reply.body = "no route for " + request.target;
    }
    SendReply(socket, reply);
    socket.shutdownSend();
    socket.close();
}

bool FaultServer::ReadRequest(Poco::Net::StreamSocket& socket, Request& request)
{
    std::string head;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + kIoLimit;
    while (head.find("\r\n\r\n") == std::string::npos)
    {
        if (mStop || head.size() > kMaxRequestHead || std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        if (!socket.poll(kPollStep, Poco::Net::Socket::SELECT_READ))
        {
            continue;
        }
        const int n = socket.receiveBytes(buffer, sizeof(buffer));
        if (n <= 0)
        {
            return false;
        }
        head.append(buffer, static_cast<std::size_t>(n));
    }
    head.resize(head.find("\r\n\r\n"));

    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstBlank = requestLine.find(' ');
    const auto lastBlank = requestLine.rfind(' ');
    if (firstBlank == std::string::npos || lastBlank == firstBlank)
    {
        return false;
    }
    request.method = requestLine.substr(0, firstBlank);
    request.target = requestLine.substr(firstBlank + 1, lastBlank - firstBlank - 1);
    request.version = requestLine.substr(lastBlank + 1);
    while (lineEnd != std::string::npos)
    {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
        {
            request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        }
    }
    return true;
}

void FaultServer::SendReply(Poco::Net::StreamSocket& socket, const Reply& reply)
{
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers)
    {
        hasLength = hasLength || EqualsNoCase(name, "Content-Length");
        head += name + ": " + value + "\r\n";
    }
    if (reply.sendContentLength && !hasLength)
    {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!SendAll(socket, head.data(), head.size()))
    {
        return;
    }

    const std::size_t size = reply.body.size();
    const std::size_t cut =
        reply.cutAfter < 0 ? size : std::min(size, static_cast<std::size_t>(reply.cutAfter));
    if (!SendAll(socket, reply.body.data(), cut) || cut == size)
    {
        return;
    }
    if (reply.stallAfterCut && !WaitForRelease())
    {
        return;
    }
    if (reply.dripInterval.count() > 0)
    {
        Drip(socket, reply.body.data() + cut, size - cut, reply.dripInterval);
    }
    else if (reply.stallAfterCut)
    {
        SendAll(socket, reply.body.data() + cut, size - cut);
    }
}

void FaultServer::Drip(Poco::Net::StreamSocket& socket, const char* data, std::size_t size,
                       std::chrono::milliseconds interval)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mDripCount;
    }
    const auto deadline = std::chrono::steady_clock::now() + kMaxStall;
    for (std::size_t sent = 0; sent < size && std::chrono::steady_clock::now() < deadline; ++sent)
    {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mReleased.wait_for(lock, interval, [this] { return mStop.load(); }))
            {
                return;
            }
        }
        if (!SendAll(socket, data + sent, 1))
        {
            return;
        }
    }
}

bool FaultServer::SendAll(Poco::Net::StreamSocket& socket, const char* data, std::size_t size)
{
    const auto deadline = std::chrono::steady_clock::now() + kIoLimit;
    std::size_t sent = 0;
    while (sent < size)
    {
        if (mStop || std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        if (!socket.poll(kPollStep, Poco::Net::Socket::SELECT_WRITE))
        {
            continue;
        }
        const std::size_t chunk = std::min<std::size_t>(size - sent, 64 * 1024);
        const int n = socket.sendBytes(data + sent, static_cast<int>(chunk));
        if (n <= 0)
        {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool FaultServer::WaitForRelease()
{
    std::unique_lock<std::mutex> lock(mMutex);
    ++mStallCount;
    mReleased.wait_for(lock, kMaxStall, [this] { return mStallsReleased || mStop; });
    return mStallsReleased && !mStop;
}

FaultServer::Handler FaultServer::FindHandler(const std::string& target) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mRoutes.find(PathOf(target));
    return found == mRoutes.end() ? Handler() : found->second;
}

} // namespace Zandrel::Test
