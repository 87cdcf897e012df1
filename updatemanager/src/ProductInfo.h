#pragma once

#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductRecord.h"

namespace Zandrel::UpdateManager
{

// Everything the update manager holds about one registered product: the local record and the
// resources server's description. The value type of the update manager's product map; created,
// copied and read on the main thread.
struct ProductInfo
{
    ProductInfo();

    ProductRecord mRecord;
    ProductDescription mDescription;
};

} // namespace Zandrel::UpdateManager
