/*
 * Tests a local HTTP(S) test server that serves routed replies with deliberate faults: byte
 * ranges, bodies cut short under a full Content-Length, bodies without a length, stalls and drips.
 * Each test routes a path to a reply, reads it back with a Poco client session through Fetch, and
 * compares status, headers and body with what the reply asked for, plus the server's recorded
 * requests and its stall and drip counters. The parameterized suite crosses six hold-up shapes
 * with plain HTTP and HTTPS, releasing stalls before the request so that every shape must still
 * deliver the whole content.
 */
#include "support/FaultServer.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include "support/ScratchFolder.h"
#include "support/TestCa.h"

namespace Zandrel::Test
{
namespace
{
// What one response carried, as the client saw it; body is whatever arrived before the stream
// ended, so a cut reply shows up as a short body rather than an error.
struct Fetched
{
    int status = 0;
    bool hasLength = false;
    std::string contentRange;
    std::string body;
    bool chunked = false;
};

// Sends one HTTP/1.1 GET on the given session, with a Range header only when range is non-empty,
// then copies the body until the stream ends.
Fetched Fetch(Poco::Net::HTTPClientSession& session, const std::string& path, const std::string& range = {})
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!range.empty())
    {
        request.set("Range", range);
    }
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Fetched fetched;
    fetched.status = response.getStatus();
    fetched.hasLength = response.hasContentLength();
    fetched.contentRange = response.get("Content-Range", "");
    std::ostringstream body;
    Poco::StreamCopier::copyStream(in, body);
    fetched.body = body.str();
    fetched.chunked = response.getChunkedTransferEncoding();
    return fetched;
}

// Opens its own plain session to the loopback port on each call, so every fetch is a separate
// connection.
Fetched Fetch(const FaultServer& server, const std::string& path, const std::string& range = {})
{
    Poco::Net::HTTPClientSession session("127.0.0.1", server.GetPort());
    return Fetch(session, path, range);
}

// Twenty bytes, so offsets 15 to 19 are "fghij" and offset 20 is one past the end.
const std::string kContent = "0123456789abcdefghij";
} // namespace

TEST(FaultServerTest, ServesRangesAndRecordsTheRangeHeader)
{
    FaultServer server;
    server.RouteContent("/file", kContent);

    const Fetched whole = Fetch(server, "/file");
    // "bytes=15-" asks for offset 15 to the end: bytes 15 to 19 of 20, hence 206 and "bytes
    // 15-19/20"; the query string must survive in the recorded target.
    const Fetched rest = Fetch(server, "/file?x=1", "bytes=15-");
    const Fetched past = Fetch(server, "/file", "bytes=20-");

    EXPECT_EQ(200, whole.status);
    EXPECT_EQ(kContent, whole.body);
    EXPECT_EQ(206, rest.status);
    EXPECT_EQ("fghij", rest.body);
    EXPECT_EQ("bytes 15-19/20", rest.contentRange);
    EXPECT_EQ(416, past.status);
    EXPECT_EQ("bytes */20", past.contentRange);
    const auto requests = server.GetRequests("/file");
    // All three requests are listed under "/file", the one with "?x=1" included, in the order they
    // were sent.
    ASSERT_EQ(3u, requests.size());
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    // Looked up as "range" though sent as "Range", so the header lookup ignores case.
    EXPECT_EQ("bytes=15-", requests[1].Header("range"));
    EXPECT_EQ("/file?x=1", requests[1].target);
}

TEST(FaultServerTest, CutsTheBodyWhileAnnouncingItWhole)
{
    FaultServer server;
    server.Route("/cut",
                 [](const FaultServer::Request& request)
                 {
                     FaultServer::Reply reply = FaultServer::ServeContent(kContent, request);
                     // Content-Length still announces all 20 bytes while only the first 7 are
                     // sent.
                     reply.cutAfter = 7;
                     return reply;
                 });

    const Fetched fetched = Fetch(server, "/cut");

    EXPECT_TRUE(fetched.hasLength);
    EXPECT_EQ(kContent.substr(0, 7), fetched.body);
}

TEST(FaultServerTest, AnswersWithoutContentLengthUntilClose)
{
    FaultServer server;
    server.Route("/open",
                 [](const FaultServer::Request&)
                 {
                     FaultServer::Reply reply;
                     reply.body = kContent;
                     // With no length, the client can only read until the server closes the
                     // connection.
                     reply.sendContentLength = false;
                     return reply;
                 });

    const Fetched fetched = Fetch(server, "/open");

    EXPECT_FALSE(fetched.hasLength);
    EXPECT_EQ(kContent, fetched.body);
}

TEST(FaultServerTest, StalledReplyGoesOnOnceReleased)
{
    FaultServer server;
    server.Route("/stall",
                 [](const FaultServer::Request&)
                 {
                     FaultServer::Reply reply;
                     reply.body = kContent;
                     reply.cutAfter = 4;
                     reply.stallAfterCut = true;
                     return reply;
                 });
    // Released before the request, so the stall after byte 4 goes on at once; it is still counted
    // once.
    server.ReleaseStalls();

    const Fetched fetched = Fetch(server, "/stall");

    EXPECT_EQ(kContent, fetched.body);
    EXPECT_EQ(1, server.GetStallCount());
}

