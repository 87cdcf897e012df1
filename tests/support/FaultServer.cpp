#include "support/FaultServer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ssl.h>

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
// Serve stops accepting after this long even when never stopped.
constexpr auto kMaxLifetime = std::chrono::minutes(5);
// Bound on each wait for ReleaseStalls and on a whole drip.
constexpr auto kMaxStall = std::chrono::seconds(20);
// Bound on the handshake, on reading one request head and on each SendRaw.
constexpr auto kIoLimit = std::chrono::seconds(20);
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// Timespan(seconds, microseconds), so 50 ms: the step at which socket waits look at mStop again.
const Poco::Timespan kPollStep(0, 50 * 1000);
// The most plain text that one TLS record carries.
constexpr std::size_t kMaxRecordText = 16 * 1024;
// Bytes of a sealed record sent before its stall: past its 5-byte header, so the client has begun it.
constexpr std::size_t kRecordStartBytes = 16;

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) {
                                                  return std::tolower(static_cast<unsigned char>(x)) ==
                                                         std::tolower(static_cast<unsigned char>(y));
                                              });
}

std::string Trim(const std::string& text)
{
    // Only the end also drops \r: " text/plain\r" gives "text/plain", and a text of blanks alone
    // gives an empty one.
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
    // "/file.bin?try=2" gives "/file.bin"; routes and GetRequests(path) compare this form.
    return target.substr(0, target.find('?'));
}
} // namespace

