#include "updatemanager/UpdateManagerTestSupport.h"

#include "support/FaultServer.h"
#include "support/LogLineRecorder.h"
#include "support/NginxServer.h"
#include "support/ScratchFolder.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace Zandrel::UpdateManager::Test
{
namespace
{
namespace fs = boost::filesystem;
using Zandrel::Test::FaultServer;

const ProductKey kKey("SKU-A", "soft");
const char* const kPath = "/api/resources/soft/SKU-A/mac/latest";
const char* const kCouldNotConnect = " Could not connect to resources server.";
const char* const kInvalidResponse =
    " Could not get product information for SKU-A: invalid response (no response or invalid json format";

// A loopback port on which nothing listens.
std::string RefusingServerUrl()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const auto port = socket.address().port();
    socket.close();
    return "http://127.0.0.1:" + std::to_string(port);
}

std::vector<std::string> Targets(const FaultServer& server)
{
    std::vector<std::string> targets;
    for (const FaultServer::Request& request : server.GetRequests())
    {
        targets.push_back(request.target);
    }
    return targets;
}

class RegistrationTest : public testing::Test
{
protected:
    std::unique_ptr<TestUpdateManager> Make(const std::string& serverUrl,
                                            const UpdateManager::HeaderFields& headers = {})
    {
        return std::make_unique<TestUpdateManager>(serverUrl, mTemp.Join("downloads"), mTemp.Join("shared"),
                                                   DownloadMode::Parallel, headers);
    }

    void Serve(const std::string& path, const std::vector<DescriptionText>& descriptions)
    {
        mServer.RouteContent(path, MakeAnswer(descriptions));
    }

    DescriptionText Describe(const std::string& sku, const std::string& version = "2.1.0") const
    {
        return DescriptionText{sku, mServer.GetUrl("/files/Product.pkg"), version, 10, Md5Of("0123456789"),
                               ""};
    }

    Zandrel::Test::ScratchFolder mTemp{"zandrel-um"};
    Zandrel::Test::LogLineRecorder mLog{mTemp.GetPath(), {"update_manager debug", "timing info"}};
    FaultServer mServer;
};

TEST_F(RegistrationTest, NginxSeesExactlyTheRequestPathAndTheProductTakesItsDescription)
{
    const fs::path root = mTemp.MakeFolder("www");
    Zandrel::Test::NginxServer::Options options;
    options.documentRoot = root;
    Zandrel::Test::NginxServer nginx(options);
    ASSERT_TRUE(nginx.IsRunning()) << nginx.GetStartError();
    mTemp.WriteFile(std::string("www") + kPath, MakeAnswer({{"SKU-A", nginx.GetHttpUrl("/files/Product.pkg"),
                                                             "2.1.0", 10, Md5Of("x"), ""}}));
    auto manager = Make(nginx.GetHttpUrl(""));

    manager->AddProduct(kKey, "1.0.0", "");

    EXPECT_EQ(nginx.WaitForRequest(0).target, std::string(kPath) + "?architecture=intel");
    EXPECT_EQ(nginx.GetRequests().size(), 1u);
    const ProductInfo& product = manager->GetProductInfo(kKey);
    EXPECT_EQ(product.mDescription.mLatestVersion, "2.1.0");
    EXPECT_EQ(product.mRecord.mName, "SKU-A");
    EXPECT_EQ(product.mInstaller.mFilePath, mTemp.Join("downloads") + "/Product.pkg");
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::UpdateNeeded);
}

TEST_F(RegistrationTest, TheRequestHeaderFieldsGoWithEveryRequest)
{
    Serve(kPath, {Describe("SKU-A")});
    auto manager = Make(mServer.GetUrl(""), {{"X-Zandrel-Aff", "blue"}});

    manager->AddProduct(kKey, "1.0.0", "");
    ASSERT_TRUE(manager->RefreshProduct(kKey));
    manager->SetRequestHeaders({{"X-Zandrel-Aff", "green"}});
    ASSERT_TRUE(manager->RefreshProduct(kKey));

    std::vector<std::string> values;
    for (const FaultServer::Request& request : mServer.GetRequests())
    {
        values.push_back(request.Header("X-Zandrel-Aff"));
    }
    EXPECT_EQ(values, (std::vector<std::string>{"blue", "blue", "green"}));
}

// A field that could end its line and add fields of its own is refused when it is handed over,
// at construction and by SetRequestHeaders, and the other fields still go.
struct HeaderFieldCase
{
    const char* name;
    std::string fieldName;
    std::string fieldValue;
    bool kept;
};

