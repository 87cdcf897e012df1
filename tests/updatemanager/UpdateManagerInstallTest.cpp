#include "updatemanager/UpdateManagerInstallFixture.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zandrel::UpdateManager::Test
{
namespace
{
const ProductKey& kKey = kRoadKey;

TEST_F(InstallRoadTest, APackageGoesFromRegistrationToInstallCompleteByCallsAlone)
{
    ZANDREL_REQUIRE_ROOT("blessing the install helper");
    PublishInstaller("Product.pkg", false);
    ASSERT_NO_FATAL_FAILURE(DownloadAndLaunchInstall(true));
    ASSERT_NO_FATAL_FAILURE(QueueAndWaitFor(ProductStatus::InstallComplete));
    EXPECT_EQ(ReadText(mSandbox.Root("Applications/Product/version.txt")), "2.1.0\n");
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info,
                         "State for product SKU-A (soft) switch from installer start to install in progress"),
              1u);

    // "install complete" is reported on every step until something recomputes the product.
    EventRecorder events(*mManager);
    mManager->Update();
    mManager->Update();
    EXPECT_EQ(events.GetEvents(), (std::vector<std::string>{"changed SKU-A", "changed SKU-A"}));
    events.Clear();
    mManager->ProcessCompletedInstalls();

    // The job is back: the product is refreshed (its installed version is still the registered
    // one, and "install complete" counts as up to date).
    EXPECT_EQ(events.GetEvents(), (std::vector<std::string>{"changed SKU-A", "list", "finished SKU-A 1 0"}));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Notice,
                         "Installation of SKU-A complete with status install complete"),
              1u)
        << mLog.GetText();
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Notice,
                         "Install of product 'soft/SKU-A' succeeded with new status up-to-date"),
              1u);
    EXPECT_EQ(Status(), ProductStatus::UpToDate);
    EXPECT_TRUE(Opened().empty());

    // The window's reaction to "install complete": the downloaded files go.
    EXPECT_TRUE(mManager->CancelDownload(kKey));
    EXPECT_FALSE(fs::exists(mTemp.Join("downloads/Product.pkg")));
    EXPECT_FALSE(fs::exists(mTemp.Join("downloads/Product.pkg.confirm")));
}

TEST_F(InstallRoadTest, ARefusedHelperOpensTheInstallerForTheUser)
{
    PublishInstaller("Product.pkg", false);
    ScopedEnvironment refuse("ZANDREL_AUTHORIZATION_REFUSE", std::string("1"));
    ASSERT_NO_FATAL_FAILURE(DownloadAndLaunchInstall(true));
    ASSERT_NO_FATAL_FAILURE(QueueAndWaitFor(ProductStatus::InstallComplete));

    EXPECT_EQ(Opened(), mTemp.Join("downloads/Product.pkg") + "\n");
    EXPECT_FALSE(fs::exists(mSandbox.Root("Applications/Product/version.txt")));
    mManager->ProcessCompletedInstalls();
    EXPECT_EQ(Status(), ProductStatus::UpToDate);
}

TEST_F(InstallRoadTest, ADoneJobIsLeftAloneUntilItIsBackThenTheDownloadMayBeCancelled)
{
    PublishInstaller("Product.pkg", false);
    ScopedEnvironment refuse("ZANDREL_AUTHORIZATION_REFUSE", std::string("1"));
    ASSERT_NO_FATAL_FAILURE(DownloadAndLaunchInstall(true));
    ASSERT_NO_FATAL_FAILURE(QueueAndWaitFor(ProductStatus::InstallComplete));
    EventRecorder events(*mManager);
    std::vector<bool> answers;
    events.mOnChanged = [&](const ProductChangedEvent&)
    {
        if (answers.empty())
        {
            // The step reports "install complete" before the job is handed back: it is still lent.
            answers = {mManager->CancelDownload(kKey), mManager->RefreshProduct(kKey),
                       mManager->LaunchDownload(kKey, LaunchDownloadFlags::Restart, "", "")};
        }
    };

    mManager->Update();

    EXPECT_EQ(answers, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(fs::exists(mTemp.Join("downloads/Product.pkg")));
    mManager->ProcessCompletedInstalls();
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Notice,
                         "Installation of SKU-A complete with status install complete"),
              1u);
    EXPECT_TRUE(mManager->CancelDownload(kKey));
    EXPECT_FALSE(fs::exists(mTemp.Join("downloads/Product.pkg")));
    EXPECT_FALSE(fs::exists(mTemp.Join("downloads/Product.pkg.confirm")));
}

