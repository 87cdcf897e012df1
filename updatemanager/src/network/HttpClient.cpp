#include "updatemanager/src/network/HttpClient.h"

#include "basictools/Log.h"
#include "updatemanager/src/network/BodyBlockSession.h"
#include "updatemanager/src/network/HeaderFieldText.h"
#include "updatemanager/src/network/UrlText.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>
#include <boost/filesystem/path.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <locale>
#include <optional>
#include <sstream>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{

constexpr CLogChannel kWebLog{"web"};
constexpr CLogChannel kDownloadLog{"download"};
constexpr int kPlaceholderTimeoutSeconds = 10;
// Case-insensitive prefix test through the current locale; a shorter text never matches.
bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    const std::locale locale;
    for (size_t index = 0; index < prefix.size(); ++index)
    {
        if (std::toupper(text[index], locale) != std::toupper(prefix[index], locale))
            return false;
    }
    return true;
}

std::string ExtensionOfPath(const Poco::URI& uri)
{
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    if (segments.empty())
        return std::string();
    return boost::filesystem::path(segments.back()).extension().string();
}

// The extension named by a "Content-Disposition" value, or empty. The value is cut at every ';'
// and blank, so a file name holding a blank is cut there.
std::string ExtensionOfDisposition(const std::string& disposition)
{
    static const std::string kFileName = "filename=";
    size_t begin = 0;
    while (begin <= disposition.size())
    {
        size_t end = disposition.find_first_of("; ", begin);
        if (end == std::string::npos)
            end = disposition.size();
        const std::string piece = disposition.substr(begin, end - begin);
        if (piece.compare(0, kFileName.size(), kFileName) == 0)
        {
            std::string name = piece.substr(kFileName.size());
            const size_t first = name.find_first_not_of('"');
            const size_t last = name.find_last_not_of('"');
            name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
            const size_t dot = name.rfind('.');
            return dot == std::string::npos ? std::string() : name.substr(dot);
        }
        begin = end + 1;
    }
    return std::string();
}

std::string DescribeResponse(const Poco::Net::HTTPResponse& response)
{
    std::ostringstream text;
    response.write(text);
    return text.str();
}

// The response's "Content-Length", read as the library reads it for its own body stream (',' taken
// as a thousands separator); none when the field is absent or empty. Throws Poco::SyntaxException
// for a value that is no number.
std::optional<int64_t> ContentLengthOf(const Poco::Net::HTTPResponse& response)
{
    const std::string text = response.get(Poco::Net::HTTPMessage::CONTENT_LENGTH, std::string());
    if (text.empty())
        return std::nullopt;
    return Poco::NumberParser::parse64(text, ',');
}

// A session of the given kind (plain or TLS) that is also the block reader of its bodies.
template <class Session>
std::unique_ptr<Poco::Net::HTTPClientSession> MakeSession(const std::string& host, Poco::UInt16 port)
{
    return std::make_unique<CBodyBlockSession<Session>>(host, port);
}

// Every session of a client comes from MakeSession.
IBodyBlockReader& BodyReaderOf(Poco::Net::HTTPClientSession& session)
{
    return dynamic_cast<IBodyBlockReader&>(session);
}

} // namespace

HttpClient::HttpClient() : mSession(MakeSession<Poco::Net::HTTPClientSession>(std::string(), 0))
{
    const Poco::Timespan timeout(kPlaceholderTimeoutSeconds, 0);
    mSession->setTimeout(timeout, timeout, timeout);
}

HttpClient::~HttpClient()
{
    ForgetConnection();
}

void HttpClient::SetStartPosition(int64_t position)
{
    mStartPosition = position;
}

