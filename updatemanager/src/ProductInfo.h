#pragma once

#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductRecord.h"
#include "updatemanager/src/install/Installer.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>

namespace Zandrel::UpdateManager
{
class BackgroundDownloader;

// Everything the update manager holds about one registered product: the local record, the
// resources server's description, the product's install job (whose state is the product's
// status) and its downloader. The value type of the update manager's product map; created,
// copied and read on the main thread. The install job is lent by pointer to the install thread,
// so an entry must stay at one address while a job runs.
struct ProductInfo
{
    ProductInfo();

    ProductRecord mRecord;
    ProductDescription mDescription;
    // Starts in status 16 ("error") with install progress -1.0; copies carry its components and
    // installed hashes.
    Installer mInstaller;
    // Created with the product info and never replaced; copies share it, so a download started
    // through one copy shows through every other.
    std::shared_ptr<BackgroundDownloader> mDownloader;
};

// AddResourceServerInfo (ResourceServerInfo.h) into the product's record and description.
bool AddResourceServerInfo(ProductInfo& product, const boost::property_tree::ptree& description);
bool AddResourceServerInfo(ProductInfo& product, const boost::property_tree::ptree& description,
                           const std::string& resourcesFolder);

} // namespace Zandrel::UpdateManager