TEST_F(InstallRoadTest, AnInstallerRemovedAfterTheInstallWasQueuedEndsInInstallErrorAndMayBeLaunchedAgain)
{
    PublishInstaller("Product.pkg", false);
    ASSERT_NO_FATAL_FAILURE(DownloadAndLaunchInstall(true));
    fs::remove(mTemp.Join("downloads/Product.pkg"));
    ASSERT_NO_FATAL_FAILURE(QueueAndWaitFor(ProductStatus::InstallError));

    EventRecorder events(*mManager);
    mManager->ProcessCompletedInstalls();

    EXPECT_EQ(events.GetEvents(), (std::vector<std::string>{"changed SKU-A", "list", "finished SKU-A 0 0"}));
    EXPECT_EQ(
        mLog.Count("update_manager", LogLevel::Notice,
                   "Install of product 'soft/SKU-A' failed or was cancelled with new status install error"),
        1u);
    EXPECT_EQ(Status(), ProductStatus::InstallError);
    EXPECT_TRUE(mManager->LaunchInstall(kKey, true, "", "", ""));
    EXPECT_EQ(Status(), ProductStatus::InstallerStart);
}

TEST_F(InstallRoadTest, NothingTouchesAJobWhileTheInstallThreadHoldsIt)
{
    PublishInstaller("Product.pkg", false);
    ASSERT_NO_FATAL_FAILURE(DownloadAndLaunchInstall(true));
    fs::remove(mTemp.Join("downloads/Product.pkg"));
    ASSERT_NO_FATAL_FAILURE(QueueAndWaitFor(ProductStatus::InstallError));
    const std::size_t requests = mNginx->GetRequests().size();

    // Lent until ProcessCompletedInstalls takes it back, whatever its status says by now.
    EXPECT_FALSE(mManager->RefreshProduct(kKey));
    EXPECT_FALSE(mManager->LaunchDownload(kKey, LaunchDownloadFlags::Restart, "", ""));
    EXPECT_FALSE(mManager->CancelDownload(kKey));
    EXPECT_FALSE(mManager->LaunchInstall(kKey, true, "", "", ""));
    mManager->AddProduct(kKey, "1.0.0", "");
    for (const char* operation : {"refresh", "launch the download of", "cancel the download of",
                                  "launch the install of", "compute the local data of"})
    {
        EXPECT_EQ(
            mLog.Count("update_manager", LogLevel::Error,
                       std::string("Refused to ") + operation + " product SKU-A: its install job is running"),
            1u)
            << operation;
    }
    EXPECT_EQ(Status(), ProductStatus::InstallError);
    // A stop reaches only the downloader: an interrupted download's move to "download paused"
    // is not written into a job the thread holds (here standing in for a status it left).
    Installer& job = mManager->GetProductInfo(kKey).mInstaller;
    job.SetStatus(ProductStatus::DownloadInterrupted);
    EXPECT_TRUE(mManager->StopDownload(kKey));
    EXPECT_EQ(Status(), ProductStatus::DownloadInterrupted);
    job.SetStatus(ProductStatus::InstallError);
    // The description is still asked for; only the job is left alone.
    EXPECT_EQ(mNginx->WaitForRequest(requests).target,
              "/api/resources/soft/SKU-A/mac/latest?architecture=intel");

    mManager->ProcessCompletedInstalls();
    EXPECT_TRUE(mManager->RefreshProduct(kKey));
    EXPECT_TRUE(mManager->LaunchInstall(kKey, true, "", "", ""));
}