void HttpClient::Get(const std::string& url, const HeaderFields& headerFields)
{
    mResult = HttpResult::None;
    mProgress = 0.0;
    mNbBytes = 0;
    DropBody();
    ForgetConnection();

    std::string fullUrl = url;
    const bool secure = StartsWithNoCase(fullUrl, "https://");
    if (!secure && !StartsWithNoCase(fullUrl, "http://"))
        fullUrl = "http://" + fullUrl;
    const Poco::URI uri(fullUrl);
    mExtension = ExtensionOfPath(uri);

    try
    {
        UseSessionFor(uri, secure);

        // The path and query as the URI renders them, percent-encoded once more: the servers
        // expect the target encoded twice.
        std::string pathAndQuery = uri.getPathAndQuery();
        if (pathAndQuery.empty())
            pathAndQuery = "/";
        std::string target;
        Poco::URI::encode(pathAndQuery, ";,", target);
        kWebLog.Log(LogLevel::Info, "Request URI: ", target);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        AddRequestFields(request, uri, headerFields);
        if (IsCutShort())
            throw Poco::IOException("transfer stopped before connecting");
        mSession->sendRequest(request);
        WatchConnection();
        Poco::Net::HTTPResponse response;
        std::istream& stream = mSession->receiveResponse(response);
        if (stream.fail() || stream.bad())
        {
            mOk = false;
            CloseConnection();
            mResult = HttpResult::ConnectionFailed;
            kWebLog.Log(LogLevel::Error, "Connection failed.");
            return;
        }
        const std::string responseHeader = DescribeResponse(response);
        kWebLog.Log(LogLevel::Debug, "Response Header: ", responseHeader);

        // Read once, so that the body's framing and the announced length cannot disagree.
        const std::optional<int64_t> contentLength = ContentLengthOf(response);
        OpenBody(response, stream, contentLength.value_or(-1));
        mContentLength = contentLength.value_or(-1);
        if (!contentLength)
            kWebLog.Log(LogLevel::Warning, "ContentLength not found in response of request ", target);

        mOk = IsAccepted(response);
        if (!mOk)
            ReadRefusedResponse(responseHeader, target);
        else
            CheckRangeHonoured(response, url);

        if (response.has("Content-Disposition"))
        {
            const std::string extension = ExtensionOfDisposition(response.get("Content-Disposition"));
            if (!extension.empty())
                mExtension = extension;
        }
        // Provisional until the first Read: the position is still the previous transfer's.
        UpdateProgress();
    }
    catch (const std::exception& exception)
    {
        const Poco::Exception* pocoException = dynamic_cast<const Poco::Exception*>(&exception);
        kWebLog.Log(LogLevel::Error, "Error connecting to ", UrlWithoutPassword(url), ": ",
                    pocoException ? pocoException->displayText() : std::string(exception.what()));
        mOk = false;
        DropBody();
        CloseConnection();
        mResult = HttpResult::ConnectionFailed;
    }
}

void HttpClient::OpenBody(const Poco::Net::HTTPResponse& response, std::istream& stream,
                          int64_t contentLength)
{
    // Poco's own stream stays in charge of a chunked body and of one without a length (or with a
    // negative one).
    const Poco::Net::HTTPResponse::HTTPStatus status = response.getStatus();
    const bool framedByLength = contentLength >= 0 && !response.getChunkedTransferEncoding() &&
                                status >= 200 && status != Poco::Net::HTTPResponse::HTTP_NO_CONTENT &&
                                status != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
    if (framedByLength)
    {
        mBody = BodyKind::Blocks;
        mBodyLeft = contentLength;
        mBodyBroken = false;
        return;
    }
    mBody = BodyKind::Stream;
    mResponseStream = &stream;
}

void HttpClient::DropBody()
{
    mBody = BodyKind::None;
    mResponseStream = nullptr;
}

void HttpClient::UseSessionFor(const Poco::URI& uri, bool secure)
{
    if (mSession->secure() == secure && mSession->getHost() == uri.getHost() &&
        mSession->getPort() == uri.getPort())
        return;
    if (secure)
        mSession = MakeSession<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort());
    else
        mSession = MakeSession<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
}

