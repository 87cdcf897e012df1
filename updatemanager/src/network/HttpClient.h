#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Poco
{
class URI;
namespace Net
{
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Zandrel::UpdateManager
{

// Outcome of one transfer of HttpClient. Value 2 is not used.
enum class HttpResult : int
{
    None = 0,             // no outcome yet (set at the start of every request)
    Complete = 1,         // the whole body was read
    Failed = 3,           // refused status, bad "Content-Range", or the stream failed with no length left
    Interrupted = 4,      // the body stream failed before the announced length arrived
    ConnectionFailed = 5, // connecting, TLS, sending, receiving or parsing the response failed
};

// One HTTP or HTTPS GET at a time, its body handed to the caller block by block. Keeps one Poco
// session and reuses it while scheme, host and port stay the same. HTTPS uses the process-wide
// default client context (Poco::Zandrel::SSLContextInitializer installs it).
//
// One thread drives a client (Get, HasBytesToRead, Read, the outcome accessors). Any thread may
// read GetProgress, GetPosition and GetTotalLength while a transfer runs, and call CutShort.
//
// Calling order: optionally SetStartPosition, then Get; only when IsOk, Read in a loop guarded by
// HasBytesToRead; then GetResult.
class HttpClient final
{
public:
    using HeaderFields = std::map<std::string, std::string>;

    HttpClient();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // First byte to ask for ("Range: bytes=<position>-" when 1 or more); stays in force for later
    // requests until set again, or until an accepted answer other than 206 sets it back to 0.
    void SetStartPosition(int64_t position);
    // The first byte of the resource that the current body holds. A server that ignores "Range"
    // sends the whole resource, so after such an answer this is 0 whatever was asked for, and the
    // caller must write the body from the start of its output.
    int64_t GetStartPosition() const { return mStartPosition; }

    // Sends one GET (scheme "http://" assumed when the URL has none) and reads the status line and
    // the header fields; afterwards IsOk, GetResult, GetTotalLength, GetExtension and GetProgress
    // describe the response. A refused response's body is consumed and logged here.
    // Throws Poco::SyntaxException (from Poco::URI) for a URL that cannot be parsed; every other
    // failure is reported through IsOk and GetResult.
    void Get(const std::string& url, const HeaderFields& headerFields);

    // True while the body has more to read; at the end it sets the result and drops the body.
    bool HasBytesToRead();
    // Whether the whole body has been read (its announced length, or the end of a body without
    // one), asked without changing or logging anything.
    bool IsBodyComplete() const;
    // Whether the response announced its length ("Content-Length", or the total of a satisfied 416).
    bool IsLengthKnown() const { return mContentLength != -1; }

    // Moves what has arrived of the body to out, at most kBlockSize bytes: waits for the first byte (up to
    // the receive time-out, or until CutShort), never for a whole block. Returns the count; 0 where
    // the body ended or broke off (HasBytesToRead tells which), or when there is no body.
    // A failed write makes GetPosition -1 but the bytes still count as read.
    int64_t Read(std::ostream& out);

    // From any thread: ends the current transfer's waits on the network at once, by shutting its
    // connection down, so that the blocked Get or Read returns and the transfer fails. A Get that
    // comes later fails without connecting; one that is connecting when this is called is shut
    // down once connected (connecting itself waits for its time-out). Holds until AllowTransfers.
    // The process should ignore SIGPIPE: closing a TLS connection that was shut down writes to it.
    void CutShort();
    // Lets transfers run again after CutShort; called by the driving thread between transfers.
    void AllowTransfers();

    bool IsOk() const { return mOk; }
    double GetProgress() const { return mProgress; }
    // Start position plus the announced body length (-1 for an unknown length).
    int64_t GetTotalLength() const { return mStartPosition + mContentLength; }
    // Write position of the output after the last Read; -1 after a failed write.
    int64_t GetPosition() const { return mPosition; }
    HttpResult GetResult() const { return mResult; }
    // File extension of the resource with its leading dot, from the URL or "Content-Disposition".
    std::string GetExtension() const { return mExtension; }

    // The current session; valid until the next Get. Lets tests see whether a session was reused.
    const Poco::Net::HTTPClientSession* GetSession() const { return mSession.get(); }

    static constexpr size_t kBlockSize = 65536;

private:
    // Keeps the session when scheme, host and port match, else replaces it.
    void UseSessionFor(const Poco::URI& uri, bool secure);
    // Basic credentials from the URL, the caller's fields, then "Range" from the start position.
    void AddRequestFields(Poco::Net::HTTPRequest& request, const Poco::URI& uri,
                          const HeaderFields& headerFields) const;
    // The status rules, including the 416 rule; may set the length and the result.
    bool IsAccepted(const Poco::Net::HTTPResponse& response);
    // After an accepted answer to a ranged request: unless it is a 206, the body starts at byte 0.
    void CheckRangeHonoured(const Poco::Net::HTTPResponse& response, const std::string& url);
    // Chooses how the response's body is read: in blocks straight from the session when it has a
    // length (contentLength, -1 for none) and no chunks, else through the library's stream.
    void OpenBody(const Poco::Net::HTTPResponse& response, std::istream& stream, int64_t contentLength);
    void DropBody();
    void UpdateProgress();
    // Keeps a descriptor of the session's connected socket for CutShort, or shuts it down at once
    // after a CutShort. A duplicate, so that it cannot name another file once the session closes
    // its own.
    void WatchConnection();
    void ForgetConnection();
    bool IsCutShort();
    // Whether the body can still yield bytes: neither broken off nor, when read in blocks, at the
    // end of its announced length.
    bool IsBodyReadable() const;
    void ReadRefusedResponse(const std::string& responseHeader, const std::string& target);
    void CloseConnection();

    // Which body is open, and how it is read.
    enum class BodyKind
    {
        None,
        // Of known length, read past Poco's stream straight from the session, as much as one
        // receive brings up to kBlockSize: mBodyLeft is what its "Content-Length" still announces,
        // and a read that broke off or found the connection ended sets mBodyBroken.
        Blocks,
        // Chunked, or without a length: read through mResponseStream, the session's body stream.
        Stream,
    };

    std::unique_ptr<Poco::Net::HTTPClientSession> mSession;
    BodyKind mBody = BodyKind::None;
    std::istream* mResponseStream = nullptr;
    int64_t mBodyLeft = 0;
    bool mBodyBroken = false;
    char mBuffer[kBlockSize] = {};
    int64_t mNbBytes = 0;
    std::atomic<double> mProgress{0.0};
    std::atomic<int64_t> mPosition{0};
    HttpResult mResult = HttpResult::None;
    bool mOk = false;
    std::atomic<int64_t> mContentLength{0};
    std::atomic<int64_t> mStartPosition{0};
    std::string mExtension;
    // Guards the two below, which CutShort uses from another thread.
    std::mutex mCutMutex;
    int mWatchedSocket = -1;
    bool mCutShort = false;
};

} // namespace Zandrel::UpdateManager