TEST_F(InstallRoadTest, AnUninstallThatFailsComesBackAsAnInstallAndIsRecomputed)
{
    PublishInstaller("Product.pkg", false);
    ScopedEnvironment refuse("ZANDREL_AUTHORIZATION_REFUSE", std::string("1"));
    mManager->AddProduct(kKey, "1.0.0", "");
    Installer& job = mManager->GetProductInfo(kKey).mInstaller;
    job.SetUninstallerPath(mTemp.Join("Uninstall Product"));
    job.SetStatus(ProductStatus::UninstallerStart);
    EventRecorder events(*mManager);

    mManager->Update();
    EXPECT_EQ(
        mLog.Count("update_manager", LogLevel::Info,
                   "State for product SKU-A (soft) switch from uninstaller start to uninstall in progress"),
        1u);
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            mManager->ProcessCompletedInstalls();
            return events.Count("finished") == 1;
        },
        std::chrono::seconds(60)));

    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Notice,
                         "Installation of SKU-A complete with status uninstall in progress"),
              1u)
        << mLog.GetText();
    EXPECT_EQ(events.GetEvents(),
              (std::vector<std::string>{"changed SKU-A", "changed SKU-A", "list", "finished SKU-A 0 0"}));
    EXPECT_EQ(Status(), ProductStatus::UpdateNeeded);
}

TEST_F(InstallRoadTest, AProductGoneAfterItsInstallLeavesTheOtherFinishedJobsOfTheCallProcessed)
{
    // Jobs without an installer, and a helper that is not blessed: each fails at once.
    ScopedEnvironment refuse("ZANDREL_AUTHORIZATION_REFUSE", std::string("1"));
    mManager->SetOnline(false);
    const std::vector<ProductKey> keys{kKey, ProductKey("SKU-B", "soft"), ProductKey("SKU-C", "soft")};
    for (const ProductKey& key : keys)
    {
        mManager->AddProduct(key, "1.0.0", "");
        mManager->GetProductInfo(key).mInstaller.SetStatus(ProductStatus::InstallerStart);
    }
    // One step hands the three jobs over in key order. The install thread hands each job back
    // before it takes the next, so once the last one has its last status the first two are back.
    mManager->Update();
    ASSERT_TRUE(WaitUntil([&] { return StatusOf(*mManager, keys[2]) == ProductStatus::InstallError; },
                          std::chrono::seconds(60)));
    // After its refresh, the first product can no longer be found under its record's key.
    mManager->AddAlias(kKey, ProductKey("SKU-GONE", "soft"));
    EventRecorder events(*mManager);

    mManager->ProcessCompletedInstalls();

    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, "Product 'SKU-A' disapeared after install."), 1u);
    EXPECT_EQ(events.Count("finished SKU-A 0 0"), 1u) << ::testing::PrintToString(events.GetEvents());
    EXPECT_EQ(events.Count("finished SKU-B 0 0"), 1u) << ::testing::PrintToString(events.GetEvents());
}

TEST_F(InstallRoadTest, DestroyingTheManagerDuringAnInstallJoinsTheInstallThreadFirst)
{
    PublishInstaller("Product.pkg", false);
    ScopedEnvironment slowUser("ZANDREL_TEST_OPEN_DELAY", std::string("1"));
    ASSERT_NO_FATAL_FAILURE(DownloadAndLaunchInstall(false));
    mManager->Update();
    ASSERT_EQ(Status(), ProductStatus::InstallInProgress);
    ASSERT_TRUE(WaitUntil([&] { return mManager->GetProductInfo(kKey).mInstaller.IsBusy(); }));

    mManager.reset();

    // The opened installer had quit before the job it belonged to was freed.
    EXPECT_EQ(Opened(), mTemp.Join("downloads/Product.pkg") + "\n");
}

} // namespace
} // namespace Zandrel::UpdateManager::Test