void HttpClient::AddRequestFields(Poco::Net::HTTPRequest& request, const Poco::URI& uri,
                                  const HeaderFields& headerFields) const
{
    const std::string& userInfo = uri.getUserInfo();
    if (!userInfo.empty())
    {
        const size_t colon = userInfo.find(':');
        const std::string user = userInfo.substr(0, colon);
        const std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        kWebLog.Log(LogLevel::Debug, "Authenticate with ", user);
    }
    // Setting replaces a field of the same name in any case, so a caller's "Authorization" wins.
    // A field whose text could end its line and add fields of its own is left out.
    for (const auto& field : headerFields)
    {
        if (IsValidHeaderField(field.first, field.second))
            request.set(field.first, field.second);
        else
            kWebLog.Log(LogLevel::Error, "Request header field \"", EscapeControlCharacters(field.first),
                        "\" not sent: its name or value holds a character that HTTP does not allow");
    }
    if (mStartPosition >= 1)
        request.set("Range", "bytes=" + std::to_string(mStartPosition.load()) + "-");
}

bool HttpClient::IsAccepted(const Poco::Net::HTTPResponse& response)
{
    switch (response.getStatus())
    {
    case Poco::Net::HTTPResponse::HTTP_OK:
    case Poco::Net::HTTPResponse::HTTP_CREATED:
    case Poco::Net::HTTPResponse::HTTP_ACCEPTED:
    case Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT:
    case Poco::Net::HTTPResponse::HTTP_FOUND:
        return true;
    case Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE:
        break;
    default:
        return false;
    }
    // A range past the end is fine when everything from the start position on is there already.
    // A missing "Content-Range" throws to the caller's connection-failure path.
    const std::string& contentRange = response.get("Content-Range");
    const size_t slash = contentRange.rfind('/');
    if (slash == std::string::npos)
        return false;
    try
    {
        const uint64_t total = Poco::NumberParser::parseUnsigned64(contentRange.substr(slash + 1));
        mContentLength = static_cast<int64_t>(total) - mStartPosition;
        return mContentLength == 0;
    }
    catch (const Poco::SyntaxException&)
    {
        kWebLog.Log(LogLevel::Error, "Bad response header: Content-Range: ", contentRange);
        mResult = HttpResult::Failed;
        return false;
    }
}