class RequestHeaderFieldTest : public RegistrationTest, public testing::WithParamInterface<HeaderFieldCase>
{
};

TEST_P(RequestHeaderFieldTest, RefusesFieldsThatWouldNotStayOnTheirLine)
{
    const HeaderFieldCase& row = GetParam();
    Serve(kPath, {Describe("SKU-A")});
    const UpdateManager::HeaderFields fields = {{"X-Kept", "kept"}, {row.fieldName, row.fieldValue}};
    auto manager = Make(mServer.GetUrl(""), fields);

    manager->AddProduct(kKey, "1.0.0", "");
    manager->SetRequestHeaders(fields);
    ASSERT_TRUE(manager->RefreshProduct(kKey));

    const auto requests = mServer.GetRequests(kPath);
    ASSERT_EQ(requests.size(), 2u);
    for (const FaultServer::Request& request : requests)
    {
        EXPECT_EQ(request.Header("X-Kept"), "kept");
        EXPECT_FALSE(request.HasHeader("X-Injected")) << request.Header("X-Injected");
        if (row.kept)
        {
            EXPECT_EQ(request.Header(row.fieldName), row.fieldValue);
        }
    }
    EXPECT_EQ(mLog.Find("Refused request header field").size(), row.kept ? 0u : 2u) << mLog.GetText();
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::UpdateNeeded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeaderFieldTest,
    testing::Values(HeaderFieldCase{"LineEndInValue", "X-Zandrel-Aff", "x\r\nX-Injected: yes", false},
                    HeaderFieldCase{"LineFeedInValue", "X-Zandrel-Aff", "x\nX-Injected: yes", false},
                    HeaderFieldCase{"NulInValue", "X-Zandrel-Aff", std::string("x\0y", 3), false},
                    HeaderFieldCase{"LineEndInName", "X-Zandrel-Aff\r\nX-Injected", "yes", false},
                    HeaderFieldCase{"TabInsideValue", "X-Zandrel-Aff", "blue\tgreen", true}),
    [](const testing::TestParamInfo<HeaderFieldCase>& info) { return std::string(info.param.name); });

TEST_F(RegistrationTest, RegisteringAgainKeepsTheProductInfoAndItsDownloader)
{
    Serve(kPath, {Describe("SKU-A")});
    auto manager = Make(mServer.GetUrl(""));
    EventRecorder events(*manager);

    manager->AddProduct(kKey, "1.0.0", "");
    EXPECT_EQ(events.GetEvents(), (std::vector<std::string>{"changed SKU-A", "list"}));
    ProductInfo* const first = &manager->GetProductInfo(kKey);
    const BackgroundDownloader* const downloader = first->mDownloader.get();

    events.Clear();
    manager->AddProduct(kKey, "2.1.0", "");

    EXPECT_EQ(events.GetEvents(), (std::vector<std::string>{"list"}));
    EXPECT_EQ(&manager->GetProductInfo(kKey), first);
    EXPECT_EQ(first->mDownloader.get(), downloader);
    EXPECT_EQ(first->mRecord.mVersion, "2.1.0");
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::UpToDate);
    EXPECT_EQ(mServer.GetRequests().size(), 2u);
}

// The translated-process rule, through the sysctl stand-in.
struct TranslatedCase
{
    const char* label;
    std::optional<std::string> setting;
    bool armPatchNeeded;
    std::vector<std::string> targets;
    std::string latest;
};

// Names the row in test listings.
void PrintTo(const TranslatedCase& row, std::ostream* out)
{
    *out << row.label;
}

class TranslatedRegistrationTest : public RegistrationTest, public testing::WithParamInterface<TranslatedCase>
{
};

TEST_P(TranslatedRegistrationTest, AsksForTheArchitectureAndTheNativeArmBuild)
{
    const TranslatedCase& row = GetParam();
    Serve(kPath, {Describe("SKU-A", "2.0.0")});
    Serve("/api/resources/soft/SKU-A/macARM/latest", {Describe("SKU-A", "3.0.0")});
    TranslatedSetting setting(row.setting);
    auto manager = Make(mServer.GetUrl(""));
    ProductRecord record(kKey, "Product A", "1.0.0", "");
    record.mMacArmPatchNeeded = row.armPatchNeeded;

    manager->AddProduct(record);

    EXPECT_EQ(UpdateManager::IsTranslated(), row.targets.front().find("ARM") != std::string::npos);
    EXPECT_EQ(Targets(mServer), row.targets);
    EXPECT_EQ(manager->GetProductInfo(kKey).mDescription.mLatestVersion, row.latest);
}

