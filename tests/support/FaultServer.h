#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Poco/Net/ServerSocket.h>

namespace Zandrel::Test
{

// A small HTTP/1.1 server on 127.0.0.1 for the answers a real server will not give on demand:
// bodies cut after N bytes, stalls, bodies dripped a byte at a time, lying "Content-Length", odd
// "Content-Range", 302 with a body, answers without a length. Each path gets a handler that
// scripts the reply to every request.
//
// Owned by one test. The constructor binds a free port and starts the serving thread, so the
// server is ready once constructed; the destructor stops and joins it. Connections are served
// one after another, each closed after its reply (a stalled reply holds up the next connection).
// The thread also ends by itself after a bounded number of connections or a bounded lifetime.
// Constructing one makes the test process ignore SIGPIPE, so a client that hangs up fails a send. Routes and
// recorded requests may be used from any thread.
class FaultServer final
{
public:
    struct Request
    {
        std::string method;
        std::string target;
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers;

        // The first header field named so (compared without regard to case); empty when absent.
        std::string Header(const std::string& name) const;
        bool HasHeader(const std::string& name) const;
    };

    struct Reply
    {
        int status = 200;
        std::string reason = "OK";
        // Sent in order, verbatim. A "Content-Length" here replaces the one the server adds.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Adds "Content-Length" with the body's true size unless the headers carry one.
        bool sendContentLength = true;
        // Body bytes sent before the connection is closed (or stalled); -1 sends the whole body.
        std::int64_t cutAfter = -1;
        // After cutAfter bytes, hold the connection open until ReleaseStalls() (or a bounded wait),
        // then send the rest of the body instead of closing.
        bool stallAfterCut = false;
        // When above zero: after cutAfter bytes (and the stall, if any), send the rest of the body
        // one byte at a time, this long apart, for a bounded time, instead of closing.
        std::chrono::milliseconds dripInterval{0};
    };

    using Handler = std::function<Reply(const Request&)>;

    FaultServer();
    ~FaultServer();

    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    std::uint16_t GetPort() const { return mPort; }
    // "http://127.0.0.1:" plus the port, then the path (which starts with '/').
    std::string GetUrl(const std::string& path) const;

    // Requests whose path (the target before any '?') equals path go to handler; others get 404.
    void Route(const std::string& path, Handler handler);
    // Serves content with ServeContent for every request of path.
    void RouteContent(const std::string& path, std::string content);

    std::vector<Request> GetRequests() const;
    std::vector<Request> GetRequests(const std::string& path) const;
    void ClearRequests();

    // Lets every stalled reply (current and future ones) go on.
    void ReleaseStalls();
    // Number of replies that reached their stall point so far.
    int GetStallCount() const;
    // Number of replies that began to drip so far.
    int GetDripCount() const;

    // 200 with the content, or for "Range: bytes=N-" a 206 with the rest and its "Content-Range",
    // or a 416 with "Content-Range: bytes */size" when N is at or past the end.
    static Reply ServeContent(const std::string& content, const Request& request);

private:
    void Serve();
    void ServeConnection(Poco::Net::StreamSocket& socket);
    bool ReadRequest(Poco::Net::StreamSocket& socket, Request& request);
    void SendReply(Poco::Net::StreamSocket& socket, const Reply& reply);
    bool SendAll(Poco::Net::StreamSocket& socket, const char* data, std::size_t size);
    bool WaitForRelease();
    void Drip(Poco::Net::StreamSocket& socket, const char* data, std::size_t size,
              std::chrono::milliseconds interval);
    Handler FindHandler(const std::string& target) const;

    Poco::Net::ServerSocket mSocket;
    std::uint16_t mPort = 0;
    std::atomic<bool> mStop{false};

    mutable std::mutex mMutex;
    std::condition_variable mReleased;
    bool mStallsReleased = false;
    int mStallCount = 0;
    int mDripCount = 0;
    std::map<std::string, Handler> mRoutes;
    std::vector<Request> mRequests;

    std::thread mThread;
};

} // namespace Zandrel::Test
