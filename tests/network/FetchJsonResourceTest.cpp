/*
 * Tests FetchJsonResource, which fetches a URL through an HttpClient with extra header fields,
 * parses the body as JSON into a property tree and returns whether that worked. One fixture shares
 * a single nginx instance per suite, serving static files, an echo of a request header and a body
 * rewritten on the fly; the other takes bodies nginx cannot give (cut, empty, nested deeply) from
 * the fault server. Both check the return value, whether the tree was replaced or left as it was,
 * the single error line and whether the body was logged at debug level.
 */
#include "updatemanager/src/network/FetchJsonResource.h"

#include "support/FaultServer.h"
#include "support/LogLineRecorder.h"
#include "support/NginxServer.h"
#include "support/ScratchFolder.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <memory>

using namespace Zandrel::UpdateManager;
using namespace Zandrel::Test;
using boost::property_tree::ptree;

namespace
{

// The document both locations serve; version and installer.size are read back by the tests.
const char* const kDescription = R"({"version": "2.4.1", "installer": {"size": 1234, "md5": "0a1b"}})";

// nginx serving JSON files, an echo of the affinity field as JSON and a JSON body without length.
class FetchJsonResourceTest : public ::testing::Test
{
public:
    // Runs once per suite: one folder and one nginx instance serve every test of the fixture.
    static void SetUpTestSuite()
    {
        sFolder = std::make_unique<ScratchFolder>("fetch-json");
        sFolder->WriteFile("root/description.json", kDescription);
        sFolder->WriteFile("root/chunked/description.json", kDescription);
        NginxServer::Options options;
        options.documentRoot = sFolder->GetPath() / "root";
        // The affinity location answers with the X-Affinity request header as JSON; under
        // /chunked/ nginx's sub_filter rewrites the body and so sends it without a Content-Length,
        // and the changed version proves the rewritten body was the one parsed.
        options.serverConfig = "location = /affinity { default_type application/json; "
                               "return 200 '{\"affinity\": \"$http_x_affinity\"}'; }\n"
                               "location /chunked/ { sub_filter '2.4.1' '2.4.2'; sub_filter_types *; }\n";
        sServer = std::make_unique<NginxServer>(options);
    }

    static void TearDownTestSuite()
    {
        // The server goes before the folder that holds its document root.
        sServer.reset();
        sFolder.reset();
    }

protected:
    // Stops each test when nginx did not start, showing why.
    void SetUp() override { ASSERT_TRUE(sServer->IsRunning()) << sServer->GetStartError(); }

