// The "Auto Update" window of the real updater program under a private X server, while nginx
// feeds its download slowly: what it shows, where it stays, and what closing it does; and what
// its "Launch Installer" button does after a failed install.
#include "support/NginxServer.h"
#include "support/UpdaterTestSupport.h"
#include "updatemanager/src/network/FileChecks.h"
#include "updater/UpdaterEndToEndFixture.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <csignal>
#include <thread>

namespace Zandrel::Updater::Test
{
using namespace Zandrel::Test;

namespace
{

constexpr std::uint32_t BarColour = 0x00bcfa;

// Whether the process ignores SIGPIPE, from the ignored-signal mask the kernel shows.
bool IgnoresSigpipe(pid_t process)
{
    const std::string status = ReadWholeFile("/proc/" + std::to_string(process) + "/status");
    const size_t line = status.find("SigIgn:");
    if (line == std::string::npos)
        return false;
    const unsigned long long mask = std::stoull(status.substr(line + 7), nullptr, 16);
    return (mask >> (SIGPIPE - 1)) & 1u;
}

bool IsBar(std::uint32_t pixel)
{
    return pixel == BarColour;
}

// A product whose 4 MiB installer nginx sends at 64 KiB a second, so the download runs for
// about a minute: long enough to look at the window, short of any test's end.
class UpdaterWindowTest : public UpdaterTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartDisplay());
        const std::string installerName = UniqueName("slow") + ".pkg";
        const auto installer = mScratch.WriteFile("www/slow/" + installerName, std::string(4 << 20, 'z'));
        NginxServer::Options options;
        options.documentRoot = mScratch.Join("www");
        options.serverConfig = "location /slow/ { limit_rate 64k; }";
        mServer = std::make_unique<NginxServer>(options);
        ASSERT_TRUE(mServer->IsRunning()) << mServer->GetStartError();
        mInstallerPath = "/slow/" + installerName;
        mScratch.WriteFile("www" + DescriptionPath("ZSTUB"),
                           DescribeProduct("ZSTUB", "2.0.0", mServer->GetHttpUrl(mInstallerPath), 4 << 20,
                                           UpdateManager::ComputeFileMd5(installer.string())));
        mStub = LayOutStubProduct(mScratch.Join("root"), "1.0.0");
    }

    // Closing during the download leaves the partial file for a later resume: not this test's to keep.
    void TearDown() override
    {
        boost::system::error_code error;
        const std::string downloaded =
            "/tmp/Zandrel/" + boost::filesystem::path(mInstallerPath).filename().string();
        boost::filesystem::remove(downloaded, error);
        boost::filesystem::remove(downloaded + ".confirm", error);
    }

    std::unique_ptr<UpdaterProcess> StartSlowUpdate()
    {
        return StartUpdater({"--product-sku", "ZSTUB", "--server", mServer->GetHttpUrl(""), "--", mStub});
    }

    size_t CountInstallerRequests() const
    {
        const auto requests = mServer->GetRequests();
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                                 [this](const NginxRequest& request)
                                                 { return request.target == mInstallerPath; }));
    }

    std::unique_ptr<NginxServer> mServer;
    std::string mInstallerPath;
    std::string mStub;
};

TEST_F(UpdaterWindowTest, ShowsItsDownloadInAnAlwaysOnTopWindowAndKeepsTheLogWindowHidden)
{
    auto updater = StartSlowUpdate();
    const auto window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
    ASSERT_TRUE(window) << updater->ReadStandardError();

    // A server hanging up on a request must not end the updater by SIGPIPE.
    EXPECT_TRUE(IgnoresSigpipe(updater->GetId()));

    const auto states = mDisplay->GetWindowStates(*window);
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());

    const auto logWindows = mDisplay->FindWindows("Log window");
    ASSERT_EQ(logWindows.size(), 1u);
    EXPECT_FALSE(mDisplay->IsWindowViewable(logWindows[0]));
    const auto mapped = mDisplay->GetMappedWindows();
    EXPECT_EQ(std::find(mapped.begin(), mapped.end(), logWindows[0]), mapped.end());

    // Wait until the bar shows some progress, then look at it.
    WindowPicture picture;
    const bool filling = XvfbDisplay::WaitFor(
        [&]
        {
            picture = mDisplay->Capture(*window);
            return !FindPixels(picture, {0, 0, picture.width, picture.height}, IsBar).IsEmpty();
        },
        RunTimeout);
    KeepPicture(picture, "downloading");
    ASSERT_TRUE(filling);
    EXPECT_GE(picture.width, 500);
    EXPECT_GE(picture.height, 166);

    // The panel lies under the 46-pixel title bar, inside the window's thin border; the bar, 40
    // pixels high, starts 25 pixels in.
    const int border = (picture.width - 500) / 2;
    const int panelLeft = border;
    const int panelTop = picture.height - 120 - border;
    EXPECT_EQ(panelTop, border + 46);
    const Box bar = FindPixels(picture, {0, panelTop, picture.width, picture.height}, IsBar);
    EXPECT_EQ(bar.Height(), 40);
    EXPECT_EQ(bar.top, panelTop + 55);
    EXPECT_LT(bar.Width(), 450) << "the download cannot be complete yet";
    EXPECT_EQ(bar.left, panelLeft + 25);

    // The message line ("Downloading latest version...") is dark text over the bar, centred.
    const Box message = FindPixels(picture, {0, panelTop, picture.width, panelTop + 55}, IsDark);
    ASSERT_FALSE(message.IsEmpty());
    EXPECT_NEAR((message.left + message.right) / 2, panelLeft + 250, 6);
    EXPECT_GT(message.Width(), 150);

    // The title sits centred in the title bar, left of the close button.
    const Box title = FindPixels(picture, {0, border, picture.width - 60, panelTop},
                                 [](std::uint32_t pixel) { return ((pixel >> 8) & 0xff) < 0x90; });
    ASSERT_FALSE(title.IsEmpty());
    EXPECT_NEAR(title.CentreX(), picture.width / 2, 3);
    EXPECT_NEAR(title.CentreY(), border + 23, 3);
}

