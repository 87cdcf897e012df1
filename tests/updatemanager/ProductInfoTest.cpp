/*
 * Checks ProductInfo construction and copying. Each fresh instance owns a distinct idle
 * BackgroundDownloader through a shared_ptr that copies share. Its installer starts in Error
 * status with progress -1, not initialised and with empty key texts. Copy construction and
 * assignment both carry over the install job's components, installed hashes, status and progress.
 */
#include "updatemanager/src/ProductInfo.h"
#include "support/StatusTestSupport.h"
#include "updatemanager/src/network/BackgroundDownloader.h"

#include <gtest/gtest.h>

namespace Zandrel::UpdateManager
{
namespace
{

TEST(ProductInfoTest, EveryProductInfoStartsWithAnIdleDownloaderOfItsOwn)
{
    const ProductInfo first;
    const ProductInfo second;
    ASSERT_NE(first.mDownloader, nullptr);
    ASSERT_NE(second.mDownloader, nullptr);
    // Distinct pointers show that default construction makes a new downloader each time instead of
    // reusing one.
    EXPECT_NE(first.mDownloader, second.mDownloader);
    EXPECT_EQ(first.mDownloader->GetStatus(), DownloadStatus::Idle);
}

TEST(ProductInfoTest, CopiesShareTheDownloaderAndOutliveTheOriginal)
{
    std::shared_ptr<BackgroundDownloader> downloader;
    ProductInfo copy;
    {
        ProductInfo original;
        downloader = original.mDownloader;
        // Both assignment and copy construction are checked, and both must share the original's
        // downloader.
        copy = original;
        const ProductInfo constructed(original);
        EXPECT_EQ(constructed.mDownloader, downloader);
    }
    EXPECT_EQ(copy.mDownloader, downloader);
    // Only the local shared_ptr and copy remain after original and constructed leave the scope, so
    // the count is exactly 2.
    EXPECT_EQ(downloader.use_count(), 2);
}

TEST(ProductInfoTest, AFreshProductInfoReportsErrorWithIndeterminateProgress)
{
    const ProductInfo info;
    EXPECT_EQ(info.mInstaller.GetStatus(), ProductStatus::Error);
    EXPECT_EQ(GetStatusName(info.mInstaller.GetStatus()), "error");
    // -1.0 is the value read as indeterminate progress.
    EXPECT_EQ(info.mInstaller.GetInstallProgress(), -1.0);
    EXPECT_FALSE(info.mInstaller.IsInitialised());
}

// Nothing of a product's identity is made up before its record is assigned: no type "soft", the
// one kind whose jobs may work component by component.
TEST(ProductInfoTest, AFreshProductInfoHasEmptyKeyTextsInItsRecordAndItsJob)
{
    const ProductInfo info;
    EXPECT_EQ(info.mRecord.mKey.mSku, "");
    EXPECT_EQ(info.mRecord.mKey.mType, "");
    EXPECT_EQ(info.mInstaller.GetKey().mSku, "");
    EXPECT_EQ(info.mInstaller.GetKey().mType, "");
}

TEST(ProductInfoTest, CopiesCarryTheInstallJobWithItsComponentsAndInstalledHashes)
{
    ProductInfo original;
    int state = 0;
    // The component's expected status after copying, UpdateNeeded, and its mShared flag come from
    // the arguments given here.
    original.mInstaller.AddComponent("https://example.test/a.zip", "0123", "/tmp/Zandrel/a.zip", "old", "new",
                                     state, true, "kind-a", "A", "1.2");
    original.mInstaller.AddInstalledHash("shared-hash");
    original.mInstaller.SetStatus(ProductStatus::InstallerAvailable);
    original.mInstaller.SetInstallProgress(0.5);

    ProductInfo assigned;
    assigned = original;
    const ProductInfo constructed(original);

    // The static_cast makes both pointers const ProductInfo*, so the braced list deduces one
    // element type.
    for (const ProductInfo* copy : {static_cast<const ProductInfo*>(&assigned), &constructed})
    {
        ASSERT_EQ(copy->mInstaller.mComponents.size(), 1u);
        EXPECT_EQ(copy->mInstaller.mComponents[0].mKind, "kind-a");
        EXPECT_EQ(copy->mInstaller.mComponents[0].GetStatus(), ProductStatus::UpdateNeeded);
        EXPECT_TRUE(copy->mInstaller.mComponents[0].mShared);
        EXPECT_EQ(copy->mInstaller.mInstalledHashes, std::vector<std::string>{"shared-hash"});
        EXPECT_EQ(copy->mInstaller.GetStatus(), ProductStatus::InstallerAvailable);
        EXPECT_EQ(copy->mInstaller.GetInstallProgress(), 0.5);
    }
}

} // namespace
} // namespace Zandrel::UpdateManager