    static std::unique_ptr<ScratchFolder> sFolder;
    static std::unique_ptr<NginxServer> sServer;
    HttpClient mClient;
    ptree mTree;
};

std::unique_ptr<ScratchFolder> FetchJsonResourceTest::sFolder;
std::unique_ptr<NginxServer> FetchJsonResourceTest::sServer;

TEST_F(FetchJsonResourceTest, ParsesTheDocument)
{
    ASSERT_TRUE(FetchJsonResource(mClient, sServer->GetHttpUrl("/description.json"), mTree, {}));
    EXPECT_EQ(mTree.get<std::string>("version"), "2.4.1");
    EXPECT_EQ(mTree.get<int>("installer.size"), 1234);
    EXPECT_EQ(mClient.GetResult(), HttpResult::Complete);
}

TEST_F(FetchJsonResourceTest, ReadsABodyWithoutLengthToItsEnd)
{
    ASSERT_TRUE(FetchJsonResource(mClient, sServer->GetHttpUrl("/chunked/description.json"), mTree, {}));
    EXPECT_EQ(mTree.get<std::string>("version"), "2.4.2");
}

TEST_F(FetchJsonResourceTest, PassesTheHeaderFieldsOn)
{
    ASSERT_TRUE(
        FetchJsonResource(mClient, sServer->GetHttpUrl("/affinity"), mTree, {{"X-Affinity", "beta"}}));
    // The echoed value proves the header field reached the server.
    EXPECT_EQ(mTree.get<std::string>("affinity"), "beta");
}

TEST_F(FetchJsonResourceTest, ReturnsFalseForAMissingDocumentWithOnlyTheClientsLine)
{
    // Records web log lines at debug level while it lives.
    LogLineRecorder log(sFolder->GetPath(), {"web debug"});
    // A marker entry; still present afterwards, it shows a failed fetch leaves the tree as it was.
    mTree.put("kept", "yes");
    EXPECT_FALSE(FetchJsonResource(mClient, sServer->GetHttpUrl("/missing.json"), mTree, {}));
    EXPECT_EQ(mClient.GetResult(), HttpResult::Failed);
    EXPECT_EQ(mTree.get<std::string>("kept"), "yes");
    // Exactly one error line, the client's request failure; FetchJsonResource adds none of its
    // own.
    EXPECT_EQ(log.Find("| error   |").size(), 1u) << log.GetText();
    EXPECT_EQ(log.Find("Request /missing.json failed").size(), 1u);
}

TEST_F(FetchJsonResourceTest, LeavesAnUnparsableUrlToTheCaller)
{
    // Port 99999999 is out of range, so parsing the URL throws Poco::SyntaxException, which is not
    // caught.
    EXPECT_THROW(FetchJsonResource(mClient, "http://127.0.0.1:99999999/", mTree, {}), Poco::SyntaxException);
}

// Bodies nginx does not give on demand come from the fault server.
struct BodyCase
{
    std::string name;
    std::string body;
    bool sendLength;
    // -1 means no cut; otherwise the body ends after that many bytes under its full length.
    int64_t cutAfter;
    bool parsed;
    // Empty means no error line is checked.
    std::string errorText; // the one error line of the fetch itself, when not parsed
    // Whether the received body appears once in a debug line.
    bool logsBody;
};

void PrintTo(const BodyCase& row, std::ostream* out)
{
    *out << row.name;
}

class FetchJsonBodyTest : public ::testing::TestWithParam<BodyCase>
{
protected:
    ScratchFolder mFolder{"fetch-json-body"};
    FaultServer mServer;
    HttpClient mClient;
    ptree mTree;
};

TEST_P(FetchJsonBodyTest, ParsesOrReportsTheBody)
{
    const BodyCase& row = GetParam();
    FaultServer::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = row.body;
    reply.sendContentLength = row.sendLength;
    reply.cutAfter = row.cutAfter;
    // The reply is captured by value, so every request gets the same copy.
    mServer.Route("/description", [reply](const FaultServer::Request&) { return reply; });
    LogLineRecorder log(mFolder.GetPath(), {"web debug"});
    mTree.put("kept", "yes");

    EXPECT_EQ(FetchJsonResource(mClient, mServer.GetUrl("/description"), mTree, {}), row.parsed);
    // On success the tree is replaced, so the marker is gone; on failure it stays.
    EXPECT_EQ(mTree.count("kept"), row.parsed ? 0u : 1u);
    if (!row.errorText.empty())
    {
        EXPECT_EQ(log.Find(row.errorText).size(), 1u) << log.GetText();
    }
    const std::vector<std::string> received = log.Find("Received:\n");
    EXPECT_EQ(received.size(), row.logsBody ? 1u : 0u) << log.GetText();
    if (row.logsBody && !received.empty())
    {
        // The body follows the marker verbatim, on a debug-level line.
        EXPECT_NE(received[0].find("Received:\n" + row.body), std::string::npos);
        EXPECT_NE(received[0].find("| debug   |"), std::string::npos);
    }
}

// A 500-byte body cut at 200 reports an interrupted connection without logging the body; 400000
// open brackets are refused as nesting too deep, while 256 levels still parse.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FetchJsonBodyTest,
    ::testing::Values(BodyCase{"EmptyObject", "{}", true, -1, true, "", false},
                      BodyCase{"CutInTheMiddleOfAValue", R"({"version": "2.4)", true, -1, false,
                               "Invalid json format Response: ", true},
                      BodyCase{"EmptyBodyWithLengthZero", "", true, -1, false,
                               "Invalid json format Response: ", true},
                      BodyCase{"BrokenOffBeforeItsLength", std::string(500, ' '), true, 200, false,
                               "Failed to get resources, connection interrupted.", false},
                      BodyCase{"WithoutLength", kDescription, false, -1, true, "", false},
                      // Parsed as it stands, this much nesting would overflow the stack.
                      BodyCase{"NestedTooDeep", std::string(400000, '['), true, -1, false,
                               "Invalid json format Response: <unspecified file>(1): nesting too deep", true},
                      BodyCase{"NestedToTheLimit", std::string(256, '[') + std::string(256, ']'), true, -1,
                               true, "", false}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// LogReceivedBody writes nothing at info level and one line at debug level.
TEST(FetchJsonResourceLogTest, LogsTheReceivedBodyOnlyAtDebugLevel)
{
    ScratchFolder folder("fetch-json-log");
    {
        LogLineRecorder log(folder.GetPath(), {"web info"});
        LogReceivedBody(*CLog::GetInstance(), "{\"a\": 1}");
        EXPECT_TRUE(log.GetLines().empty());
    }
    LogLineRecorder log(folder.GetPath(), {"web debug"});
    LogReceivedBody(*CLog::GetInstance(), "{\"a\": 1}");
    ASSERT_EQ(log.GetLines().size(), 1u);
    // The body is followed by a newline in the line written.
    EXPECT_NE(log.GetLines()[0].find("Received:\n{\"a\": 1}\n"), std::string::npos);
}

} // namespace
