#pragma once

#include "updatemanager/src/ProductKey.h"

#include <deque>
#include <optional>

namespace Zandrel::UpdateManager
{

// One pending download of the queued mode: the key as the caller gave it and the launch flags.
struct DownloadQueueEntry
{
    ProductKey mKey;
    int mFlags = 0;
};

// The downloads of the queued mode: the first entry is the product whose download runs, the
// others wait for it. In the parallel mode the queue stays empty and no call changes it.
//
// The queue starts nothing itself: Leave, GiveBack and SkipRefused answer which entry is to be
// launched next, and the update manager launches it. Keys are matched as the callers give them.
class DownloadQueue
{
public:
    using Entries = std::deque<DownloadQueueEntry>;

    // What a launch's queue step did.
    struct Place
    {
        // The launch added its entry or moved it first: a launch that is then refused must leave
        // again, or it would block every product behind it.
        bool mTaken = false;
        // Another product is first: this one waits.
        bool mWaiting = false;
    };

    // downloadMode is a DownloadMode value.
    explicit DownloadQueue(int downloadMode);

    // The product first in the queue that a launch of key with these flags puts behind it (a
    // JumpQueue launch): its download is to be paused before the jump.
    std::optional<ProductKey> FindOvertaken(const ProductKey& key, int flags) const;
    // The queue step of a launch. With BypassQueue nothing changes. With JumpQueue, in front of
    // another product, key's entry moves (or is added) first with these flags. Otherwise an entry
    // is appended when key has none; one already queued keeps its place and its flags.
    Place TakePlace(const ProductKey& key, int flags);
    // Removes key's first entry. When it was the running one, the entry now first: the download
    // to launch next.
    std::optional<DownloadQueueEntry> Leave(const ProductKey& key);
    // After the launch of key was refused: leaves again when its queue step took the place, and
    // answers, as Leave, the download to launch next (after a refused jump, the one it overtook).
    std::optional<DownloadQueueEntry> GiveBack(const ProductKey& key, const Place& place);
    // After the launch of key, the entry answered by Leave, was refused: drops that entry when it
    // is still first, so that the queue never stalls behind a product that cannot download. The
    // entry then first is the one to launch instead.
    std::optional<DownloadQueueEntry> SkipRefused(const ProductKey& key);

    // The entries in queue order.
    const Entries& GetEntries() const { return mEntries; }
    Entries::const_iterator begin() const { return mEntries.begin(); }
    Entries::const_iterator end() const { return mEntries.end(); }

private:
    bool IsUsed(int flags) const;
    Entries::iterator Find(const ProductKey& key);
    std::optional<DownloadQueueEntry> GetFirst() const;

    bool mQueued = false;
    Entries mEntries;
};

} // namespace Zandrel::UpdateManager
