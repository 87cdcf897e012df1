/*
 * Drives HttpClient against two kinds of server. For each test an nginx server serves static
 * files, an echo of request fields, a redirect, a body without length, a Content-Disposition
 * download and a password-protected folder. A FaultServer scripts answers nginx will not give,
 * such as cut bodies, bad lengths, stalls and chunked framing. Most tests go through Fetch, which
 * yields an HttpTransfer with its ok, result, body, totalLength and extension. Others call Get,
 * HasBytesToRead and Read by hand to watch position and progress. CutShort stops a client until
 * AllowTransfers, so tests that stop a read use a second thread. A raw socket listener holds a
 * request half sent to test a stop during sending.
 */
#include "updatemanager/src/network/HttpClient.h"

#include "network/HttpTransfer.h"
#include "platform/FileDescriptor.h"
#include "support/FaultServer.h"
#include "support/LogLineRecorder.h"
#include "support/NginxServer.h"
#include "support/ScratchFolder.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

using namespace Zandrel::UpdateManager;
using namespace Zandrel::Test;

namespace
{

// Fills the string with lowercase letters whose pattern shifts by one letter every 26 bytes, so
// bytes served at a wrong offset rarely match. For example, index 0 gives 'a', index 1 gives 7 %
// 26 = 'h', and index 26 gives (182 + 1) % 26 = 1 = 'b'.
std::string MakeContent(size_t size)
{
    std::string content(size, '\0');
    for (size_t index = 0; index < size; ++index)
        content[index] = static_cast<char>('a' + (index * 7 + index / 26) % 26);
    return content;
}

// Served as data.bin. The status rows compare bodies against it and against its tail from byte 5.
const std::string kData = MakeContent(20000);
const std::string kUser = "alice";
// The whole log text is searched for this string, so it must not occur in log lines by chance.
const std::string kPassword = "s3cret-Pw";

// The content of the suite, served by an nginx of each test's own: static files, a folder whose
// name holds "%20", an echo of a request field, a 302, a body without length, a download with
// "Content-Disposition" and a private folder. nginx logs a request only after answering it, so on
// a server shared between tests the count at the start of one may still miss the last request of
// the test before; the first request a test makes is the first its own server logs.
class HttpClientTest : public ::testing::Test
{
public:
    // Writes the files once for the whole suite, and SetUp starts a server from sOptions for each
    // test. The folder is really named "dir%20x", with a literal percent sign. htpasswd holds
    // kUser with kPassword and "solo" with an empty password.
    static void SetUpTestSuite()
    {
        sFolder = std::make_unique<ScratchFolder>("http-client");
        sFolder->WriteFile("root/data.bin", kData);
        sFolder->WriteFile("root/small.bin", MakeContent(1000));
        sFolder->WriteFile("root/dir%20x/file.txt", "found by its escaped name");
        sFolder->WriteFile("root/chunked/page.txt", "a body sent without its length");
        sFolder->WriteFile("root/private/secret.txt", "for alice and solo");
        sFolder->WriteFile("htpasswd", MakeHtpasswdLine(kUser, kPassword) + MakeHtpasswdLine("solo", ""));
        sOptions.documentRoot = sFolder->GetPath() / "root";
        // /echo answers with the X-Zandrel-Field and Range request fields joined by '|', so a test
        // sees what the client sent. /chunked/ passes through sub_filter, which rewrites the body,
        // so nginx sends it without a length. /private/ demands basic authentication against the
        // htpasswd file above.
        sOptions.serverConfig = "location = /echo { return 200 \"$http_x_zandrel_field|$http_range\"; }\n"
                                "location = /moved { return 302 /data.bin; }\n"
                                "location /chunked/ { sub_filter 'body' 'BODY'; sub_filter_types *; }\n"
                                "location = /get.php { add_header Content-Disposition "
                                "'attachment; filename=\"Tool.pkg\"'; return 200 \"package\"; }\n"
                                "location /private/ { auth_basic \"private\"; auth_basic_user_file " +
                                (sFolder->GetPath() / "htpasswd").string() + "; }\n";
    }

    // Resets the static options and removes the folder, so nothing of this suite reaches the next
    // one.
    static void TearDownTestSuite()
    {
        sOptions = NginxServer::Options();
        sFolder.reset();
    }

protected:
    // A fresh server per test keeps its request log to this test's requests. The assertion stops
    // the test when nginx did not start, and shows the reason.
    void SetUp() override
    {
        mServer = std::make_unique<NginxServer>(sOptions);
        ASSERT_TRUE(mServer->IsRunning()) << mServer->GetStartError();
    }

    std::string Url(const std::string& path) const { return mServer->GetHttpUrl(path); }

    std::string UrlWithUser(const std::string& userInfo, const std::string& path) const
    {
        return "http://" + userInfo + "@127.0.0.1:" + std::to_string(mServer->GetHttpPort()) + path;
    }

    // The next request nginx saw in this test, in order.
    NginxRequest NextRequest() { return mServer->WaitForRequest(mNextRequest++); }

