#include "updatemanager/src/UpdateManager.h"

#include <stdexcept>

namespace Zandrel::UpdateManager
{

UpdateManager::UpdateManager(const std::string& scannerFile, const std::string& serverUrl,
                             const std::string& platform, int downloadMode,
                             const HeaderFields& requestHeaders)
    : mScanner(scannerFile, platform), mServerUrl(serverUrl), mRequestHeaders(requestHeaders),
      mScannerFile(scannerFile), mPlatform(platform), mDownloadFolder("/tmp/Zandrel"),
      mDownloadMode(downloadMode)
{
}

UpdateManager::~UpdateManager() = default;

void UpdateManager::AddProduct(const ProductRecord&) {}
void UpdateManager::AddProduct(const ProductKey&, const std::string&, const std::string&) {}
bool UpdateManager::RefreshProduct(const ProductKey&)
{
    return false;
}
void UpdateManager::SetRequestHeaders(const HeaderFields& requestHeaders)
{
    mRequestHeaders = requestHeaders;
}
ProductInfo& UpdateManager::GetProductInfo(const ProductKey& key)
{
    return mProducts.at(ResolveAlias(key));
}
void UpdateManager::ProcessProductInfo(const std::vector<ProductRecord>&) {}
void UpdateManager::GetDescriptions(const SkuGroups&, const std::string&) {}
ProductKey UpdateManager::ResolveAlias(const ProductKey& key) const
{
    const auto alias = mAliases.find(key);
    return alias == mAliases.end() ? key : alias->second;
}
bool UpdateManager::IsTranslated()
{
    return false;
}
bool UpdateManager::LaunchDownload(const ProductKey&, int, const std::string&, const std::string&)
{
    return false;
}
bool UpdateManager::StopDownload(const ProductKey&)
{
    return false;
}
bool UpdateManager::CancelDownload(const ProductKey&)
{
    return false;
}
void UpdateManager::Update() {}
void UpdateManager::ProcessCompletedInstalls() {}
bool UpdateManager::LaunchInstall(const ProductKey&, bool, const std::string&, const std::string&,
                                  const std::string&)
{
    return false;
}
void UpdateManager::ComputeLocalData(ProductMap::iterator, ProductMap::iterator) {}
void UpdateManager::ReadInstallRecords(ProductInfo&) {}
std::string UpdateManager::GetLocalDownloadPath(const std::string&) const
{
    return mDownloadFolder;
}
void UpdateManager::LeaveQueue(const ProductKey&) {}

} // namespace Zandrel::UpdateManager
