#pragma once

#include "updatemanager/src/ProductKey.h"

namespace Zandrel::UpdateManager
{

// The update manager's four events: plain records, raised on the main thread and passed by const
// reference; a listener that needs one later copies it.

// The set of registered products or their local data was recomputed.
struct ProductListChangedEvent
{
};

// The product's state may have changed; re-read it with UpdateManager::GetProductInfo.
struct ProductChangedEvent
{
    ProductKey mKey;
};

struct DownloadProgressEvent
{
    ProductKey mKey;
    // Fraction 0 to 1 of the whole download while it runs, is paused or interrupted; 100.0 in the
    // one event of a completed and verified download.
    double mProgress = 0.0;
    bool mComplete = false;
    bool mInterrupted = false;
};

struct InstallFinishedEvent
{
    ProductKey mKey;
    bool mSuccess = false;
    bool mUninstall = false;
};

} // namespace Zandrel::UpdateManager