TEST(FaultServerTest, DripsTheRestOfTheBodyAfterTheCut)
{
    FaultServer server;
    server.Route("/drip",
                 [](const FaultServer::Request&)
                 {
                     FaultServer::Reply reply;
                     reply.body = kContent;
                     reply.cutAfter = 15;
                     // After byte 15 the last five bytes come slowly at 1 ms intervals, counted as
                     // one drip and no stall.
                     reply.dripInterval = std::chrono::milliseconds(1);
                     return reply;
                 });

    const Fetched fetched = Fetch(server, "/drip");

    EXPECT_EQ(kContent, fetched.body);
    EXPECT_EQ(1, server.GetDripCount());
    EXPECT_EQ(0, server.GetStallCount());
}

// Every shape of hold-up, released before the request, still delivers the whole content, over
// HTTP and over HTTPS (where its bytes may be sealed in one record).
struct HoldUpShape
{
    const char* name;
    // Builds a fresh reply for each request the route answers.
    std::function<FaultServer::Reply()> reply;
    // Whether the response must arrive with chunked transfer encoding.
    bool chunked;
    // Expected stall and drip counts after the one fetch.
    int stalls;
    int drips;
};

void PrintTo(const HoldUpShape& row, std::ostream* out)
{
    *out << row.name;
}

// Applies shape to a copy of the reply and returns it, so a row can be written inline from a base
// reply.
FaultServer::Reply Shaped(FaultServer::Reply reply, const std::function<void(FaultServer::Reply&)>& shape)
{
    shape(reply);
    return reply;
}

// The whole kContent with every other Reply field at its default.
FaultServer::Reply Plain()
{
    FaultServer::Reply reply;
    reply.body = kContent;
    return reply;
}

class FaultServerHoldUpTest : public ::testing::TestWithParam<std::tuple<HoldUpShape, bool>>
{
};

TEST_P(FaultServerHoldUpTest, DeliversTheWholeContentOnceReleased)
{
    const auto& [row, https] = GetParam();
    ScratchFolder folder("fault-server-tls");
    // A CA in the scratch folder; its certificate signs the server's and is the only trust root of
    // the HTTPS client.
    TestCa ca(folder.GetPath(), "FaultServer");
    std::unique_ptr<FaultServer> server =
        https ? std::make_unique<FaultServer>(ca.Issue(CertificateRequest::ForLoopback(), "server"))
              : std::make_unique<FaultServer>();
    // The factory is captured by value, so the route outlives the row reference.
    server->Route("/held", [reply = row.reply](const FaultServer::Request&) { return reply(); });
    server->ReleaseStalls();

    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (https)
    {
        // Empty key and certificate paths mean no client certificate; the CA file is the trust
        // location, 9 the verification depth, and false keeps the default CAs out.
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", ca.GetCertificateFile().string(),
                                   Poco::Net::Context::VERIFY_RELAXED, 9, false);
        session = std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", server->GetPort(), context);
    }
    else
    {
        session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", server->GetPort());
    }
    const Fetched fetched = Fetch(*session, "/held");

    EXPECT_EQ(200, fetched.status);
    EXPECT_EQ(row.chunked, fetched.chunked);
    EXPECT_EQ(kContent, fetched.body);
    EXPECT_EQ(row.stalls, server->GetStallCount());
    EXPECT_EQ(row.drips, server->GetDripCount());
}

// Combine runs each of the six shapes over HTTP and HTTPS, twelve cases named like
// "HeadStalledOverHttps".
INSTANTIATE_TEST_SUITE_P(
    Shapes, FaultServerHoldUpTest,
    ::testing::Combine(
        ::testing::Values(HoldUpShape{"Whole", Plain, false, 0, 0},
                          HoldUpShape{"Chunked", [] { return FaultServer::ServeChunked(kContent, 6, "x=1"); },
                                      true, 0, 0},
                          HoldUpShape{"ChunkHeaderDripped",
                                      []
                                      {
                                          // Six-byte chunks; the cut after 3 bytes, as the row's
                                          // name has it, lands in a chunk header, and the rest is
                                          // dripped, counted as one drip.
                                          return Shaped(FaultServer::ServeChunked(kContent, 6, "x=1"),
                                                        [](FaultServer::Reply& reply)
                                                        {
                                                            reply.cutAfter = 3;
                                                            reply.dripInterval = std::chrono::milliseconds(1);
                                                        });
                                      },
                                      true, 0, 1},
                          HoldUpShape{"HeadStalled",
                                      [] {
                                          // Cuts the response head itself after 12 bytes, before
                                          // any body, counted as one stall.
                                          return Shaped(Plain(), [](FaultServer::Reply& reply)
                                                        { reply.headCutAfter = 12; });
                                      },
                                      false, 1, 0},
                          HoldUpShape{"StalledInOneRecord",
                                      []
                                      {
                                          return Shaped(Plain(),
                                                        [](FaultServer::Reply& reply)
                                                        {
                                                            reply.cutAfter = 4;
                                                            reply.stallAfterCut = true;
                                                            // Over HTTPS this is the case the suite comment
                                                            // names, where the held-up bytes may be sealed in
                                                            // one record.
                                                            reply.holdUpInOneRecord = true;
                                                        });
                                      },
                                      false, 1, 0},
                          HoldUpShape{"DrippedInOneRecord",
                                      []
                                      {
                                          return Shaped(Plain(),
                                                        [](FaultServer::Reply& reply)
                                                        {
                                                            reply.cutAfter = 4;
                                                            reply.dripInterval = std::chrono::milliseconds(1);
                                                            reply.holdUpInOneRecord = true;
                                                        });
                                      },
                                      false, 0, 1}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "OverHttps" : "OverHttp");
    });

TEST(FaultServerTest, UnknownPathGets404)
{
    FaultServer server;

    // A path no route was set for is answered with 404.
    EXPECT_EQ(404, Fetch(server, "/nothing").status);
}

} // namespace Zandrel::Test