const std::string kIntel = std::string(kPath) + "?architecture=intel";
const std::string kArm = std::string(kPath) + "?architecture=ARM";
const std::string kNativeArm = "/api/resources/soft/SKU-A/macARM/latest?architecture=ARM";

INSTANTIATE_TEST_SUITE_P(
    Rows, TranslatedRegistrationTest,
    testing::Values(
        TranslatedCase{"NativeByDefault", std::nullopt, true, {kIntel}, "2.0.0"},
        TranslatedCase{"AnsweredZero", std::string("0"), true, {kIntel}, "2.0.0"},
        TranslatedCase{"AnsweredNegative", std::string("-1"), true, {kIntel}, "2.0.0"},
        TranslatedCase{"UnknownQueryIsNative", std::string("errno:2"), true, {kIntel}, "2.0.0"},
        TranslatedCase{"Translated", std::string("1"), true, {kArm, kNativeArm}, "3.0.0"},
        TranslatedCase{
            "OtherQueryErrorCountsAsTranslated", std::string("errno:1"), true, {kArm, kNativeArm}, "3.0.0"},
        TranslatedCase{"TranslatedWithoutArmPatch", std::string("1"), false, {kArm}, "2.0.0"}),
    [](const testing::TestParamInfo<TranslatedCase>& info) { return std::string(info.param.label); });

TEST_F(RegistrationTest, TwoTypesGiveTwoRequestsInTypeOrder)
{
    Serve(kPath, {Describe("SKU-A")});
    Serve("/api/resources/alpha/SKU-B/mac/latest", {Describe("SKU-B", "4.0")});
    auto manager = Make(mServer.GetUrl(""));

    manager->ProcessProductInfo(
        {ProductRecord(kKey, "A", "1.0", ""), ProductRecord("SKU-B", "alpha", "B", "1.0", "")});

    EXPECT_EQ(Targets(mServer),
              (std::vector<std::string>{"/api/resources/alpha/SKU-B/mac/latest?architecture=intel", kIntel}));
    EXPECT_EQ(manager->GetProductInfo(ProductKey("SKU-B", "alpha")).mDescription.mLatestVersion, "4.0");
    EXPECT_EQ(manager->GetProductInfo(kKey).mDescription.mLatestVersion, "2.1.0");
}

TEST_F(RegistrationTest, ARefusedConnectionOnTheFirstTypeStopsTheOthers)
{
    auto manager = Make(RefusingServerUrl());

    manager->ProcessProductInfo(
        {ProductRecord(kKey, "A", "1.0", ""), ProductRecord("SKU-B", "alpha", "B", "1.0", "")});
    manager->ComputeAllLocalData();

    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, kCouldNotConnect), 1u);
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::Unknown);
    EXPECT_EQ(StatusOf(*manager, ProductKey("SKU-B", "alpha")), ProductStatus::Unknown);
}

// A server that does not give a description: the product stays "unknown", nothing is thrown.
struct FailureCase
{
    const char* label;
    std::function<std::string(FaultServer&)> setUp; // gives the server base URL
    const char* line;
};

// Names the row in test listings.
void PrintTo(const FailureCase& row, std::ostream* out)
{
    *out << row.label;
}

class FailedDescriptionTest : public RegistrationTest, public testing::WithParamInterface<FailureCase>
{
};

