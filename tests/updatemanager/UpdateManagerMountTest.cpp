#include "updatemanager/UpdateManagerInstallFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zandrel::UpdateManager::Test
{
namespace
{

TEST_F(InstallRoadTest, ADiskImageGoesFromRegistrationToInstallCompleteByCallsAlone)
{
    ZANDREL_REQUIRE_ROOT("mounting a disk image and blessing the install helper");
    fs::create_directories(mSandbox.Root("Volumes"));
    PublishInstaller("Product.dmg", true);
    ASSERT_NO_FATAL_FAILURE(DownloadAndLaunchInstall(true));
    ASSERT_NO_FATAL_FAILURE(QueueAndWaitFor(ProductStatus::InstallComplete));
    EXPECT_EQ(ReadText(mSandbox.Root("Applications/Product/version.txt")), "2.1.0\n");

    EventRecorder events(*mManager);
    mManager->Update();
    mManager->ProcessCompletedInstalls();

    EXPECT_EQ(events.GetEvents(),
              (std::vector<std::string>{"changed SKU-A", "changed SKU-A", "list", "finished SKU-A 1 0"}));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Notice,
                         "Installation of SKU-A complete with status install complete"),
              1u);
    EXPECT_EQ(Status(), ProductStatus::UpToDate);
    // The image was unmounted after the install.
    EXPECT_TRUE(WaitUntil([&] { return !IsMounted(mSandbox.Root("Volumes/updatemanager")); }));
    EXPECT_TRUE(Opened().empty());
}

} // namespace
} // namespace Zandrel::UpdateManager::Test
