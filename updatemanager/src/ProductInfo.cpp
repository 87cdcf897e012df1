#include "updatemanager/src/ProductInfo.h"

#include "updatemanager/src/network/BackgroundDownloader.h"

namespace Zandrel::UpdateManager
{

ProductInfo::ProductInfo()
    : mRecord(ProductKey(std::string(), std::string()), std::string(), std::string(), std::string()),
      mDownloader(std::make_shared<BackgroundDownloader>())
{
}

} // namespace Zandrel::UpdateManager
