#pragma once

namespace Zandrel::UpdateManager
{

// How the update manager starts accepted downloads (an int, as its constructor takes it).
struct DownloadMode
{
    enum : int
    {
        // Every accepted launch starts at once.
        Parallel = 0,
        // One download at a time through the download queue; the next starts when the first
        // completes or fails.
        Queued = 1,
    };
};

// Bits of the flags argument of UpdateManager::LaunchDownload.
struct LaunchDownloadFlags
{
    enum : int
    {
        // Remove the files of an earlier download and start from scratch, whatever the status.
        Restart = 1,
        // In queued mode: start at once and leave the queue alone.
        BypassQueue = 2,
        // In queued mode: go first in the queue, pausing the download that was first.
        JumpQueue = 4,
    };
};

} // namespace Zandrel::UpdateManager
