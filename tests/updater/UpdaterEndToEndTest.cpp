// The whole road with the real updater program (see UpdaterEndToEndFixture.h), with nginx or the
// fault server as the resources server.
#include "support/ChildProcess.h"
#include "support/FaultServer.h"
#include "support/TestCa.h"
#include "updater/UpdaterEndToEndFixture.h"
#include "updater/UpdaterSettings.h"

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

namespace Zandrel::Updater::Test
{
using namespace Zandrel::Test;

namespace
{

TEST_F(UpdaterEndToEndTest, InstallsThePackageAndRelaunchesTheNewVersion)
{
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    ExpectRelaunched(*updater, "2.0.0", true);
    // Only statuses the window does not handle may come before the product's line (without a line
    // end; RelaunchOutputTest shows that such output survives the relaunch).
    const std::string output = updater->ReadStandardOutput();
    EXPECT_TRUE(std::regex_match(
        output, std::regex("(Update status not handled: [0-9]+)*Zandrel stub product 2\\.0\\.0\n")))
        << output;
    EXPECT_EQ(ReadWholeFile(mSandbox->Root("Applications/Stub.app/Contents/Info.plist")),
              BundleInfoPlist("2.0.0"));
    EXPECT_FALSE(boost::filesystem::exists(DownloadedInstaller()));
    EXPECT_FALSE(boost::filesystem::exists(DownloadedInstaller() + ".confirm"));
    EXPECT_NE(mSandbox->JobPid(), 0) << "the helper was not blessed";
}

TEST_F(UpdaterEndToEndTest, RemovesAnEarlierDownloadAndFetchesAfresh)
{
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    // An earlier run's download under the installer's name, with its confirm file: not a package.
    boost::filesystem::create_directories("/tmp/Zandrel");
    std::ofstream(DownloadedInstaller()) << "an earlier download";
    std::ofstream(DownloadedInstaller() + ".confirm")
        << "{\"size\": \"19\", \"checksum\": \"" << UpdateManager::ComputeFileMd5(DownloadedInstaller())
        << "\", \"extension\": \"pkg\"}";
    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    ExpectRelaunched(*updater, "2.0.0", true);
    ASSERT_NE(mNginx->WaitForRequest(1).status, 0);
    const auto requests = mNginx->GetRequests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [this](const NginxRequest& request)
                            { return request.target == "/downloads/" + mPackageName; }),
              1);
}

TEST_F(UpdaterEndToEndTest, BadChecksumFailsTheUpdateAndRelaunchesTheOldVersion)
{
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    PublishDescription(mNginx->GetHttpUrl("/downloads/" + mPackageName), std::string(32, 'a'));
    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    ExpectRelaunched(*updater, "1.0.0", false);
}

TEST_F(UpdaterEndToEndTest, FailedUpdateWithoutRelaunchCommandEndsWithStatusZero)
{
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    PublishDescription(mNginx->GetHttpUrl("/downloads/" + mPackageName), std::string(32, 'a'));
    auto updater = StartUpdater({"--product-sku", Sku, "--server", mNginx->GetHttpUrl("")});
    EXPECT_EQ(updater->WaitForExit(RunTimeout), 0) << updater->ReadStandardError();
    EXPECT_EQ(updater->ReadStandardError(), "");
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
}

struct RelaunchFailureCase
{
    const char* name;
    const char* program; // "NOT_EXECUTABLE" for a file without execute permission
};

class UpdaterRelaunchFailureTest : public UpdaterEndToEndTest,
                                   public testing::WithParamInterface<RelaunchFailureCase>
{
};

