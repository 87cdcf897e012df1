#pragma once

#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductRecord.h"

#include <memory>

namespace Zandrel::UpdateManager
{
class BackgroundDownloader;

// Everything the update manager holds about one registered product: the local record, the
// resources server's description and the product's downloader. The value type of the update manager's product
// map; created, copied and read on the main thread.
struct ProductInfo
{
    ProductInfo();

    ProductRecord mRecord;
    ProductDescription mDescription;
    // Created with the product info and never replaced; copies share it, so a download started
    // through one copy shows through every other.
    std::shared_ptr<BackgroundDownloader> mDownloader;
};

} // namespace Zandrel::UpdateManager