    static std::unique_ptr<ScratchFolder> sFolder;
    static NginxServer::Options sOptions;
    std::unique_ptr<NginxServer> mServer;
    // Built anew for each test, so a start position or session from one test never carries into
    // another.
    HttpClient mClient;
    // Index of the next logged request this test expects. Each NextRequest call advances it, so
    // the calls must follow the order of the requests made.
    size_t mNextRequest = 0;
};

std::unique_ptr<ScratchFolder> HttpClientTest::sFolder;
NginxServer::Options HttpClientTest::sOptions;

// A value no real length takes (an unknown length shows as -1). It tells the status test to skip
// the length check.
constexpr int64_t kAnyLength = -100;

struct StatusCase;
void PrintTo(const StatusCase& row, std::ostream* out);

struct StatusCase
{
    std::string name;
    std::string path;
    int64_t startPosition;
    bool ok;
    // The client's verdict, while serverStatus is what nginx logged for the same request.
    HttpResult result;
    int serverStatus;
    std::string body; // checked when not empty
    int64_t totalLength;
};

void PrintTo(const StatusCase& row, std::ostream* out)
{
    *out << row.name;
}

class HttpClientStatusTest : public HttpClientTest, public ::testing::WithParamInterface<StatusCase>
{
};

// Checks the logged status beside the client's verdict, so a row proves both what was answered and
// how the client judged it.
TEST_P(HttpClientStatusTest, AnswersAsTheStatusRulesSay)
{
    const StatusCase& row = GetParam();
    mClient.SetStartPosition(row.startPosition);
    // SetStartPosition must come before the request, since Get turns it into the Range field it
    // sends.
    const HttpTransfer transfer = Fetch(mClient, Url(row.path));
    EXPECT_EQ(transfer.ok, row.ok);
    EXPECT_EQ(transfer.result, row.result);
    EXPECT_EQ(NextRequest().status, row.serverStatus);
    if (!row.body.empty())
    {
        EXPECT_EQ(transfer.body, row.body);
    }
    if (row.totalLength != kAnyLength)
    {
        EXPECT_EQ(transfer.totalLength, row.totalLength);
    }
}

// A 206 from byte 5 is complete, and its total length is still the whole 20000. A 416 at exactly
// the length counts as nothing left, while one past it fails. A 302 is not followed and counts as
// content. A body without length reports a total of -1.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpClientStatusTest,
    ::testing::Values(
        StatusCase{"WholeFile", "/data.bin", 0, true, HttpResult::Complete, 200, kData, 20000},
        StatusCase{"RangeFromFive", "/data.bin", 5, true, HttpResult::Complete, 206, kData.substr(5), 20000},
        StatusCase{"Missing", "/missing.json", 0, false, HttpResult::Failed, 404, "", kAnyLength},
        // Everything from the start position on is there already: accepted with nothing to read.
        StatusCase{"RangeAtEndIsComplete", "/data.bin", 20000, true, HttpResult::Complete, 416, "", 20000},
        StatusCase{"RangePastEndIsRefused", "/data.bin", 30000, false, HttpResult::Failed, 416, "",
                   kAnyLength},
        StatusCase{"NotFollowedFound", "/moved", 0, true, HttpResult::Complete, 302, "", kAnyLength},
        StatusCase{"WithoutLength", "/chunked/page.txt", 0, true, HttpResult::Complete, 200,
                   "a BODY sent without its length", -1}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// The 302 is not followed. Its own body, nginx's page that mentions 302, is delivered, and the
// first request logged is to /moved itself.
TEST_F(HttpClientTest, DeliversTheBodyOfAFoundAnswerAsContent)
{
    const HttpTransfer transfer = Fetch(mClient, Url("/moved"));
    ASSERT_TRUE(transfer.ok);
    EXPECT_NE(transfer.body.find("302"), std::string::npos);
    EXPECT_EQ(NextRequest().target, "/moved");
}

// At position 0 no Range field goes out. From position 5 the client sends "bytes=5-", and the
// caller's own Range field does not win over it.
TEST_F(HttpClientTest, SendsRangeOnlyFromPositionOne)
{
    Fetch(mClient, Url("/small.bin"));
    EXPECT_EQ(NextRequest().range, "");
    mClient.SetStartPosition(5);
    Fetch(mClient, Url("/small.bin"), {{"Range", "bytes=1-2"}});
    EXPECT_EQ(NextRequest().range, "bytes=5-");
    // The start position stays in force for the next request.
    Fetch(mClient, Url("/small.bin"));
    EXPECT_EQ(NextRequest().range, "bytes=5-");
}

// Resumes at 900 of a 1000-byte file. The total length still reports the whole 1000, and reading
// the last 100 bytes brings the position to 1000 and the progress to 1.0.
TEST_F(HttpClientTest, ReportsProgressOfTheWholeResourceWhenResuming)
{
    mClient.SetStartPosition(900);
    mClient.Get(Url("/small.bin"), {});
    ASSERT_TRUE(mClient.IsOk());
    EXPECT_EQ(mClient.GetTotalLength(), 1000);
    // Stands in for a partly written download. It already holds 900 bytes, and writing goes on
    // after them.
    std::stringstream file(std::string(900, 'x'));
    file.seekp(900);
    ASSERT_TRUE(mClient.HasBytesToRead());
    EXPECT_EQ(mClient.Read(file), 100);
    EXPECT_EQ(mClient.GetPosition(), 1000);
    EXPECT_DOUBLE_EQ(mClient.GetProgress(), 1.0);
    EXPECT_FALSE(mClient.HasBytesToRead());
    EXPECT_EQ(mClient.GetResult(), HttpResult::Complete);
}

// The path's "%20" is encoded again to "%2520", and ';' and ',' in the query become %3B and %2C.
// nginx decodes once and so finds the file whose name holds "%20".
TEST_F(HttpClientTest, EncodesTheRequestTargetTwice)
{
    const HttpTransfer transfer = Fetch(mClient, Url("/dir%20x/file.txt?a=1;b=2,3"));
    EXPECT_EQ(NextRequest().target, "/dir%2520x/file.txt?a=1%3Bb=2%2C3");
    EXPECT_EQ(transfer.body, "found by its escaped name");
}

// A URL given without a scheme is taken as plain http, so the session it opens is not secure.
TEST_F(HttpClientTest, PutsHttpBeforeAUrlWithoutScheme)
{
    const HttpTransfer transfer =
        Fetch(mClient, "127.0.0.1:" + std::to_string(mServer->GetHttpPort()) + "/small.bin");
    EXPECT_TRUE(transfer.ok);
    EXPECT_EQ(transfer.body.size(), 1000u);
    // GetSession gives the client's current Poco session, which lets tests see its security, port
    // and timeout.
    EXPECT_FALSE(mClient.GetSession()->secure());
}

// The echo body is the field's value, a '|' and an empty Range. This shows the extra field arrived
// and no Range was added at position 0.
TEST_F(HttpClientTest, SendsExtraHeaderFields)
{
    const HttpTransfer transfer = Fetch(mClient, Url("/echo"), {{"X-Zandrel-Field", "value 1"}});
    EXPECT_EQ(transfer.body, "value 1|");
}

struct AuthCase;
void PrintTo(const AuthCase& row, std::ostream* out);

struct AuthCase
{
    std::string name;
    std::string userInfo; // empty: no user information
    bool ok;
    std::string serverUser;
};

void PrintTo(const AuthCase& row, std::ostream* out)
{
    *out << row.name;
}

class HttpClientAuthTest : public HttpClientTest, public ::testing::WithParamInterface<AuthCase>
{
};

TEST_P(HttpClientAuthTest, AuthenticatesWithTheUserInformationOfTheUrl)
{
    const AuthCase& row = GetParam();
    const std::string url =
        row.userInfo.empty() ? Url("/private/secret.txt") : UrlWithUser(row.userInfo, "/private/secret.txt");
    // Fetch needs no extra fields here, so any credentials sent can only come from the URL.
    const HttpTransfer transfer = Fetch(mClient, url);
    EXPECT_EQ(transfer.ok, row.ok);
    const NginxRequest request = NextRequest();
    EXPECT_EQ(request.status, row.ok ? 200 : 401);
    EXPECT_EQ(request.user, row.serverUser);
}

// A user without a colon logs in with an empty password. A wrong password still puts the user name
// in nginx's log. With no user information, nothing is sent and nginx answers 401.
INSTANTIATE_TEST_SUITE_P(Credentials, HttpClientAuthTest,
                         ::testing::Values(AuthCase{"UserAndPassword", kUser + ":" + kPassword, true, kUser},
                                           AuthCase{"WrongPassword", kUser + ":wrong", false, kUser},
                                           AuthCase{"UserWithoutColonHasEmptyPassword", "solo", true, "solo"},
                                           AuthCase{"NoUserInformation", "", false, ""}),
                         [](const ::testing::TestParamInfo<AuthCase>& info) { return info.param.name; });

// The caller's Authorization field, written in lower case, wins over the URL's credentials, so
// nginx logs kUser rather than "nobody".
TEST_F(HttpClientTest, CallersAuthorizationFieldReplacesTheUrlCredentials)
{
    const HttpTransfer transfer =
        Fetch(mClient, UrlWithUser("nobody:nothing", "/private/secret.txt"),
              {{"authorization", "Basic " + std::string("YWxpY2U6czNjcmV0LVB3")}}); // alice:s3cret-Pw
    EXPECT_TRUE(transfer.ok);
    EXPECT_EQ(NextRequest().user, kUser);
}

// Each of the three requests logs an "Authenticate with" line naming only the user. The refused
// connection logs its URL with the user kept and the password removed, and the password appears
// nowhere in the recorded text.
TEST_F(HttpClientTest, NeverLogsThePasswordOfTheUrl)
{
    LogLineRecorder log(sFolder->GetPath(), {"web debug", "download debug"});
    Fetch(mClient, UrlWithUser(kUser + ":" + kPassword, "/private/secret.txt"));
    Fetch(mClient, UrlWithUser(kUser + ":" + kPassword, "/private/missing.txt"));
    // A refused connection logs the URL itself.
    Fetch(mClient, "http://" + kUser + ":" + kPassword + "@127.0.0.1:1/x");
    EXPECT_EQ(log.Find("Authenticate with " + kUser).size(), 3u);
    EXPECT_EQ(log.Find("Error connecting to http://" + kUser + "@127.0.0.1:1/x: ").size(), 1u);
    EXPECT_EQ(log.GetText().find(kPassword), std::string::npos) << log.GetText();
}

// The refused request is logged as one error line that holds the status line, the response fields
// and nginx's body.
TEST_F(HttpClientTest, LogsTheStatusLineFieldsAndBodyOfARefusedRequest)
{
    LogLineRecorder log(sFolder->GetPath(), {"web debug"});
    Fetch(mClient, Url("/missing.json"));
    const std::vector<std::string> lines = log.Find("Request /missing.json failed,\n  response:\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("HTTP/1.1 404 Not Found"), std::string::npos);
    EXPECT_NE(lines[0].find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(lines[0].find("<title>404 Not Found</title>"), std::string::npos);
    EXPECT_NE(lines[0].find("| error   |"), std::string::npos);
}

// The extension comes from the Content-Disposition file name when there is one. Otherwise it comes
// from the URL path, so ".zip" after the '?' is ignored. A path without a file name gives none.
TEST_F(HttpClientTest, TakesTheExtensionFromContentDisposition)
{
    EXPECT_EQ(Fetch(mClient, Url("/get.php")).extension, ".pkg");
    EXPECT_EQ(Fetch(mClient, Url("/data.bin?x=1.zip")).extension, ".bin");
    EXPECT_EQ(Fetch(mClient, Url("/")).extension, "");
}

// The same host and port keep the very same session object. The fault server listens on another
// port, so it gets a new session.
TEST_F(HttpClientTest, ReusesTheSessionForTheSameHostAndPort)
{
    Fetch(mClient, Url("/small.bin"));
    const Poco::Net::HTTPClientSession* first = mClient.GetSession();
    Fetch(mClient, Url("/data.bin"));
    EXPECT_EQ(mClient.GetSession(), first);

    FaultServer other;
    other.RouteContent("/small.bin", "other");
    // The body comes from the fault server, which shows that the request really went to the new
    // port.
    EXPECT_EQ(Fetch(mClient, other.GetUrl("/small.bin")).body, "other");
    EXPECT_NE(mClient.GetSession(), first);
    EXPECT_EQ(mClient.GetSession()->getPort(), other.GetPort());
}

// A session shows a 10-second timeout before any request, and 60 seconds once a request has been
// made on it.
TEST_F(HttpClientTest, KeepsTheLibraryTimeoutsForNewSessions)
{
    EXPECT_EQ(mClient.GetSession()->getTimeout().totalSeconds(), 10);
    Fetch(mClient, Url("/small.bin"));
    EXPECT_EQ(mClient.GetSession()->getTimeout().totalSeconds(), 60);
}

// Nothing listens on port 1 of loopback, so the connection is refused.
TEST_F(HttpClientTest, ReportsARefusedConnectionAsConnectionFailed)
{
    const HttpTransfer transfer = Fetch(mClient, "http://127.0.0.1:1/data.bin");
    EXPECT_FALSE(transfer.ok);
    EXPECT_EQ(transfer.result, HttpResult::ConnectionFailed);
}

// A port beyond 65535 makes Poco's URI parsing throw out of Get, and the result stays None because
// no request started.
TEST_F(HttpClientTest, LetsAnUnparsableUrlThrow)
{
    EXPECT_THROW(mClient.Get("http://127.0.0.1:99999999/x", {}), Poco::SyntaxException);
    EXPECT_EQ(mClient.GetResult(), HttpResult::None);
}

// Before any Get there is no response stream. HasBytesToRead is false and logs that fact once, and
// Read writes nothing.
TEST_F(HttpClientTest, ReportsHasBytesToReadWithoutBody)
{
    LogLineRecorder log(sFolder->GetPath(), {"download debug"});
    EXPECT_FALSE(mClient.HasBytesToRead());
    EXPECT_EQ(mClient.GetResult(), HttpResult::None);
    EXPECT_EQ(log.Find("HttpClient::HasBytesToRead no input stream").size(), 1u);
    std::ostringstream out;
    EXPECT_EQ(mClient.Read(out), 0);
}

// Answers nginx does not give on demand come from the fault server.
struct FaultCase;
void PrintTo(const FaultCase& row, std::ostream* out);

struct FaultCase
{
    std::string name;
    FaultServer::Reply reply;
    int64_t startPosition;
    bool ok;
    HttpResult result;
    std::string logText; // expected in some line, when not empty
};

void PrintTo(const FaultCase& row, std::ostream* out)
{
    *out << row.name;
}

// Builds a scripted answer. With sendLength false there is no Content-Length, so the body ends
// when the connection closes. cutAfter, left at -1 for none, stops the body after that many bytes.
// The reason phrase is "Range Not Satisfiable" for 416 and "OK" otherwise.
FaultServer::Reply MakeReply(int status, std::vector<std::pair<std::string, std::string>> headers,
                             std::string body, bool sendLength = true, int64_t cutAfter = -1)
{
    FaultServer::Reply reply;
    reply.status = status;
    reply.reason = status == 416 ? "Range Not Satisfiable" : "OK";
    reply.headers = std::move(headers);
    reply.body = std::move(body);
    reply.sendContentLength = sendLength;
    reply.cutAfter = cutAfter;
    return reply;
}

// A client, a fault server and a folder for the log.
class FaultServerClientTest : public ::testing::Test
{
protected:
    ScratchFolder mFolder{"http-fault"};
    FaultServer mServer;
    HttpClient mClient;
};

class HttpClientFaultTest : public FaultServerClientTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(HttpClientFaultTest, ReportsTheOutcome)
{
    const FaultCase& row = GetParam();
    const FaultServer::Reply reply = row.reply;
    // The reply is captured by value, so the route owns its own copy, whatever becomes of row.
    mServer.Route("/file.php", [reply](const FaultServer::Request&) { return reply; });
    LogLineRecorder log(mFolder.GetPath(), {"web debug", "download debug"});
    mClient.SetStartPosition(row.startPosition);
    const HttpTransfer transfer = Fetch(mClient, mServer.GetUrl("/file.php"));
    EXPECT_EQ(transfer.ok, row.ok);
    EXPECT_EQ(transfer.result, row.result);
    if (!row.logText.empty())
    {
        EXPECT_FALSE(log.Find(row.logText).empty()) << log.GetText();
    }
}

// A body cut at 200 of 500 bytes starts fine and ends Interrupted. A body without length is
// complete at close. A length of "12abc" fails as ConnectionFailed, but "1,000" is read as 1000. A
// 416 without Content-Range fails as ConnectionFailed. A 416 with a bad total, or with no slash,
// is Failed. A total of 900 is complete at position 900 but failed at 800. Statuses 201 and 202
// are accepted, and 204 is refused.
INSTANTIATE_TEST_SUITE_P(
    Faults, HttpClientFaultTest,
    ::testing::Values(
        FaultCase{"BodyCutBeforeItsLength", MakeReply(200, {}, std::string(500, 'x'), true, 200), 0, true,
                  HttpResult::Interrupted, "HttpClient::HasBytesToRead: Error"},
        FaultCase{"BodyWithoutLengthEndsAtClose", MakeReply(200, {}, std::string(300, 'x'), false), 0, true,
                  HttpResult::Complete, "ContentLength not found in response of request /file.php"},
        FaultCase{"LengthThatIsNoNumber", MakeReply(200, {{"Content-Length", "12abc"}}, "x"), 0, false,
                  HttpResult::ConnectionFailed, "Error connecting to "},
        FaultCase{"LengthWithThousandsSeparator",
                  MakeReply(200, {{"Content-Length", "1,000"}}, std::string(1000, 'x')), 0, true,
                  HttpResult::Complete, ""},
        FaultCase{"RangeNotSatisfiableWithoutContentRange", MakeReply(416, {}, ""), 10, false,
                  HttpResult::ConnectionFailed, "Error connecting to "},
        FaultCase{"RangeNotSatisfiableWithBadTotal", MakeReply(416, {{"Content-Range", "bytes */9x"}}, ""),
                  10, false, HttpResult::Failed, "Bad response header: Content-Range: bytes */9x"},
        FaultCase{"RangeNotSatisfiableWithoutSlash", MakeReply(416, {{"Content-Range", "bytes 10"}}, ""), 10,
                  false, HttpResult::Failed, "Request /file.php failed"},
        FaultCase{"RangeNotSatisfiableAtTheEnd", MakeReply(416, {{"Content-Range", "bytes */900"}}, ""), 900,
                  true, HttpResult::Complete, "HttpClient::HasBytesToRead: Complete"},
        FaultCase{"RangeNotSatisfiableBeforeTheEnd", MakeReply(416, {{"Content-Range", "bytes */900"}}, ""),
                  800, false, HttpResult::Failed, "Request /file.php failed"},
        FaultCase{"AcceptedStatusCreated", MakeReply(201, {}, "made"), 0, true, HttpResult::Complete, ""},
        FaultCase{"AcceptedStatusAccepted", MakeReply(202, {}, "queued"), 0, true, HttpResult::Complete, ""},
        FaultCase{"RefusedStatusNoContent", MakeReply(204, {}, "", false), 0, false, HttpResult::Failed, ""}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A caller's header field is written only when its text cannot end its line early: a CR or LF
// would let the rest of the text stand as fields of its own.
struct HeaderFieldCase;
void PrintTo(const HeaderFieldCase& row, std::ostream* out);

struct HeaderFieldCase
{
    std::string name;
    std::string fieldName;
    std::string fieldValue;
    bool sent;
};

void PrintTo(const HeaderFieldCase& row, std::ostream* out)
{
    *out << row.name;
}

class HttpClientHeaderFieldTest : public FaultServerClientTest,
                                  public ::testing::WithParamInterface<HeaderFieldCase>
{
};

// The first request, with only X-Kept, sets the baseline set of fields. The second adds the row's
// field. A refused field must leave the fields equal to the baseline and log one refusal, and
// X-Injected must never arrive as a field of its own.
TEST_P(HttpClientHeaderFieldTest, SendsOnlyFieldsThatStayOnTheirLine)
{
    const HeaderFieldCase& row = GetParam();
    mServer.RouteContent("/file.bin", "content");
    LogLineRecorder log(mFolder.GetPath(), {"web debug"});
    Fetch(mClient, mServer.GetUrl("/file.bin"), {{"X-Kept", "kept"}});

    const HttpTransfer transfer =
        Fetch(mClient, mServer.GetUrl("/file.bin"), {{"X-Kept", "kept"}, {row.fieldName, row.fieldValue}});

    EXPECT_TRUE(transfer.ok);
    EXPECT_EQ(transfer.body, "content");
    const auto requests = mServer.GetRequests("/file.bin");
    ASSERT_EQ(requests.size(), 2u);
    const FaultServer::Request& plain = requests[0];
    const FaultServer::Request& request = requests[1];
    EXPECT_EQ(request.Header("X-Kept"), "kept");
    EXPECT_FALSE(request.HasHeader("X-Injected")) << request.Header("X-Injected");
    const size_t refusals = log.Find("not sent: its name or value holds a character").size();
    if (row.sent)
    {
        EXPECT_EQ(request.Header(row.fieldName), row.fieldValue);
        // Exactly one field more than the baseline: the row's own, not split into two.
        EXPECT_EQ(request.headers.size(), plain.headers.size() + 1);
        EXPECT_EQ(refusals, 0u);
    }
    else
    {
        // Nothing of the field reached the server, and the request went out without it.
        EXPECT_EQ(request.headers, plain.headers);
        EXPECT_EQ(refusals, 1u) << log.GetText();
    }
}

// CR, LF, CR LF, NUL, escape or delete in the value refuse the field. So do a line end, colon,
// blank or emptiness in the name. A tab or bytes above ASCII in the value pass.
INSTANTIATE_TEST_SUITE_P(
    Fields, HttpClientHeaderFieldTest,
    ::testing::Values(
        HeaderFieldCase{"CarriageReturnLineFeedInValue", "X-Zandrel-Field", "x\r\nX-Injected: yes", false},
        HeaderFieldCase{"LineFeedInValue", "X-Zandrel-Field", "x\nX-Injected: yes", false},
        HeaderFieldCase{"CarriageReturnInValue", "X-Zandrel-Field", "x\rX-Injected: yes", false},
        HeaderFieldCase{"NulInValue", "X-Zandrel-Field", std::string("x\0y", 3), false},
        HeaderFieldCase{"EscapeInValue", "X-Zandrel-Field", "x\x1b[2J", false},
        HeaderFieldCase{"DeleteInValue", "X-Zandrel-Field", "x\x7f", false},
        HeaderFieldCase{"CarriageReturnLineFeedInName", "X-Zandrel-Field\r\nX-Injected", "yes", false},
        HeaderFieldCase{"ColonInName", "X-Injected: yes", "v", false},
        HeaderFieldCase{"BlankInName", "X-Injected yes", "v", false},
        HeaderFieldCase{"EmptyName", "", "v", false},
        HeaderFieldCase{"TabInsideValue", "X-Zandrel-Field", "a\tb", true},
        HeaderFieldCase{"BytesAboveAsciiInValue", "X-Zandrel-Field", "caf\xc3\xa9", true}),
    [](const ::testing::TestParamInfo<HeaderFieldCase>& info) { return info.param.name; });

// What a ranged request's answer says about where its body starts.
struct RangeAnswerCase;
void PrintTo(const RangeAnswerCase& row, std::ostream* out);

struct RangeAnswerCase
{
    std::string name;
    FaultServer::Reply reply;
    int64_t startAfterGet;
    int64_t totalLength;
    std::string body;
};

void PrintTo(const RangeAnswerCase& row, std::ostream* out)
{
    *out << row.name;
}

class HttpClientRangeAnswerTest : public FaultServerClientTest,
                                  public ::testing::WithParamInterface<RangeAnswerCase>
{
};

const std::string kWhole = MakeContent(1000);

// Asks from byte 10 with credentials in the URL. After Get, GetStartPosition says where the body
// really begins: 0 when the server ignored the range and sent the whole resource, and 10 for a 206
// or a satisfied 416. An ignored range is logged once, naming the user but never the password.
TEST_P(HttpClientRangeAnswerTest, StartsTheBodyWhereTheAnswerSays)
{
    const RangeAnswerCase& row = GetParam();
    const FaultServer::Reply reply = row.reply;
    mServer.Route("/file.bin", [reply](const FaultServer::Request&) { return reply; });
    LogLineRecorder log(mFolder.GetPath(), {"web debug"});
    const std::string url =
        "http://" + kUser + ":" + kPassword + "@127.0.0.1:" + std::to_string(mServer.GetPort()) + "/file.bin";
    mClient.SetStartPosition(10);

    const HttpTransfer transfer = Fetch(mClient, url);

    ASSERT_TRUE(transfer.ok);
    EXPECT_EQ(transfer.result, HttpResult::Complete);
    EXPECT_EQ(mServer.GetRequests("/file.bin").at(0).Header("Range"), "bytes=10-");
    // GetStartPosition is rewritten by the answer, not kept at what SetStartPosition asked for.
    EXPECT_EQ(mClient.GetStartPosition(), row.startAfterGet);
    EXPECT_EQ(transfer.totalLength, row.totalLength);
    EXPECT_EQ(transfer.body, row.body);
    // A start of 0 after Get marks a row whose answer began again from byte 0.
    const bool restarted = row.startAfterGet == 0;
    EXPECT_EQ(log.Find("Range from byte 10 ignored by http://" + kUser + "@127.0.0.1:").size(),
              restarted ? 1u : 0u);
    EXPECT_EQ(log.GetText().find(kPassword), std::string::npos);
}

// The full 1000 bytes under any status, with the reason "Whole", as a server that ignores Range
// sends them.
FaultServer::Reply WholeWithStatus(int status)
{
    FaultServer::Reply reply = MakeReply(status, {}, kWhole);
    reply.reason = "Whole";
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HttpClientRangeAnswerTest,
    ::testing::Values(RangeAnswerCase{"OkIsTheWholeResource", WholeWithStatus(200), 0, 1000, kWhole},
                      RangeAnswerCase{"CreatedIsTheWholeResource", WholeWithStatus(201), 0, 1000, kWhole},
                      RangeAnswerCase{"AcceptedIsTheWholeResource", WholeWithStatus(202), 0, 1000, kWhole},
                      RangeAnswerCase{"FoundIsTheWholeResource", WholeWithStatus(302), 0, 1000, kWhole},
                      RangeAnswerCase{
                          "PartialContentIsTheRest",
                          MakeReply(206, {{"Content-Range", "bytes 10-999/1000"}}, kWhole.substr(10)), 10,
                          1000, kWhole.substr(10)},
                      RangeAnswerCase{"SatisfiedRangeIsEmpty",
                                      MakeReply(416, {{"Content-Range", "bytes */10"}}, ""), 10, 10, ""}),
    [](const ::testing::TestParamInfo<RangeAnswerCase>& info) { return info.param.name; });

// Written from the start of a fresh output, the whole body of an ignored range ends at progress 1.
TEST(HttpClientIgnoredRangeTest, ReportsProgressOfTheWholeBody)
{
    FaultServer server;
    server.Route("/file.bin", [](const FaultServer::Request&) { return MakeReply(200, {}, kWhole); });
    HttpClient client;
    // Position 900 is asked for, but the server sends all 1000 bytes. The client starts again at
    // 0, so the position ends at 1000, not 1900, and the progress at 1.0.
    client.SetStartPosition(900);
    client.Get(server.GetUrl("/file.bin"), {});
    ASSERT_TRUE(client.IsOk());
    std::ostringstream out;
    while (client.HasBytesToRead())
        client.Read(out);
    EXPECT_EQ(client.GetPosition(), 1000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
}

// A body that arrives slowly: what one read takes, and how a wait for bytes ends.

const std::string kSlowBody = MakeContent(20000);
// Bytes sent before the cut or stall. The first read must return exactly these.
constexpr int64_t kFirstBytes = 100;

// The first bytes of kSlowBody, then a stall until released, or the connection closed.
FaultServer::Reply SlowReply(bool stall)
{
    FaultServer::Reply reply = MakeReply(200, {}, kSlowBody);
    reply.cutAfter = kFirstBytes;
    reply.stallAfterCut = stall;
    return reply;
}

// The first read must return within 5 seconds with only the 100 bytes that arrived, not wait to
// fill a block. After the stall is released, the rest follows and the output equals the whole
// body.
TEST_F(FaultServerClientTest, ReadTakesWhatHasArrivedWithoutWaitingForAWholeBlock)
{
    mServer.Route("/slow.bin", [](const FaultServer::Request&) { return SlowReply(true); });
    mClient.Get(mServer.GetUrl("/slow.bin"), {});
    ASSERT_TRUE(mClient.IsOk());
    ASSERT_TRUE(mClient.HasBytesToRead());

    std::ostringstream out;
    auto first = std::async(std::launch::async, [this, &out] { return mClient.Read(out); });
    const bool returned = first.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Released whether or not the read returned, so a read stuck in the stall still ends and
    // first.get() cannot hang the test.
    mServer.ReleaseStalls();

    EXPECT_TRUE(returned) << "the read waited for more than had arrived";
    EXPECT_EQ(first.get(), kFirstBytes);
    while (mClient.HasBytesToRead())
        mClient.Read(out);
    EXPECT_EQ(mClient.GetResult(), HttpResult::Complete);
    EXPECT_TRUE(out.str() == kSlowBody);
}

// What the main thread does while the reader thread waits for the rest of the body.
enum class DuringWait
{
    Nothing,
    CutShort,
    ReleaseStall,
};

struct WaitCase;
void PrintTo(const WaitCase& row, std::ostream* out);

struct WaitCase
{
    std::string name;
    bool stall; // else the server closes after the first bytes
    DuringWait during;
    HttpResult result; // once the rest is read
    size_t bodySize;
};

void PrintTo(const WaitCase& row, std::ostream* out)
{
    *out << row.name;
}

class HttpClientWaitTest : public FaultServerClientTest, public ::testing::WithParamInterface<WaitCase>
{
};

// A read that waits for the rest of the body ends when the server sends it or hangs up, or at once
// when another thread cuts the transfer short.
TEST_P(HttpClientWaitTest, EndsAsTheServerOrTheCallerSays)
{
    const WaitCase& row = GetParam();
    const bool stall = row.stall;
    mServer.Route("/slow.bin", [stall](const FaultServer::Request&) { return SlowReply(stall); });
    // The route is set before Get, since the server answers each path from its routes.
    mClient.Get(mServer.GetUrl("/slow.bin"), {});
    ASSERT_TRUE(mClient.IsOk());
    std::ostringstream out;
    ASSERT_TRUE(mClient.HasBytesToRead());
    ASSERT_EQ(mClient.Read(out), kFirstBytes);

    auto wait = std::async(std::launch::async,
                           [this, &out]
                           {
                               while (mClient.HasBytesToRead())
                                   mClient.Read(out);
                           });
    // Gives the reader thread time to block in its wait before the stop or release arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (row.during == DuringWait::CutShort)
        mClient.CutShort();
    if (row.during == DuringWait::ReleaseStall)
        mServer.ReleaseStalls();
    const bool ended = wait.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // Ends a wait that did not end by itself.
    mServer.ReleaseStalls();
    // Joins the reader before out is inspected, so the stream is never read while the other thread
    // still writes it.
    wait.wait();

    EXPECT_TRUE(ended) << "the wait went on";
    EXPECT_EQ(mClient.GetResult(), row.result);
    EXPECT_TRUE(out.str() == kSlowBody.substr(0, row.bodySize));
}

// A stall then CutShort ends Interrupted with only the first 100 bytes. A released stall ends
// Complete with the whole body. A server that closes after 100 bytes ends Interrupted.
INSTANTIATE_TEST_SUITE_P(
    Waits, HttpClientWaitTest,
    ::testing::Values(WaitCase{"CutShortDuringAStall", true, DuringWait::CutShort, HttpResult::Interrupted,
                               static_cast<size_t>(kFirstBytes)},
                      WaitCase{"StallReleased", true, DuringWait::ReleaseStall, HttpResult::Complete,
                               kSlowBody.size()},
                      WaitCase{"ConnectionClosed", false, DuringWait::Nothing, HttpResult::Interrupted,
                               static_cast<size_t>(kFirstBytes)}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

// A client cut short fails every later request without connecting, until it is let go on.
TEST_F(FaultServerClientTest, CutShortHoldsUntilTransfersAreAllowedAgain)
{
    mServer.RouteContent("/file.bin", kSlowBody);
    // A stop given before any Get makes the next Get fail as ConnectionFailed without connecting.
    mClient.CutShort();
    mClient.Get(mServer.GetUrl("/file.bin"), {});
    EXPECT_FALSE(mClient.IsOk());
    EXPECT_EQ(mClient.GetResult(), HttpResult::ConnectionFailed);

    // Lifts the stop. Only from here on do requests connect again.
    mClient.AllowTransfers();
    std::ostringstream out;
    mClient.Get(mServer.GetUrl("/file.bin"), {});
    ASSERT_TRUE(mClient.IsOk());
    while (mClient.HasBytesToRead())
        mClient.Read(out);
    EXPECT_EQ(mClient.GetResult(), HttpResult::Complete);
    EXPECT_TRUE(out.str() == kSlowBody);
    // The server takes one connection after another, so a first one would have been taken by now.
    EXPECT_EQ(mServer.GetConnectionCount(), 1) << "the request cut short connected";
}

struct DispositionCase;
void PrintTo(const DispositionCase& row, std::ostream* out);

struct DispositionCase
{
    std::string name;
    std::string disposition;
    std::string extension;
};

void PrintTo(const DispositionCase& row, std::ostream* out)
{
    *out << row.name;
}

class HttpClientDispositionTest : public ::testing::TestWithParam<DispositionCase>
{
protected:
    FaultServer mServer;
    HttpClient mClient;
};

TEST_P(HttpClientDispositionTest, DerivesTheExtension)
{
    const std::string disposition = GetParam().disposition;
    mServer.Route("/get.php",
                  [disposition](const FaultServer::Request&) {
                      return MakeReply(200, {{"Content-Disposition", disposition}}, "x");
                  });
    EXPECT_EQ(Fetch(mClient, mServer.GetUrl("/get.php")).extension, GetParam().extension);
}

// A quoted or unquoted file name gives the text from its last dot, so "Tool.v2.pkg" gives ".pkg".
// A name without a dot, a quoted name with a blank, or no file name falls back to the URL's
// ".php".
INSTANTIATE_TEST_SUITE_P(
    Dispositions, HttpClientDispositionTest,
    ::testing::Values(DispositionCase{"Quoted", "attachment; filename=\"Tool.pkg\"", ".pkg"},
                      DispositionCase{"Unquoted", "attachment;filename=Tool.v2.pkg", ".pkg"},
                      DispositionCase{"WithoutDotKeepsUrlExtension", "attachment; filename=Tool", ".php"},
                      DispositionCase{"BlankCutsTheName", "attachment; filename=\"Setup Tool.pkg\"", ".php"},
                      DispositionCase{"NoFileName", "inline", ".php"}),
    [](const ::testing::TestParamInfo<DispositionCase>& info) { return info.param.name; });

} // namespace

namespace
{

// The body of an answer with a length is read to that length and no further, in whole blocks as
// in a block's last bytes, whatever the server sends after it.
TEST_F(FaultServerClientTest, ReadsABodyToItsAnnouncedLengthAndNoFurther)
{
    // Three whole blocks and 10 bytes, so the last read is a partial block. The text sent after
    // the announced length must not reach the body.
    const std::string announced(3 * HttpClient::kBlockSize + 10, 'a');
    const FaultServer::Reply reply = MakeReply(200, {{"Content-Length", std::to_string(announced.size())}},
                                               announced + "beyond its length");
    mServer.Route("/file.bin", [reply](const FaultServer::Request&) { return reply; });
    const HttpTransfer transfer = Fetch(mClient, mServer.GetUrl("/file.bin"));
    EXPECT_TRUE(transfer.ok);
    EXPECT_EQ(transfer.result, HttpResult::Complete);
    EXPECT_EQ(transfer.body.size(), announced.size());
    // Only 'a' bytes, so nothing of "beyond its length" slipped in.
    EXPECT_EQ(transfer.body.find_first_not_of('a'), std::string::npos);
}

// How a body is framed decides how it is read: a chunked body is decoded whatever length the
// answer also announces, and never read raw as that many bytes of its chunk framing.
struct FramingCase;
void PrintTo(const FramingCase& row, std::ostream* out);

struct FramingCase
{
    std::string name;
    // The length announced beside "Transfer-Encoding: chunked", or kNoLength, or kFramedLength.
    int64_t announced;
    HttpResult result;
};

void PrintTo(const FramingCase& row, std::ostream* out)
{
    *out << row.name;
}

class HttpClientFramingTest : public FaultServerClientTest, public ::testing::WithParamInterface<FramingCase>
{
};

constexpr int64_t kNoLength = -1;
// The length of the body as sent, chunk framing included.
constexpr int64_t kFramedLength = -2;
// More than a block, in chunks of another size.
const std::string kChunkedContent = MakeContent(HttpClient::kBlockSize + 30000);

TEST_P(HttpClientFramingTest, DecodesAChunkedBodyWhateverLengthItAnnounces)
{
    const FramingCase& row = GetParam();
    FaultServer::Reply reply = FaultServer::ServeChunked(kChunkedContent, 4000);
    if (row.announced != kNoLength)
    {
        // kFramedLength announces the size of the body as sent, framing included. That is more
        // than the decoded content, so decoding ends short of it and the result is Interrupted,
        // although the body is whole.
        const int64_t length =
            row.announced == kFramedLength ? static_cast<int64_t>(reply.body.size()) : row.announced;
        reply.headers.emplace_back("Content-Length", std::to_string(length));
    }
    mServer.Route("/file.bin", [reply](const FaultServer::Request&) { return reply; });

    const HttpTransfer transfer = Fetch(mClient, mServer.GetUrl("/file.bin"));

    ASSERT_TRUE(transfer.ok);
    EXPECT_EQ(transfer.result, row.result);
    EXPECT_EQ(transfer.body.size(), kChunkedContent.size());
    EXPECT_TRUE(transfer.body == kChunkedContent) << "the body holds its chunk framing";
}

INSTANTIATE_TEST_SUITE_P(
    Framings, HttpClientFramingTest,
    ::testing::Values(FramingCase{"ChunkedWithoutLength", kNoLength, HttpResult::Complete},
                      FramingCase{"ChunkedAnnouncingTheDecodedLength",
                                  static_cast<int64_t>(kChunkedContent.size()), HttpResult::Complete},
                      // The decoded body ends before the length it announced.
                      FramingCase{"ChunkedAnnouncingTheFramedLength", kFramedLength,
                                  HttpResult::Interrupted}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// One client, one answer after another, each framed another way than the one before: every body
// is read as its own answer frames it, whatever the previous one was or how it ended.
TEST_F(FaultServerClientTest, ReadsEachBodyAsItsOwnAnswerFramesIt)
{
    struct Step
    {
        const char* name;
        FaultServer::Reply reply;
        std::string body;
        HttpResult result;
    };
    const std::string content = MakeContent(3000);
    const std::vector<Step> steps{
        {"Length", MakeReply(200, {}, content), content, HttpResult::Complete},
        {"ChunkedAfterALength", FaultServer::ServeChunked(content, 700), content, HttpResult::Complete},
        {"LengthAfterChunks", MakeReply(200, {}, content), content, HttpResult::Complete},
        {"LengthCutShort", MakeReply(200, {}, content, true, 1000), content.substr(0, 1000),
         HttpResult::Interrupted},
        {"LengthAfterACut", MakeReply(200, {}, content), content, HttpResult::Complete},
        {"WithoutLengthAfterALength", MakeReply(200, {}, content, false), content, HttpResult::Complete},
        {"EmptyLength", MakeReply(200, {}, ""), "", HttpResult::Complete},
        {"ChunkedAfterAnEmptyLength", FaultServer::ServeChunked(content, 1000), content,
         HttpResult::Complete},
        {"ShorterLengthAfterChunks", MakeReply(200, {}, content.substr(0, 10)), content.substr(0, 10),
         HttpResult::Complete},
    };
    // Each step gets a path of its own, so an earlier route cannot answer it. The same client
    // reads the steps in order, so anything one answer left behind would show in the next.
    for (size_t index = 0; index < steps.size(); ++index)
    {
        const Step& step = steps[index];
        SCOPED_TRACE(step.name);
        const std::string path = "/step" + std::to_string(index);
        const FaultServer::Reply reply = step.reply;
        mServer.Route(path, [reply](const FaultServer::Request&) { return reply; });
        const HttpTransfer transfer = Fetch(mClient, mServer.GetUrl(path));
        EXPECT_TRUE(transfer.ok);
        EXPECT_EQ(transfer.result, step.result);
        EXPECT_TRUE(transfer.body == step.body) << transfer.body.size() << " bytes";
    }
}

// Counts the entries of /proc/self/fd, so it works on Linux only. The iterator's own descriptor is
// counted in both counts alike.
size_t CountOpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Every way a transfer ends, many times over on one client: none of them leaves a descriptor
// open, so a long-running downloader can always connect again.
TEST_F(FaultServerClientTest, LeavesNoDescriptorOpenWhicheverWayTransfersEnd)
{
    // Each round makes four connections (whole, missing, cut and drip). Its fifth request is
    // stopped before it connects.
    constexpr int kRounds = 25;
    const std::string content = MakeContent(5000);
    mServer.RouteContent("/whole.bin", content);
    mServer.Route("/cut.bin",
                  [content](const FaultServer::Request&) { return MakeReply(200, {}, content, true, 1000); });
    mServer.Route("/drip.bin",
                  [content](const FaultServer::Request&)
                  {
                      FaultServer::Reply reply = MakeReply(200, {}, content, true, 1000);
                      reply.dripInterval = std::chrono::milliseconds(10);
                      return reply;
                  });
    const size_t before = CountOpenDescriptors();

    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(Fetch(mClient, mServer.GetUrl("/whole.bin")).result, HttpResult::Complete);
        ASSERT_EQ(Fetch(mClient, mServer.GetUrl("/missing.bin")).result, HttpResult::Failed);
        ASSERT_EQ(Fetch(mClient, mServer.GetUrl("/cut.bin")).result, HttpResult::Interrupted);

        // Stopped half way while the server drips the rest.
        mClient.Get(mServer.GetUrl("/drip.bin"), {});
        ASSERT_TRUE(mClient.IsOk());
        std::ostringstream out;
        ASSERT_TRUE(mClient.HasBytesToRead());
        ASSERT_GT(mClient.Read(out), 0);
        // Stops the transfer while bytes are still arriving. The reads after it end with
        // Interrupted.
        mClient.CutShort();
        while (mClient.HasBytesToRead())
            mClient.Read(out);
        ASSERT_EQ(mClient.GetResult(), HttpResult::Interrupted);

        // Stopped before it connects.
        ASSERT_EQ(Fetch(mClient, mServer.GetUrl("/whole.bin")).result, HttpResult::ConnectionFailed);
        // Lifts the stop at the end of each round, so the next round's requests connect.
        mClient.AllowTransfers();
    }

    // The session's last socket, and the server's end of its last connection, may still be open.
    EXPECT_LE(CountOpenDescriptors(), before + 2) << "after " << kRounds * 4 << " connections";
}

// A listener on 127.0.0.1 that the test drives itself, one step at a time: it takes a connection,
// reads its request only when told, and never answers. Its small receive buffer keeps a large
// request from fitting into the buffers between the two ends.
class HeldRequestListener final
{
public:
    // The buffer size is set before listen, so the accepted connection is created with it. The
    // zeroed address leaves the port at 0, so the system picks one, and getsockname reads it back.
    // If any step fails, mPort stays 0 and Accept returns false.
    HeldRequestListener() : mListener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int bufferSize = 16 * 1024;
        ::setsockopt(mListener.Get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // bind, listen and getsockname run in order, and each runs only if the one before returned
        // 0.
        if (::bind(mListener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(mListener.Get(), 1) == 0 &&
            ::getsockname(mListener.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
            mPort = ntohs(address.sin_port);
    }

    std::string GetUrl(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(mPort) + path;
    }

    // Whether a connection came within the time.
    bool Accept(std::chrono::milliseconds timeout)
    {
        pollfd listener{mListener.Get(), POLLIN, 0};
        // mPort 0 marks a failed set-up. A poll result other than 1 means the time ran out or poll
        // failed.
        if (mPort == 0 || ::poll(&listener, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        // A failed accept leaves an invalid descriptor, which makes Accept return false.
        mConnection.Reset(::accept4(mListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        return mConnection.IsValid();
    }

    // Reads the request until its head is whole, the client hangs up, or the time is out; returns
    // the count of bytes read.
    size_t ReadRequest(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string head;
        std::vector<char> buffer(256 * 1024);
        // Only what came last is searched: the head grows to many megabytes.
        size_t searched = 0;
        // The blank line that ends the head may straddle two receives. So each search starts 3
        // bytes before the previous end: with a head of 1000 bytes, the next search starts at 997.
        while (head.find("\r\n\r\n", searched) == std::string::npos)
        {
            searched = head.size() < 3 ? 0 : head.size() - 3;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd connection{mConnection.Get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&connection, 1, static_cast<int>(left.count())) != 1)
                break;
            const ssize_t count = ::recv(mConnection.Get(), buffer.data(), buffer.size(), 0);
            // 0 means the client hung up, and a negative count is an error. Either one ends the
            // read.
            if (count <= 0)
                break;
            head.append(buffer.data(), static_cast<size_t>(count));
        }
        return head.size();
    }

    // Hangs up without an answer.
    void Close() { mConnection.Reset(); }

private:
    Zandrel::Platform::FileDescriptor mListener;
    Zandrel::Platform::FileDescriptor mConnection;
    uint16_t mPort = 0;
};

// A stop that comes while the request is being sent, before the connection is watched: watching it
// then shuts it down at once, so that the transfer does not wait for an answer until the receive
// time-out.
TEST(HttpClientStopWhileSendingTest, EndsTheTransferAtOnce)
{
    HeldRequestListener listener;
    HttpClient client;
    // Far more than the socket buffers of both ends hold: sending it waits for the listener.
    const std::string padding(16 * 1024 * 1024, 'p');
    // Get runs on another thread, because it blocks while the listener leaves the request unread.
    auto get = std::async(std::launch::async,
                          [&] {
                              client.Get(listener.GetUrl("/file.bin"), {{"X-Padding", padding}});
                          });
    // Accepting only proves the connection. Nothing of the request has been read yet, so the
    // client is still sending.
    const bool connected = listener.Accept(std::chrono::seconds(10));
    // Connected, so past the test for an earlier stop, and still sending, so not yet watching.
    client.CutShort();
    // Reading lets the client finish sending, after which it would wait for an answer. The stop
    // must end that wait at once.
    const size_t received = connected ? listener.ReadRequest(std::chrono::seconds(10)) : 0;
    const bool prompt = get.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // Ends a wait for the answer that the stop did not end.
    listener.Close();
    get.wait();

    ASSERT_TRUE(connected);
    EXPECT_GT(received, 0u) << "nothing of the request was sent";
    EXPECT_TRUE(prompt) << "the transfer waited for an answer after the stop";
    EXPECT_FALSE(client.IsOk());
    // A stop during sending counts as ConnectionFailed, the same as a stop before connecting.
    EXPECT_EQ(client.GetResult(), HttpResult::ConnectionFailed);
}

// An empty resource has a total of 0, nothing to read and a Complete result at once, yet its
// progress stays at 0.0.
TEST(HttpClientEmptyBodyTest, KeepsAProgressOfZeroForAnEmptyResource)
{
    FaultServer server;
    server.RouteContent("/empty.bin", "");
    HttpClient client;
    client.Get(server.GetUrl("/empty.bin"), {});
    ASSERT_TRUE(client.IsOk());
    EXPECT_EQ(client.GetTotalLength(), 0);
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), HttpResult::Complete);
    EXPECT_EQ(client.GetProgress(), 0.0);
}

} // namespace
