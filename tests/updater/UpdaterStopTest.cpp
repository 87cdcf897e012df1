// Closing the "Auto Update" window of the real updater program while the fault server holds the
// installer's download up, by a stall or by sending a byte now and then: the process ends at once
// all the same, without waiting for the server.
#include "support/FaultServer.h"
#include "support/UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace Zandrel::Test
{
namespace
{

constexpr std::size_t InstallerSize = 1 << 20;
// The installer's bytes sent before the hold-up begins.
constexpr std::int64_t HoldUpPoint = 100000;
// The stop and the quit take under two seconds; the rest is room for the click to travel through
// the X server and for the process to take its window and threads down on a small, busy machine.
// A download that waits for the server instead holds the process for the server's 20 s hold-up.
constexpr std::chrono::milliseconds CloseBound{5000};

struct HoldUpCase
{
    const char* name;
    bool stall;
    std::chrono::milliseconds dripInterval;
};

void PrintTo(const HoldUpCase& row, std::ostream* out)
{
    *out << row.name;
}

class UpdaterStopTest : public UpdaterTest, public testing::WithParamInterface<HoldUpCase>
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartDisplay());
        mInstallerName = UniqueName("held-up") + ".pkg";
        const std::string installerPath = "/held-up/" + mInstallerName;
        const std::string installer(InstallerSize, 'h');
        const HoldUpCase row = GetParam();
        mServer.Route(installerPath,
                      [installer, row](const FaultServer::Request& request)
                      {
                          FaultServer::Reply reply = FaultServer::ServeContent(installer, request);
                          reply.cutAfter = HoldUpPoint;
                          reply.stallAfterCut = row.stall;
                          reply.dripInterval = row.dripInterval;
                          return reply;
                      });
        mServer.RouteContent(DescriptionPath("ZSTUB"),
                             DescribeProduct("ZSTUB", "2.0.0", mServer.GetUrl(installerPath),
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

    FaultServer mServer;
    std::string mInstallerName;
    std::string mStub;
};

TEST_P(UpdaterStopTest, ClosingTheWindowEndsTheProcessWithoutWaitingForTheServer)
{
    auto updater = StartUpdater({"--product-sku", "ZSTUB", "--server", mServer.GetUrl(""), "--", mStub});
    const auto window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
    ASSERT_TRUE(window) << updater->ReadStandardError();
    ASSERT_TRUE(XvfbDisplay::WaitFor([this] { return mServer.GetStallCount() + mServer.GetDripCount() == 1; },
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

INSTANTIATE_TEST_SUITE_P(HoldUps, UpdaterStopTest,
                         testing::Values(HoldUpCase{"Stall", true, std::chrono::milliseconds(0)},
                                         HoldUpCase{"DripOfAByteEveryTenthOfASecond", false,
                                                    std::chrono::milliseconds(100)}),
                         [](const testing::TestParamInfo<HoldUpCase>& info)
                         { return std::string(info.param.name); });

} // namespace
} // namespace Zandrel::Test
