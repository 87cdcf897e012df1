/*
 * Gives each product info its own downloader and forwards the resource-server merge to the record
 * and description parts.
 */
#include "updatemanager/src/ProductInfo.h"

#include "updatemanager/src/ResourceServerInfo.h"
#include "updatemanager/src/network/BackgroundDownloader.h"

namespace Zandrel::UpdateManager
{

// The record starts with an empty SKU and type and three empty texts; the downloader is made here
// once, and every later copy shares it.
ProductInfo::ProductInfo()
    : mRecord(ProductKey(std::string(), std::string()), std::string(), std::string(), std::string()),
      mDownloader(std::make_shared<BackgroundDownloader>())
{
}

bool AddResourceServerInfo(ProductInfo& product, const boost::property_tree::ptree& description)
{
    return AddResourceServerInfo(product.mRecord, product.mDescription, description);
}

// Same merge as the two-argument form, with resourcesFolder passed on to ResourceServerInfo's
// overload.
bool AddResourceServerInfo(ProductInfo& product, const boost::property_tree::ptree& description,
                           const std::string& resourcesFolder)
{
    return AddResourceServerInfo(product.mRecord, product.mDescription, description, resourcesFolder);
}

} // namespace Zandrel::UpdateManager
