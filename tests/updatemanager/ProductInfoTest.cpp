#include "updatemanager/src/ProductInfo.h"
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
        copy = original;
        const ProductInfo constructed(original);
        EXPECT_EQ(constructed.mDownloader, downloader);
    }
    EXPECT_EQ(copy.mDownloader, downloader);
    EXPECT_EQ(downloader.use_count(), 2);
}

} // namespace
} // namespace Zandrel::UpdateManager
