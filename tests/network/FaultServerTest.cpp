#include "support/FaultServer.h"

#include <sstream>
#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

namespace Zandrel::Test
{
namespace
{
struct Fetched
{
    int status = 0;
    bool hasLength = false;
    std::string contentRange;
    std::string body;
};

Fetched Fetch(const FaultServer& server, const std::string& path, const std::string& range = {})
{
    Poco::Net::HTTPClientSession session("127.0.0.1", server.GetPort());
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
    return fetched;
}

const std::string kContent = "0123456789abcdefghij";
} // namespace

TEST(FaultServerTest, ServesRangesAndRecordsTheRangeHeader)
{
    FaultServer server;
    server.RouteContent("/file", kContent);

    const Fetched whole = Fetch(server, "/file");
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
    ASSERT_EQ(3u, requests.size());
    EXPECT_FALSE(requests[0].HasHeader("Range"));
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
                     reply.dripInterval = std::chrono::milliseconds(1);
                     return reply;
                 });

    const Fetched fetched = Fetch(server, "/drip");

    EXPECT_EQ(kContent, fetched.body);
    EXPECT_EQ(1, server.GetDripCount());
    EXPECT_EQ(0, server.GetStallCount());
}

TEST(FaultServerTest, UnknownPathGets404)
{
    FaultServer server;

    EXPECT_EQ(404, Fetch(server, "/nothing").status);
}

} // namespace Zandrel::Test