TEST_P(FailedDescriptionTest, LeavesTheProductUnknownWithoutAThrow)
{
    const std::string serverUrl = GetParam().setUp(mServer);
    auto manager = Make(serverUrl);

    EXPECT_NO_THROW(manager->AddProduct(kKey, "1.0.0", ""));
    mServer.ReleaseStalls();

    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::Unknown);
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, GetParam().line), 1u) << mLog.GetText();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailedDescriptionTest,
    testing::Values(
        FailureCase{"ServerDown", [](FaultServer&) { return RefusingServerUrl(); }, kCouldNotConnect},
        FailureCase{"NotFound", [](FaultServer& s) { return s.GetUrl(""); }, kInvalidResponse},
        FailureCase{"NotJson",
                    [](FaultServer& s)
                    {
                        s.RouteContent(kPath, "<html>resources</html>");
                        return s.GetUrl("");
                    },
                    kInvalidResponse},
        FailureCase{"Stall",
                    [](FaultServer& s)
                    {
                        s.Route(kPath,
                                [](const FaultServer::Request&)
                                {
                                    FaultServer::Reply reply;
                                    reply.body = "{\"resources\": []}";
                                    reply.cutAfter = 2;
                                    reply.stallAfterCut = true;
                                    return reply;
                                });
                        return s.GetUrl("");
                    },
                    kInvalidResponse},
        FailureCase{"MalformedBaseUrl", [](FaultServer&) { return std::string("http://[127.0.0.1"); },
                    kCouldNotConnect}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

TEST_F(RegistrationTest, AnswersAreMatchedByProductIdThenBySkuAndUnknownOnesAreLogged)
{
    // The HTTP client sends the SKU separator ";" encoded.
    Serve("/api/resources/soft/SKU-A%3BSKU-B/mac/latest",
          {Describe("OTHER", "9.0"),
           DescriptionText{"SKU-A", mServer.GetUrl("/b.pkg"), "5.0", 0, "", "\"product_id\": \"SKU-B\""},
           DescriptionText{"", "", "", 0, "", ""}});
    auto manager = Make(mServer.GetUrl(""));

    manager->ProcessProductInfo(
        {ProductRecord(kKey, "A", "1.0", ""), ProductRecord("SKU-B", "soft", "B", "1.0", "")});

    EXPECT_EQ(manager->GetProductInfo(ProductKey("SKU-B", "soft")).mDescription.mLatestVersion, "5.0");
    EXPECT_EQ(manager->GetProductInfo(ProductKey("SKU-B", "soft")).mDescription.mProductSku, "SKU-A");
    EXPECT_EQ(manager->GetProductInfo(kKey).mDescription.mLatestVersion, "");
    EXPECT_EQ(
        mLog.Find("Server gave an unknown sku/product_id: \n[LOG] ## sku = OTHER\n[LOG] ## product_id = \n")
            .size(),
        1u)
        << mLog.GetText();
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, "Server gave an unknown"), 1u);
}

TEST_F(RegistrationTest, ADescriptionThatCannotBeReadIsReportedForItsProduct)
{
    mServer.RouteContent(kPath, "{\"resources\": [{\"product_sku\": \"SKU-A\", \"version\": \"2.0\"}]}");
    auto manager = Make(mServer.GetUrl(""));

    manager->AddProduct(kKey, "1.0.0", "");

    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Warning,
                         " Could not get product information for SKU-A: invalid description data"),
              1u);
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::Unknown);
}

TEST_F(RegistrationTest, OfflineOrWithoutResourcesNoRequestIsMade)
{
    Serve(kPath, {Describe("SKU-A")});
    auto manager = Make(mServer.GetUrl(""));
    ProductRecord local(ProductKey("LOCAL", "soft"), "Local", "1.0", "");
    local.mGetResources = false;
    manager->AddProduct(local);
    manager->SetOnline(false);
    manager->AddProduct(kKey, "1.0.0", "");

    EXPECT_TRUE(mServer.GetRequests().empty());
    EXPECT_EQ(StatusOf(*manager, kKey), ProductStatus::Unknown);
    EXPECT_EQ(StatusOf(*manager, ProductKey("LOCAL", "soft")), ProductStatus::Unknown);
}

TEST_F(RegistrationTest, LookupsAndDownloadPaths)
{
    auto manager = Make(RefusingServerUrl());
    const std::string folder = mTemp.Join("downloads");

    EXPECT_THROW(manager->GetProductInfo(kKey), std::out_of_range);
    EXPECT_FALSE(manager->RefreshProduct(kKey));
    EXPECT_EQ(manager->ResolveAlias(kKey), kKey);
    EXPECT_EQ(manager->GetLocalDownloadPath("https://h/dl/Product.dmg?token=a/b&x=1"), folder + "/b&x=1");
    EXPECT_EQ(manager->GetLocalDownloadPath("https://h/dl/Product.dmg?token=1"),
              folder + "/Product.dmg?token=1");
    EXPECT_EQ(manager->GetLocalDownloadPath("https://h/dl/"), folder);
    EXPECT_EQ(manager->GetLocalDownloadPath(""), folder);
    EXPECT_EQ(manager->GetLocalDownloadPath("Product.dmg"), folder + "/Product.dmg");
    EXPECT_EQ(manager->GetLocalDownloadPath("http://user:s3cret@host"), folder + "/user@host");
}

