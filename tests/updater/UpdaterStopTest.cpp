// Closing the "Auto Update" window of the real updater program while the fault server holds the
// installer's download up, by a stall or by sending a byte now and then, in the body, inside a
// chunk header or inside the response's header, over HTTP and HTTPS: the process ends at once all
// the same, without waiting for the server.
#include "support/FaultServer.h"
#include "support/HeldUpReply.h"
#include "support/TestCa.h"
#include "support/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace Zandrel::Updater::Test
{
using namespace Zandrel::Test;

namespace
{

constexpr std::size_t InstallerSize = 1 << 20;
// The installer's bytes sent before the hold-up begins.
constexpr std::int64_t HoldUpPoint = 100000;
// The stop and the quit take under two seconds; the rest is room for the click to travel through
// the X server and for the process to take its window and threads down on a small, busy machine.
// A download that waits for the server instead holds the process for the server's 20 s hold-up.
constexpr std::chrono::milliseconds CloseBound{5000};

class UpdaterStopTest : public UpdaterTest, public testing::WithParamInterface<HoldUp>
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartDisplay());
        mInstallerName = UniqueName("held-up") + ".pkg";
        const std::string installerPath = "/held-up/" + mInstallerName;
        const std::string installer(InstallerSize, 'h');
        const HoldUp row = GetParam();
        if (row.https)
        {
            // The updater trusts the CA through OpenSSL's default CA file, as a user's machine would.
            TestCa ca(mScratch.MakeFolder("ca"), "HeldUp");
            mCaFile = ca.GetCertificateFile().string();
            mTlsServer = std::make_unique<FaultServer>(ca.Issue(CertificateRequest::ForLoopback(), "server"));
        }
        FaultServer& installerServer = InstallerServer();
        installerServer.Route(installerPath, [installer, row](const FaultServer::Request& request)
                              { return HeldUpReply(installer, request, row, HoldUpPoint); });
        mServer.RouteContent(DescriptionPath("ZSTUB"),
                             DescribeProduct("ZSTUB", "2.0.0", installerServer.GetUrl(installerPath),
                                             static_cast<std::int64_t>(InstallerSize), ""));
        mStub = LayOutStubProduct(mScratch.Join("root"), "1.0.0");
    }

    // The closed download leaves its partial file for a later resume: not this test's to keep.
    void TearDown() override
    {
        boost::system::error_code error;
        boost::filesystem::remove("/tmp/Zandrel/" + mInstallerName, error);
        boost::filesystem::remove("/tmp/Zandrel/" + mInstallerName + ".confirm", error);
    }

    FaultServer& InstallerServer() { return mTlsServer ? *mTlsServer : mServer; }

    FaultServer mServer;
    std::unique_ptr<FaultServer> mTlsServer;
    std::string mCaFile;
    std::string mInstallerName;
    std::string mStub;
};

TEST_P(UpdaterStopTest, ClosingTheWindowEndsTheProcessWithoutWaitingForTheServer)
{
    std::map<std::string, std::optional<std::string>> environment;
    if (!mCaFile.empty())
    {
        environment["SSL_CERT_FILE"] = mCaFile;
    }
    auto updater =
        StartUpdater({"--product-sku", "ZSTUB", "--server", mServer.GetUrl(""), "--", mStub}, environment);
    const auto window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
    ASSERT_TRUE(window) << updater->ReadStandardError();
    FaultServer& installerServer = InstallerServer();
    ASSERT_TRUE(XvfbDisplay::WaitFor(
        [&installerServer] { return installerServer.GetStallCount() + installerServer.GetDripCount() == 1; },
        RunTimeout))
        << "the download never reached the hold-up";
    // A few drips' time, so that the download task is inside the hold-up whichever it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));

    // The close button is the cross at the right end of the title bar.
    const WindowPicture picture = mDisplay->Capture(*window);
    const int titleHeight = picture.height - 120;
    const Box rightEnd = FindPixels(picture, {picture.width - 60, 0, picture.width, titleHeight}, IsDark);
    ASSERT_FALSE(rightEnd.IsEmpty()) << "no close button drawn";
    ASSERT_TRUE(
        mDisplay->Click(*window, (rightEnd.left + rightEnd.right) / 2, (rightEnd.top + rightEnd.bottom) / 2));

    // A process still running after the bound is killed by its id when updater goes.
    const auto status = updater->WaitForExit(CloseBound);
    ASSERT_TRUE(status.has_value()) << "the updater still runs after the window was closed";
    EXPECT_EQ(*status, 0) << updater->ReadStandardError();
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
}

INSTANTIATE_TEST_SUITE_P(HoldUps, UpdaterStopTest, testing::ValuesIn(AllHoldUps()),
                         [](const testing::TestParamInfo<HoldUp>& info)
                         { return std::string(info.param.name); });

} // namespace
} // namespace Zandrel::Updater::Test