TEST_F(UpdaterWindowTest, ClosingDuringTheDownloadEndsWithoutRelaunch)
{
    auto updater = StartSlowUpdate();
    const auto window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
    ASSERT_TRUE(window) << updater->ReadStandardError();
    // Once the bar fills, the transfer runs.
    WindowPicture picture;
    const bool filling = XvfbDisplay::WaitFor(
        [&]
        {
            picture = mDisplay->Capture(*window);
            return !FindPixels(picture, {0, 0, picture.width, picture.height}, IsBar).IsEmpty();
        },
        RunTimeout);
    KeepPicture(picture, "before-close");
    ASSERT_TRUE(filling) << updater->ReadStandardError();

    // The close button is the cross at the right end of the title bar.
    const int titleHeight = picture.height - 120;
    const Box rightEnd = FindPixels(picture, {picture.width - 60, 0, picture.width, titleHeight}, IsDark);
    ASSERT_FALSE(rightEnd.IsEmpty()) << "no close button drawn";
    ASSERT_TRUE(
        mDisplay->Click(*window, (rightEnd.left + rightEnd.right) / 2, (rightEnd.top + rightEnd.bottom) / 2));

    EXPECT_EQ(updater->WaitForExit(RunTimeout), 0) << updater->ReadStandardError();
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
    // nginx logs the cut transfer once the updater has hung up; nothing follows it.
    EXPECT_NE(mServer->WaitForRequest(1).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mServer->GetRequests().size(), 2u);
    EXPECT_EQ(CountInstallerRequests(), 1u);
}

// An archive installer that cannot be unpacked: its silent install ends in "error", which the
// refresh after the job turns back into "installer available" while the window shows "Install
// failed." with its buttons.
class UpdaterLaunchInstallerTest : public UpdaterEndToEndTest
{
protected:
    void SetUp() override
    {
        UpdaterEndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        mPackageName = UniqueName("Stub") + ".zip";
        mPackageBytes = "not an archive";
        mPackage = mScratch.WriteFile("www/downloads/" + mPackageName, mPackageBytes).string();
        ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    }

    // Each registration and refresh asks for the description once.
    size_t CountDescriptionRequests() const
    {
        const auto requests = mNginx->GetRequests();
        return static_cast<size_t>(std::count_if(
            requests.begin(), requests.end(),
            [](const NginxRequest& request) { return request.target.rfind(DescriptionPath(Sku), 0) == 0; }));
    }
};

TEST_F(UpdaterLaunchInstallerTest, RefreshesTheProductFirstSoAnInstallerRemovedMeanwhileIsNotInstalled)
{
    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    const auto window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
    ASSERT_TRUE(window) << updater->ReadStandardError();
    const WindowPicture failed = WaitForButtons(*window, "install-failed");
    // The registration, then the refresh after the failed job.
    ASSERT_TRUE(XvfbDisplay::WaitFor([&] { return CountDescriptionRequests() == 2; }, RunTimeout));
    ASSERT_TRUE(boost::filesystem::remove(DownloadedInstaller()));

    const Box launch = FindPixels(failed, {0, 0, failed.width / 2, failed.height}, IsButton);
    ASSERT_FALSE(launch.IsEmpty());
    ASSERT_TRUE(mDisplay->Click(*window, launch.CentreX(), launch.CentreY()));

    // The click asks the server again. The product needs its update again: nothing is installed
    // (no job comes back to be refreshed in its turn), and the window shows what it shows for that
    // status, still on top and with its buttons, until the user chooses.
    ASSERT_TRUE(XvfbDisplay::WaitFor([&] { return CountDescriptionRequests() == 3; }, RunTimeout))
        << updater->ReadStandardError();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(CountDescriptionRequests(), 3u);
    const auto states = mDisplay->GetWindowStates(*window);
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
    const WindowPicture after = WaitForButtons(*window, "after-launch");
    EXPECT_FALSE(boost::filesystem::exists(DownloadedInstaller()));
    // The message of "update needed" ("Downloading latest version...") is longer than "Install
    // failed.".
    const auto messageOf = [](const WindowPicture& picture)
    {
        const int panelTop = picture.height - 120 - (picture.width - 500) / 2;
        return FindPixels(picture, {0, panelTop, picture.width, panelTop + 45}, IsDark);
    };
    EXPECT_GT(messageOf(after).Width(), messageOf(failed).Width() + 60);

    const Box quit = FindPixels(after, {after.width / 2, 0, after.width, after.height}, IsButton);
    ASSERT_FALSE(quit.IsEmpty());
    ASSERT_TRUE(mDisplay->Click(*window, quit.CentreX(), quit.CentreY()));
    EXPECT_EQ(updater->WaitForExit(RunTimeout), 0) << updater->ReadStandardError();
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
    EXPECT_EQ(updater->ReadStandardOutput().find("Update status not handled"), std::string::npos);
}

} // namespace
} // namespace Zandrel::Updater::Test