TEST_P(UpdaterRelaunchFailureTest, EndsWithStatusOneAndSaysWhy)
{
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    // The fixture's tear-down removes what the failed download leaves under this name.
    mPackageName = UniqueName("missing") + ".pkg";
    PublishDescription(mNginx->GetHttpUrl("/downloads/" + mPackageName), "");
    std::string program = GetParam().program;
    if (program == "NOT_EXECUTABLE")
        program = mScratch.WriteFile("plain-file", "not a program").string();
    auto updater =
        StartUpdater({"--product-sku", Sku, "--server", mNginx->GetHttpUrl(""), "--", program, "x"});
    EXPECT_EQ(updater->WaitForExit(RunTimeout), 1);
    const std::string errors = updater->ReadStandardError();
    EXPECT_EQ(errors.rfind("updater: cannot relaunch \"" + program + "\": ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterRelaunchFailureTest,
                         testing::Values(RelaunchFailureCase{"MissingProgram",
                                                             "/nonexistent/zandrel/product"},
                                         RelaunchFailureCase{"NotExecutable", "NOT_EXECUTABLE"},
                                         RelaunchFailureCase{"EmptyPath", ""}),
                         [](const testing::TestParamInfo<RelaunchFailureCase>& info)
                         { return std::string(info.param.name); });

// A package that the helper refuses (a link member): the install fails after it started.
class UpdaterInstallFailureTest : public UpdaterEndToEndTest
{
protected:
    void SetUp() override
    {
        UpdaterEndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        boost::filesystem::create_symlink("/etc/passwd", mScratch.Join("stage/Applications/Stub.app/link"));
        ASSERT_TRUE(MakePackage(mScratch.Join("stage"), mPackage));
        ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    }
};

TEST_F(UpdaterInstallFailureTest, ShowsInstallFailedAndQuitEndsWithoutRelaunch)
{
    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    const auto window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
    ASSERT_TRUE(window) << updater->ReadStandardError();
    const WindowPicture picture = WaitForButtons(*window, "install-failed");
    // No bar any more: neither its fill nor its stripes.
    EXPECT_TRUE(FindPixels(picture, {0, 0, picture.width, picture.height},
                           [](std::uint32_t pixel) { return pixel == 0x00bcfa; })
                    .IsEmpty());
    EXPECT_EQ(ReadWholeFile(mSandbox->Root("Applications/Stub.app/Contents/Info.plist")),
              BundleInfoPlist("1.0.0"));

    const Box quit = FindPixels(picture, {picture.width / 2, 0, picture.width, picture.height}, IsButton);
    ASSERT_TRUE(mDisplay->Click(*window, quit.CentreX(), quit.CentreY()));
    EXPECT_EQ(updater->WaitForExit(RunTimeout), 0) << updater->ReadStandardError();
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
}

TEST_F(UpdaterInstallFailureTest, InstallFailureIsNotLeftShowingProgress)
{
    // The helper's refusal ends the job in "install error": a failure, not an install in progress.
    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    const auto window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
    ASSERT_TRUE(window) << updater->ReadStandardError();
    WaitForButtons(*window, "install-error");
    EXPECT_EQ(updater->ReadStandardOutput().find("Update status not handled: 12"), std::string::npos);
    EXPECT_FALSE(updater->WaitForExit(std::chrono::milliseconds(300))) << "the window must wait for the user";
}

TEST_F(UpdaterInstallFailureTest, LaunchInstallerOpensItOnceAndClosingWaitsForTheInstall)
{
    // The silent install fails twice: the helper refuses the package, then the installer cannot
    // be opened either.
    auto updater = StartUpdate(mNginx->GetHttpUrl(""), {{"ZANDREL_OPEN_HANDLER", WriteOpenHandler(true)}});
    auto window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
    ASSERT_TRUE(window) << updater->ReadStandardError();
    const WindowPicture picture = WaitForButtons(*window, "before-launch");
    const Box launch = FindPixels(picture, {0, 0, picture.width / 2, picture.height}, IsButton);
    ASSERT_FALSE(launch.IsEmpty());
    ASSERT_TRUE(mDisplay->Click(*window, launch.CentreX(), launch.CentreY()));
    const std::string openedTwice = DownloadedInstaller() + "\n" + DownloadedInstaller() + "\n";
    ASSERT_TRUE(XvfbDisplay::WaitFor([&] { return ReadWholeFile(OpenRecord()) == openedTwice; }, RunTimeout))
        << "the installer was not opened";

    // The window gives way to the opened installer: it is no longer kept on top.
    window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
    ASSERT_TRUE(window);
    ASSERT_TRUE(XvfbDisplay::WaitFor(
        [&]
        {
            window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
            const auto states = mDisplay->GetWindowStates(*window);
            return std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE") == states.end();
        },
        RunTimeout));

    // Pressed again while its job runs: nothing more is opened.
    const WindowPicture again = mDisplay->Capture(*window);
    const Box launchAgain = FindPixels(again, {0, 0, again.width / 2, again.height}, IsButton);
    ASSERT_FALSE(launchAgain.IsEmpty());
    ASSERT_TRUE(mDisplay->Click(*window, launchAgain.CentreX(), launchAgain.CentreY()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ReadWholeFile(OpenRecord()), openedTwice);

    // Closed while the install runs: the window goes at once, the process waits for the install.
    const Box cross = FindPixels(again, {again.width - 60, 0, again.width, again.height - 120}, IsDark);
    ASSERT_FALSE(cross.IsEmpty());
    ASSERT_TRUE(mDisplay->Click(*window, cross.CentreX(), cross.CentreY()));
    EXPECT_TRUE(XvfbDisplay::WaitFor([&] { return !mDisplay->IsAnyViewable("Auto Update"); }, RunTimeout));
    EXPECT_FALSE(updater->WaitForExit(std::chrono::milliseconds(300))) << "the install was cut off";
    ReleaseOpenHandler();
    EXPECT_EQ(updater->WaitForExit(RunTimeout), 0) << updater->ReadStandardError();
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
}

TEST_F(UpdaterEndToEndTest, RefusedHelperHandsTheInstallerToTheUser)
{
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    ReleaseOpenHandler();
    auto updater = StartUpdate(mNginx->GetHttpUrl(""), {{"ZANDREL_AUTHORIZATION_REFUSE", "1"},
                                                        {"ZANDREL_OPEN_HANDLER", WriteOpenHandler()}});
    ExpectRelaunched(*updater, "1.0.0", true);
    EXPECT_EQ(ReadWholeFile(OpenRecord()), DownloadedInstaller() + "\n");
}

// A zipped app made by the zip tool at test time, links kept as links. The updater names no target
// folder, so the install job extracts it beside the download, and the updater relaunches the
// program from there: it starts only when its execute bit was kept.
struct ZipToolCase
{
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const ZipToolCase& row, std::ostream* out)
{
    *out << row.name;
}

class UpdaterZipInstallTest : public UpdaterEndToEndTest, public testing::WithParamInterface<ZipToolCase>
{
protected:
    void TearDown() override
    {
        UpdaterEndToEndTest::TearDown();
        boost::system::error_code error;
        if (!mExtracted.empty())
            boost::filesystem::remove_all(mExtracted, error);
    }

    // The archive's one top folder, once extracted into the shared download folder.
    std::string mExtracted;
};

TEST_P(UpdaterZipInstallTest, RelaunchesTheExtractedProgramAndKeepsItsFrameworkLinks)
{
    const std::string top = UniqueName("StubZip");
    const std::string stage = mScratch.Join("zip-stage");
    LayOutStubProduct(stage + "/" + top, "2.0.0");
    const std::string framework = "/" + top + "/Applications/Stub.app/Contents/Frameworks/Stub.framework";
    mScratch.WriteFile("zip-stage" + framework + "/Versions/A/Resources/version.txt", "2.0.0");
    boost::filesystem::create_directory_symlink("A", stage + framework + "/Versions/Current");
    boost::filesystem::create_directory_symlink("Versions/Current/Resources",
                                                stage + framework + "/Resources");
    mPackageName = UniqueName("Stub") + ".zip";
    mPackage = mScratch.Join("www/downloads/" + mPackageName);
    std::vector<std::string> zip = {"/usr/bin/zip", "-r", "-q", "-y"};
    zip.insert(zip.end(), GetParam().options.begin(), GetParam().options.end());
    zip.insert(zip.end(), {mPackage, "."});
    ChildOptions inStage;
    inStage.workingDirectory = stage;
    ASSERT_EQ(RunAndCapture(zip, inStage).exitStatus, 0);
    mPackageBytes = ReadWholeFile(mPackage);
    mExtracted = "/tmp/Zandrel/" + top;
    mProduct = mExtracted + "/Applications/Stub.app/Contents/MacOS/stub";
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());

    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    ExpectRelaunched(*updater, "2.0.0", true);

    const std::string extractedFramework = "/tmp/Zandrel" + framework;
    ASSERT_TRUE(boost::filesystem::is_symlink(extractedFramework + "/Versions/Current"));
    EXPECT_EQ(boost::filesystem::read_symlink(extractedFramework + "/Versions/Current").string(), "A");
    EXPECT_TRUE(boost::filesystem::is_symlink(extractedFramework + "/Resources"));
    EXPECT_EQ(ReadWholeFile(extractedFramework + "/Resources/version.txt"), "2.0.0");
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterZipInstallTest,
                         testing::Values(ZipToolCase{"Deflated", {}}, ZipToolCase{"Stored", {"-0"}}),
                         [](const testing::TestParamInfo<ZipToolCase>& info)
                         { return std::string(info.param.name); });

struct AffinityCase
{
    const char* name;
    bool giveAffinity;
};

class UpdaterHttpsTest : public UpdaterEndToEndTest, public testing::WithParamInterface<AffinityCase>
{
};

TEST_P(UpdaterHttpsTest, AsksTheServerWithTheAffinityHeader)
{
    TestCa ca(mScratch.MakeFolder("ca"), "Updater");
    TrustForThisProcess(ca);
    // nginx's variable for the header: its name in lower case with "_" for "-".
    std::string variable = "$http_" + Updater::GetAffinityHeaderName();
    for (char& character : variable)
        character =
            character == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    NginxServer::Options options;
    options.documentRoot = mScratch.Join("www");
    options.httpsCertificates = {ca.Issue(CertificateRequest::ForLoopback(), "server")};
    options.serverConfig = "location /api/ { if (" + variable + " != \"staging\") { return 403; } }";
    mNginx = std::make_unique<NginxServer>(options);
    ASSERT_TRUE(mNginx->IsRunning()) << mNginx->GetStartError();
    PublishDescription(mNginx->GetHttpsUrl(0, "/downloads/" + mPackageName),
                       UpdateManager::ComputeFileMd5(mPackage));

    std::vector<std::string> affinity;
    if (GetParam().giveAffinity)
        affinity = {"--affinity", "staging"};
    auto updater = StartUpdate(mNginx->GetHttpsUrl(0, ""), {}, affinity);
    if (GetParam().giveAffinity)
        ExpectRelaunched(*updater, "2.0.0", true);
    else
    {
        EXPECT_EQ(updater->WaitForExit(RunTimeout), 1);
        EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
        EXPECT_EQ(mNginx->WaitForRequest(0).status, 403);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterHttpsTest,
                         testing::Values(AffinityCase{"WithAffinity", true},
                                         AffinityCase{"WithoutAffinity", false}),
                         [](const testing::TestParamInfo<AffinityCase>& info)
                         { return std::string(info.param.name); });

struct CutCase
{
    const char* name;
    int cuts;
    bool completes;
};

class UpdaterCutTransferTest : public UpdaterEndToEndTest, public testing::WithParamInterface<CutCase>
{
};

TEST_P(UpdaterCutTransferTest, ResumesCutTransfersFiveTimesInARow)
{
    FaultServer server;
    std::atomic<int> transfers{0};
    const int cuts = GetParam().cuts;
    const std::string content = mPackageBytes;
    server.Route("/downloads/" + mPackageName,
                 [&transfers, cuts, content](const FaultServer::Request& request)
                 {
                     FaultServer::Reply reply = FaultServer::ServeContent(content, request);
                     if (transfers++ < cuts)
                         reply.cutAfter = 40000;
                     return reply;
                 });
    server.RouteContent(DescriptionPath(Sku),
                        DescribeProduct(Sku, "2.0.0", server.GetUrl("/downloads/" + mPackageName),
                                        static_cast<std::int64_t>(content.size()),
                                        UpdateManager::ComputeFileMd5(mPackage)));
    auto updater = StartUpdate(server.GetUrl(""));
    ExpectRelaunched(*updater, GetParam().completes ? "2.0.0" : "1.0.0", GetParam().completes);

    const auto requests = server.GetRequests("/downloads/" + mPackageName);
    EXPECT_EQ(static_cast<int>(requests.size()), GetParam().completes ? cuts + 1 : 6);
    for (size_t index = 1; index < requests.size(); ++index)
        EXPECT_EQ(requests[index].Header("Range").rfind("bytes=", 0), 0u)
            << "transfer " << index << " not resumed";
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterCutTransferTest,
                         testing::Values(CutCase{"CutThreeTimes", 3, true}, CutCase{"CutSixTimes", 6, false}),
                         [](const testing::TestParamInfo<CutCase>& info)
                         { return std::string(info.param.name); });

} // namespace
} // namespace Zandrel::Updater::Test
