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

#include "support/TestCa.h"

struct ssl_ctx_st;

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
//
// Given a certificate, it speaks HTTPS instead, its TLS records written by hand through memory
// buffers so that a hold-up can fall inside one record (see Reply::holdUpInOneRecord).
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
        // After cutAfter bytes, hold the connection open until ReleaseStalls(), then send the rest
        // of the body; a stall never released is closed after a bounded wait.
        bool stallAfterCut = false;
        // When above zero: after cutAfter bytes (and the stall, if any), send the rest of the body
        // one byte at a time, this long apart, for a bounded time, instead of closing.
        std::chrono::milliseconds dripInterval{0};
        // Over TLS: the bytes after the cut are sealed in one record (at most 16 KiB of them), and
        // the stall (after the record's first bytes) and the drip act on that record's bytes, so
        // the client waits for the rest of a record. Otherwise each dripped byte is a record.
        bool holdUpInOneRecord = false;
        // Bytes of the status line and header fields sent before a stall until ReleaseStalls()
        // (or a bounded wait); -1 sends them whole at once.
        std::int64_t headCutAfter = -1;
    };

    using Handler = std::function<Reply(const Request&)>;

    FaultServer();
    // Serves HTTPS with the certificate (one that TestCa issued for 127.0.0.1).
    explicit FaultServer(const TestCertificate& certificate);
    ~FaultServer();

    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    std::uint16_t GetPort() const { return mPort; }
    // "http://127.0.0.1:" (or "https://" for HTTPS) plus the port, then the path (which starts with
    // '/').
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
    // Number of connections accepted so far.
    int GetConnectionCount() const { return mConnections; }
    // Whether the client has read every byte that this server sent: none of its open connections
    // holds bytes unsent or unread at either end (as the system's table of TCP sockets tells), and
    // one of them is open.
    bool IsEverySentByteRead() const;

    // 200 with the content, or for "Range: bytes=N-" a 206 with the rest and its "Content-Range",
    // or a 416 with "Content-Range: bytes */size" when N is at or past the end.
    static Reply ServeContent(const std::string& content, const Request& request);
    // 200 with the content in chunks of chunkSize bytes ("Transfer-Encoding: chunked", no length);
    // every chunk header carries the extension after its size and a ';' when it is not empty.
    static Reply ServeChunked(const std::string& content, std::size_t chunkSize,
                              const std::string& extension = std::string());

private:
    class Connection;

    void Start();
    void Serve();
    void ServeConnection(Connection& connection);
    bool ReadRequest(Connection& connection, Request& request);
    void SendReply(Connection& connection, const Reply& reply);
    // The rest of the body after the cut: stalled, dripped, or (when it is sealed whole for a
    // hold-up inside one record) the bytes of its records instead of the body's.
    void SendRest(Connection& connection, const Reply& reply, const char* data, std::size_t size);
    bool WaitForRelease();
    void Drip(Connection& connection, const char* data, std::size_t size, std::chrono::milliseconds interval,
              bool sealed);
    Handler FindHandler(const std::string& target) const;

    Poco::Net::ServerSocket mSocket;
    ssl_ctx_st* mTls = nullptr;
    std::uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mConnections{0};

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