std::string FaultServer::Request::Header(const std::string& name) const
{
    // The first field whose name matches without regard to case wins; an absent field and an empty
    // value both give an empty text, which HasHeader tells apart.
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

// One accepted connection. Plain bytes go straight to the socket; over TLS they are sealed and
// opened through memory buffers, and the records' bytes travel over the socket as they are.
class FaultServer::Connection
{
public:
    Connection(const Poco::Net::StreamSocket& socket, SSL_CTX* tls, const std::atomic<bool>& stop)
        : mSocket(socket), mStop(stop)
    {
        mSocket.setNoDelay(true);
        if (tls == nullptr)
        {
            return;
        }
        mSsl = SSL_new(tls);
        if (mSsl != nullptr)
        {
            // From here mSsl owns both memory buffers, and SSL_free in the destructor frees them;
            // ReceiveRaw feeds the read buffer from the socket, and TakeSealed drains the write
            // buffer for sending.
            SSL_set_bio(mSsl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
            SSL_set_accept_state(mSsl);
        }
    }

    ~Connection()
    {
        if (mSsl != nullptr)
        {
            SSL_free(mSsl);
        }
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool IsSecure() const { return mSsl != nullptr; }

    // Nothing to do for plain HTTP; over TLS the server's side of the handshake.
    bool Handshake(std::chrono::steady_clock::time_point deadline)
    {
        if (!IsSecure())
        {
            return true;
        }
        while (!mStop && std::chrono::steady_clock::now() < deadline)
        {
            const int result = SSL_do_handshake(mSsl);
            // Whatever this handshake step produced is sent before more client bytes are awaited,
            // or each side would wait for the other.
            if (!FlushSealed())
            {
                return false;
            }
            if (result == 1)
            {
                return true;
            }
            // Only a wanted read goes on; ReceiveRaw's -1 (nothing within a poll step) loops until
            // the deadline, and its 0 ends the handshake.
            if (SSL_get_error(mSsl, result) != SSL_ERROR_WANT_READ || ReceiveRaw() == 0)
            {
                return false;
            }
        }
        return false;
    }

    // Plain bytes received: their count, -1 when none came within a poll step, 0 at the end.
    int Receive(char* buffer, int size)
    {
        if (!IsSecure())
        {
            if (!mSocket.poll(kPollStep, Poco::Net::Socket::SELECT_READ))
            {
                return -1;
            }
            return std::max(0, mSocket.receiveBytes(buffer, size));
        }
        // Plain bytes already decrypted come out at once; otherwise one socket read is fed in and
        // the read tried once more, and -1 makes ReadRequest call again.
        int result = SSL_read(mSsl, buffer, size);
        if (result <= 0 && SSL_get_error(mSsl, result) == SSL_ERROR_WANT_READ)
        {
            const int raw = ReceiveRaw();
            if (raw <= 0)
            {
                return raw;
            }
            result = SSL_read(mSsl, buffer, size);
            if (result <= 0 && SSL_get_error(mSsl, result) == SSL_ERROR_WANT_READ)
            {
                return -1;
            }
        }
        // Anything the TLS layer wrote while reading is sent before the count is returned; a
        // failed send or another TLS error reports the end.
        return result > 0 && FlushSealed() ? result : 0;
    }

    // Plain bytes, sealed over TLS.
    bool Send(const char* data, std::size_t size) { return SendRaw(Seal(data, size)); }

    // The bytes on the wire for data: the data itself, or over TLS its records.
    std::string Seal(const char* data, std::size_t size)
    {
        if (!IsSecure())
        {
            return std::string(data, size);
        }
        // With size 0 nothing is written, and only bytes already waiting in the write buffer are
        // returned.
        if (size > 0 && SSL_write(mSsl, data, static_cast<int>(size)) <= 0)
        {
            return std::string();
        }
        return TakeSealed();
    }

    bool SendRaw(const std::string& bytes) { return SendRaw(bytes.data(), bytes.size()); }

    bool SendRaw(const char* data, std::size_t size)
    {
        const auto deadline = std::chrono::steady_clock::now() + kIoLimit;
        std::size_t sent = 0;
        while (sent < size)
        {
            if (mStop || std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            if (!mSocket.poll(kPollStep, Poco::Net::Socket::SELECT_WRITE))
            {
                continue;
            }
            // At most 64 KiB per call, each after a write poll, keeps every step short enough to
            // notice mStop and the deadline.
            const std::size_t chunk = std::min<std::size_t>(size - sent, 64 * 1024);
            const int n = mSocket.sendBytes(data + sent, static_cast<int>(chunk));
            if (n <= 0)
            {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    void Close()
    {
        // SSL_shutdown queues the TLS close notice, and FlushSealed sends it before the send side
        // is shut, so the client sees the TLS close before end of file.
        if (IsSecure() && SSL_shutdown(mSsl) >= 0)
        {
            FlushSealed();
        }
        mSocket.shutdownSend();
        mSocket.close();
    }

private:
    std::string TakeSealed()
    {
        std::string bytes;
        char buffer[16 * 1024];
        BIO* out = SSL_get_wbio(mSsl);
        int n = 0;
        // Drains every sealed byte waiting in the write buffer.
        while ((n = BIO_read(out, buffer, sizeof(buffer))) > 0)
        {
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    bool FlushSealed() { return SendRaw(TakeSealed()); }

    // Record bytes from the socket into the TLS layer: their count, -1 for none within a poll
    // step, 0 at the end.
    int ReceiveRaw()
    {
        if (!mSocket.poll(kPollStep, Poco::Net::Socket::SELECT_READ))
        {
            return -1;
        }
        char buffer[16 * 1024];
        const int n = mSocket.receiveBytes(buffer, sizeof(buffer));
        // A peer that closed, a socket error and a short buffer write all count as the end.
        if (n <= 0 || BIO_write(SSL_get_rbio(mSsl), buffer, n) != n)
        {
            return 0;
        }
        return n;
    }

    Poco::Net::StreamSocket mSocket;
    const std::atomic<bool>& mStop;
    SSL* mSsl = nullptr;
};

FaultServer::FaultServer() : mSocket(Poco::Net::SocketAddress("127.0.0.1", 0), true)
{
    Start();
}

FaultServer::FaultServer(const TestCertificate& certificate)
    : mSocket(Poco::Net::SocketAddress("127.0.0.1", 0), true)
{
    mTls = SSL_CTX_new(TLS_server_method());
    if (mTls == nullptr ||
        SSL_CTX_use_certificate_chain_file(mTls, certificate.certificateFile.string().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(mTls, certificate.keyFile.string().c_str(), SSL_FILETYPE_PEM) != 1)
    {
        // A context that was made is freed before the throw; SSL_CTX_free accepts null when
        // SSL_CTX_new failed.
        SSL_CTX_free(mTls);
        throw std::runtime_error("the fault server's TLS context cannot be made from " +
                                 certificate.certificateFile.string());
    }
    Start();
}

FaultServer::~FaultServer()
{
    // mStop is set before the waiters are woken, so a handler leaving a stall or drip sees it and
    // gives up instead of finishing its reply.
    mStop = true;
    ReleaseStalls();
    mThread.join();
    SSL_CTX_free(mTls);
}

void FaultServer::Start()
{
    // Writing to a client that hung up must fail the send, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // The bound socket's real port, used by GetUrl and IsEverySentByteRead.
    mPort = mSocket.address().port();
    mThread = std::thread([this] { Serve(); });
}

bool FaultServer::IsEverySentByteRead() const
{
    // Both ends of a loopback connection are listed here, the server's with mPort as local port
    // and the client's with it as remote port, and each must have empty send and receive queues.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    bool open = false;
    while (std::getline(table, line))
    {
        // "sl: local rem st tx_queue:rx_queue ...", addresses as hex "address:port".
        unsigned localPort = 0;
        unsigned remotePort = 0;
        unsigned state = 0;
        unsigned long unsent = 0;
        unsigned long unread = 0;
        // Ports and queue sizes are hex in this table, hence %x and %lx; lines that do not parse
        // are skipped.
        if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %x %lx:%lx", &localPort, &remotePort, &state,
                        &unsent, &unread) != 5)
            continue;
        // Established connections only: the listening socket's queue is its backlog.
        constexpr unsigned kEstablished = 1;
        if (state != kEstablished || (localPort != mPort && remotePort != mPort))
            continue;
        open = true;
        if (unsent != 0 || unread != 0)
            return false;
    }
    // Also false when no established connection to the server is left.
    return open;
}

std::string FaultServer::GetUrl(const std::string& path) const
{
    return std::string(mTls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort) + path;
}

void FaultServer::Route(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A later Route for the same path replaces the handler; the key carries no query.
    mRoutes[path] = std::move(handler);
}

void FaultServer::RouteContent(const std::string& path, std::string content)
{
    // The content moves into the handler, which serves it with ServeContent's range handling.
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
    // The list is copied under the lock, then the requests whose target, query removed, equals
    // path are kept.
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
        // Setting the flag also lets every later WaitForRelease pass at once while it is set.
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
    // Only an open range "bytes=N-" is honoured; no Range, or another form such as "bytes=0-99",
    // gets the whole content with the reply's default status.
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

FaultServer::Reply FaultServer::ServeChunked(const std::string& content, std::size_t chunkSize,
                                             const std::string& extension)
{
    Reply reply;
    reply.headers.emplace_back("Transfer-Encoding", "chunked");
    reply.sendContentLength = false;
    const std::string afterSize = (extension.empty() ? std::string() : ";" + extension) + "\r\n";
    char size[32];
    for (std::size_t start = 0; start < content.size(); start += chunkSize)
    {
        const std::size_t length = std::min(chunkSize, content.size() - start);
        std::snprintf(size, sizeof(size), "%zx", length);
        // Sizes are hex: 10 bytes in chunks of 4 give "4\r\n", 4 bytes and "\r\n" twice, then
        // "2\r\n", 2 bytes and "\r\n", then the closing "0\r\n\r\n"; an extension "x=1" makes the
        // size lines "4;x=1\r\n".
        reply.body += size + afterSize + content.substr(start, length) + "\r\n";
    }
    reply.body += "0\r\n\r\n";
    return reply;
}

void FaultServer::Serve()
{
    const auto deadline = std::chrono::steady_clock::now() + kMaxLifetime;
    // The loop also ends after kMaxConnections accepts or after kMaxLifetime, and the listener is
    // closed afterwards, so later connects fail instead of waiting.
    while (!mStop && mConnections < kMaxConnections && std::chrono::steady_clock::now() < deadline)
    {
        try
        {
            if (!mSocket.poll(kPollStep, Poco::Net::Socket::SELECT_READ))
            {
                continue;
            }
            // The Connection lives for this iteration only, so its TLS state is freed at the end
            // of it, also when an exception leaves it.
            Connection connection(mSocket.acceptConnection(), mTls, mStop);
            ++mConnections;
            ServeConnection(connection);
        }
        catch (const std::exception&)
        {
            // A client that went away mid-reply is one of the faults under test; serve the next.
        }
    }
    mSocket.close();
}

void FaultServer::ServeConnection(Connection& connection)
{
    Request request;
    if (!connection.Handshake(std::chrono::steady_clock::now() + kIoLimit) ||
        !ReadRequest(connection, request))
    {
        return;
    }
    // The handler is copied out under the lock, and the request is recorded before the handler
    // runs, so a test can see it while the reply is stalled.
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
    SendReply(connection, reply);
    // Every reply says Connection: close, so each connection carries one request.
    connection.Close();
}

bool FaultServer::ReadRequest(Connection& connection, Request& request)
{
    std::string head;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + kIoLimit;
    // Reads until the blank line; any body bytes that came with the head are dropped along with
    // the rest of the buffer.
    while (head.find("\r\n\r\n") == std::string::npos)
    {
        // The size check comes before each read, so a head can pass kMaxRequestHead by up to one
        // buffer before it is turned down.
        if (mStop || head.size() > kMaxRequestHead || std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        const int n = connection.Receive(buffer, sizeof(buffer));
        if (n < 0)
        {
            continue;
        }
        if (n == 0)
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
    // The request line splits at its first and last blank: "GET /a?b HTTP/1.1" gives GET, /a?b and
    // HTTP/1.1; fewer than two blanks rejects it.
    if (firstBlank == std::string::npos || lastBlank == firstBlank)
    {
        return false;
    }
    request.method = requestLine.substr(0, firstBlank);
    request.target = requestLine.substr(firstBlank + 1, lastBlank - firstBlank - 1);
    request.version = requestLine.substr(lastBlank + 1);
    while (lineEnd != std::string::npos)
    {
        // Skips the CRLF; the last line runs to the end of head, whose blank line was cut off
        // above.
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon != std::string::npos)
        {
            request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        }
    }
    return true;
}

void FaultServer::SendReply(Connection& connection, const Reply& reply)
{
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers)
    {
        hasLength = hasLength || EqualsNoCase(name, "Content-Length");
        head += name + ": " + value + "\r\n";
    }
    // Content-Length follows the body unless the handler set its own or turned it off, so a
    // handler can announce a length the body does not match.
    if (reply.sendContentLength && !hasLength)
    {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    // headCutAfter 5 sends "HTTP/", waits for a release, then sends the rest of the head; a
    // negative value sends the head whole.
    const std::size_t headCut = reply.headCutAfter < 0
                                    ? head.size()
                                    : std::min(head.size(), static_cast<std::size_t>(reply.headCutAfter));
    if (!connection.Send(head.data(), headCut) ||
        (headCut < head.size() &&
         (!WaitForRelease() || !connection.Send(head.data() + headCut, head.size() - headCut))))
    {
        return;
    }

    const std::size_t size = reply.body.size();
    const std::size_t cut =
        reply.cutAfter < 0 ? size : std::min(size, static_cast<std::size_t>(reply.cutAfter));
    // With neither stallAfterCut nor a drip interval, SendRest sends nothing, so the body ends
    // early after cut bytes and the connection closes.
    if (!connection.Send(reply.body.data(), cut) || cut == size)
    {
        return;
    }
    SendRest(connection, reply, reply.body.data() + cut, size - cut);
}

void FaultServer::SendRest(Connection& connection, const Reply& reply, const char* data, std::size_t size)
{
    // Only over TLS with holdUpInOneRecord does the rest become one record of at most 16 KiB of
    // plain text; bytes past that are not sent.
    const bool sealed = connection.IsSecure() && reply.holdUpInOneRecord;
    std::string record;
    if (sealed)
    {
        record = connection.Seal(data, std::min(size, kMaxRecordText));
        data = record.data();
        size = record.size();
    }
    if (reply.stallAfterCut)
    {
        // For a sealed record, 16 bytes go first, so the client has started a record it cannot
        // finish; otherwise the stall comes before any of the rest.
        const std::size_t first = sealed ? std::min(size, kRecordStartBytes) : 0;
        if (!connection.SendRaw(data, first) || !WaitForRelease())
        {
            return;
        }
        data += first;
        size -= first;
    }
    if (reply.dripInterval.count() > 0)
    {
        Drip(connection, data, size, reply.dripInterval, sealed);
    }
    else if (reply.stallAfterCut)
    {
        // Record bytes are already sealed and go out raw; plain bytes go through Send, which seals
        // them over TLS.
        sealed ? connection.SendRaw(data, size) : connection.Send(data, size);
    }
}

void FaultServer::Drip(Connection& connection, const char* data, std::size_t size,
                       std::chrono::milliseconds interval, bool sealed)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Counted before the first byte, so GetDripCount tells a test that the drip has begun.
        ++mDripCount;
    }
    const auto deadline = std::chrono::steady_clock::now() + kMaxStall;
    // kMaxStall bounds the whole drip; what is left at the deadline is not sent.
    for (std::size_t sent = 0; sent < size && std::chrono::steady_clock::now() < deadline; ++sent)
    {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // Waits one interval and wakes early only once mStop is set; a release does not end
            // the drip.
            if (mReleased.wait_for(lock, interval, [this] { return mStop.load(); }))
            {
                return;
            }
        }
        // When sealed, one record byte per step; otherwise Send over TLS makes each byte a record
        // of its own.
        if (!(sealed ? connection.SendRaw(data + sent, 1) : connection.Send(data + sent, 1)))
        {
            return;
        }
    }
}

bool FaultServer::WaitForRelease()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Counted under the lock before waiting, so GetStallCount tells a test that a reply has
    // reached its stall.
    ++mStallCount;
    mReleased.wait_for(lock, kMaxStall, [this] { return mStallsReleased || mStop; });
    // False after a stop, or after kMaxStall without a release; the caller then abandons the
    // reply.
    return mStallsReleased && !mStop;
}

FaultServer::Handler FaultServer::FindHandler(const std::string& target) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mRoutes.find(PathOf(target));
    // A copy, so the handler runs without holding mMutex and may itself call Route or GetRequests.
    return found == mRoutes.end() ? Handler() : found->second;
}

} // namespace Zandrel::Test