void HttpClient::CheckRangeHonoured(const Poco::Net::HTTPResponse& response, const std::string& url)
{
    // A satisfied 416 carries no body, so only the statuses with content matter here.
    const Poco::Net::HTTPResponse::HTTPStatus status = response.getStatus();
    if (mStartPosition < 1 || status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT ||
        status == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
        return;
    kWebLog.Log(LogLevel::Info, "Range from byte ", mStartPosition.load(), " ignored by ",
                UrlWithoutPassword(url), " (status ", static_cast<int>(status),
                "): the body starts at byte 0");
    mStartPosition = 0;
}

void HttpClient::UpdateProgress()
{
    if (mContentLength == -1)
        return;
    // An empty resource has no fraction; the progress then stays as it is instead of becoming NaN.
    const int64_t total = mStartPosition + mContentLength;
    if (total > 0)
        mProgress = static_cast<double>(mPosition) / static_cast<double>(total);
}

void HttpClient::ReadRefusedResponse(const std::string& responseHeader, const std::string& target)
{
    std::ostringstream buffer;
    buffer << responseHeader;
    while (HasBytesToRead())
        Read(buffer);
    DropBody();
    mResult = HttpResult::Failed;
    kWebLog.Log(LogLevel::Error, "Request ", target, " failed,\n  response:\n", buffer.str());
}

bool HttpClient::IsBodyComplete() const
{
    if (mBody == BodyKind::None)
        return mResult == HttpResult::Complete;
    if (mContentLength != -1)
        return mNbBytes >= mContentLength;
    return mBody == BodyKind::Stream && mResponseStream->eof();
}

bool HttpClient::HasBytesToRead()
{
    if (mBody == BodyKind::None)
    {
        kDownloadLog.Log(LogLevel::Error, "HttpClient::HasBytesToRead no input stream");
        return false;
    }
    const bool lengthKnown = mContentLength != -1;
    if (IsBodyComplete())
    {
        kDownloadLog.Log(
            LogLevel::Info, "HttpClient::HasBytesToRead: Complete", CLog::Field("mNbBytes", mNbBytes),
            CLog::Field("mContentLength", mContentLength.load()), CLog::Field("mPosition", mPosition.load()),
            CLog::Field("mStartPosition", mStartPosition.load()));
        mResult = HttpResult::Complete;
        DropBody();
        ForgetConnection();
        return false;
    }
    if (IsBodyReadable())
        return true;

    DropBody();
    CloseConnection();
    mResult = lengthKnown && mPosition < mStartPosition + mContentLength ? HttpResult::Interrupted
                                                                         : HttpResult::Failed;
    kDownloadLog.Log(LogLevel::Warning, "HttpClient::HasBytesToRead: Error",
                     CLog::Field("mNbBytes", mNbBytes), CLog::Field("mContentLength", mContentLength.load()),
                     CLog::Field("mPosition", mPosition.load()),
                     CLog::Field("mStartPosition", mStartPosition.load()),
                     CLog::Field("mResult", static_cast<int>(mResult)));
    return false;
}

bool HttpClient::IsBodyReadable() const
{
    switch (mBody)
    {
    case BodyKind::Blocks:
        return !mBodyBroken && mBodyLeft > 0;
    case BodyKind::Stream:
        return mResponseStream->good();
    case BodyKind::None:
        break;
    }
    return false;
}

int64_t HttpClient::Read(std::ostream& out)
{
    if (mBody == BodyKind::None)
        return 0;
    std::streamsize count = 0;
    if (mBody == BodyKind::Blocks)
    {
        if (!IsBodyReadable())
            return 0;
        // One receive, waiting only for its first byte: a stop's shutdown ends it at once.
        try
        {
            count = BodyReaderOf(*mSession).ReadBodyBlock(
                mBuffer, std::min<std::streamsize>(mBodyLeft, static_cast<std::streamsize>(kBlockSize)));
        }
        catch (const std::exception&)
        {
            count = 0;
        }
        if (count <= 0)
        {
            mBodyBroken = true;
            return 0;
        }
        mBodyLeft -= count;
    }
    else
    {
        // The peek refills an empty stream buffer with what one receive brings, waiting for it;
        // the stream holds no more than that, so nothing further is waited for.
        if (mResponseStream->peek() == std::istream::traits_type::eof())
            return 0;
        count = mResponseStream->readsome(mBuffer, static_cast<std::streamsize>(kBlockSize));
        if (count <= 0)
            return 0;
    }
    out.write(mBuffer, count);
    mPosition = out.fail() || out.bad() ? -1 : static_cast<int64_t>(out.tellp());
    UpdateProgress();
    mNbBytes += count;
    return count;
}

void HttpClient::CutShort()
{
    std::lock_guard<std::mutex> lock(mCutMutex);
    mCutShort = true;
    if (mWatchedSocket >= 0)
        ::shutdown(mWatchedSocket, SHUT_RDWR);
}

void HttpClient::AllowTransfers()
{
    std::lock_guard<std::mutex> lock(mCutMutex);
    mCutShort = false;
}

bool HttpClient::IsCutShort()
{
    std::lock_guard<std::mutex> lock(mCutMutex);
    return mCutShort;
}

void HttpClient::WatchConnection()
{
    const int descriptor = ::fcntl(mSession->socket().impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
    std::lock_guard<std::mutex> lock(mCutMutex);
    mWatchedSocket = descriptor;
    if (mCutShort && descriptor >= 0)
        ::shutdown(descriptor, SHUT_RDWR);
}

void HttpClient::ForgetConnection()
{
    std::lock_guard<std::mutex> lock(mCutMutex);
    if (mWatchedSocket >= 0)
        ::close(mWatchedSocket);
    mWatchedSocket = -1;
}

void HttpClient::CloseConnection()
{
    ForgetConnection();
    try
    {
        mSession->reset();
    }
    catch (...)
    {
        // Closing a socket that is already broken must not turn a reported failure into a throw.
    }
}

} // namespace Zandrel::UpdateManager