TEST_F(RegistrationTest, NoLogLineShowsTheUrlPassword)
{
    Serve(kPath,
          {DescriptionText{"SKU-A", "http://user:s3cret@127.0.0.1:1/dl/Product.pkg", "2.0", 0, "", ""}});
    auto manager = Make(mServer.GetUrl(""));

    manager->AddProduct(kKey, "1.0.0", "");
    manager->LaunchDownload(kKey, 0, "", "");
    manager->Update();

    EXPECT_FALSE(
        mLog.Find("Data for SKU-A:\n  URL:            http://user@127.0.0.1:1/dl/Product.pkg").empty())
        << mLog.GetText();
    EXPECT_TRUE(mLog.Find("s3cret").empty()) << mLog.GetText();
}

// Install records: the product's own "Install" folder first, the shared one when nothing is there.
class InstallRecordsTest : public RegistrationTest
{
protected:
    void SetUp() override
    {
        std::string components;
        int index = 0;
        for (const char* kind : {"own", "both", "shared", "none", "crlf", "fifo", "folder", "..", "a/b"})
        {
            components += std::string(components.empty() ? "" : ",") +
                          "{\"name\": \"n\", \"checksum\": \"c\", " + "\"kind\": \"" + kind +
                          "\", \"hash\": \"h\", \"size\": 1, \"permalink\": \"" +
                          mServer.GetUrl("/c/" + std::to_string(index++) + ".zip") + "\"}";
        }
        Serve(kPath, {DescriptionText{"SKU-A", mServer.GetUrl("/p.pkg"), "2.0", 1, "c",
                                      "\"components\": [" + components + "]"}});
        mTemp.WriteFile("prefs/Install/own.info", "1\nown-hash\n");
        mTemp.WriteFile("prefs/Install/both.info", "1\nboth-own\n");
        mTemp.WriteFile("shared/Install/both.info", "1\nboth-shared\n");
        mTemp.WriteFile("shared/Install/shared.info", "1\nshared-hash\n");
        mTemp.WriteFile("prefs/Install/crlf.info", "1\r\ncrlf-hash\r\n");
        ASSERT_EQ(::mkfifo(mTemp.Join("prefs/Install/fifo.info").c_str(), 0600), 0);
        mTemp.MakeFolder("prefs/Install/folder.info");
        mTemp.WriteFile("shared/Install/fifo.info", "1\nnot-this\n");
        mTemp.WriteFile("shared/Install/folder.info", "1\nnot-this\n");
        mTemp.WriteFile("shared/Install/...info", "1\nnot-this\n");
    }
};

TEST_F(InstallRecordsTest, AreReadFromTheOwnFolderThenTheSharedOne)
{
    auto manager = Make(mServer.GetUrl(""));
    ProductRecord record(kKey, "A", "1.0", "");
    record.mPrefsPath = mTemp.Join("prefs/Prefs.plist");

    manager->AddProduct(record);

    const std::vector<InstallerComponent>& components = manager->GetProductInfo(kKey).mInstaller.mComponents;
    ASSERT_EQ(components.size(), 9u);
    const std::vector<std::pair<std::string, bool>> expected{
        {"own-hash", false}, {"both-own", false}, {"shared-hash", true}, {"", false}, {"crlf-hash", false},
        {"", false},         {"", false},         {"", false},           {"", false}};
    for (std::size_t i = 0; i < components.size(); ++i)
    {
        EXPECT_EQ(components[i].mInstalledHash, expected[i].first) << components[i].mKind;
        EXPECT_EQ(components[i].mShared, expected[i].second) << components[i].mKind;
        EXPECT_EQ(components[i].mFilePath, manager->GetLocalDownloadPath(components[i].mUrl));
    }
}

TEST_F(InstallRecordsTest, WithoutAPreferencesPathTheRecordsAreTakenFromTheWorkingFolder)
{
    auto manager = Make(mServer.GetUrl(""));
    const fs::path previous = fs::current_path();
    fs::current_path(mTemp.Join("prefs"));

    manager->AddProduct(kKey, "1.0", "");
    fs::current_path(previous);

    const std::vector<InstallerComponent>& components = manager->GetProductInfo(kKey).mInstaller.mComponents;
    ASSERT_EQ(components.size(), 9u);
    EXPECT_EQ(components[0].mInstalledHash, "own-hash");
    EXPECT_EQ(components[2].mInstalledHash, "shared-hash");
    EXPECT_TRUE(components[2].mShared);
}

} // namespace
} // namespace Zandrel::UpdateManager::Test
