/*
 * Keeps the queued-mode order in a deque whose front is the running download. A launch calls
 * FindOvertaken before TakePlace to learn which product to pause, then GiveBack if the launch is
 * refused. Leave, on completion or failure, and SkipRefused answer which entry the caller launches
 * next.
 */
#include "updatemanager/src/DownloadQueue.h"

#include "updatemanager/src/DownloadFlags.h"

#include <algorithm>

namespace Zandrel::UpdateManager
{

DownloadQueue::DownloadQueue(int downloadMode) : mQueued(downloadMode == DownloadMode::Queued) {}

std::optional<ProductKey> DownloadQueue::FindOvertaken(const ProductKey& key, int flags) const
{
    // Nothing is overtaken when the queue is empty or key is already first; with A running and B
    // jumping, A is returned.
    if (!IsUsed(flags) || (flags & LaunchDownloadFlags::JumpQueue) == 0 || mEntries.empty() ||
        mEntries.front().mKey == key)
    {
        return std::nullopt;
    }
    return mEntries.front().mKey;
}

DownloadQueue::Place DownloadQueue::TakePlace(const ProductKey& key, int flags)
{
    if (!IsUsed(flags))
    {
        return Place{};
    }
    Place place;
    const auto entry = Find(key);
    // FindOvertaken is asked again, so key moves first exactly when the caller was told to pause
    // another product.
    if (FindOvertaken(key, flags))
    {
        if (entry != mEntries.end())
        {
            mEntries.erase(entry);
        }
        mEntries.push_front(DownloadQueueEntry{key, flags});
        // Should this launch be refused, the product must not stay first in front of the download
        // it paused.
        place.mTaken = true;
    }
    else if (entry == mEntries.end())
    {
        mEntries.push_back(DownloadQueueEntry{key, flags});
        place.mTaken = true;
    }
    // An entry already further back keeps its place and waits: with queue A, B and B launched
    // again, nothing is taken and B waits.
    place.mWaiting = mEntries.size() >= 2 && mEntries.front().mKey != key;
    return place;
}

std::optional<DownloadQueueEntry> DownloadQueue::Leave(const ProductKey& key)
{
    if (!mQueued)
    {
        return std::nullopt;
    }
    const auto entry = Find(key);
    if (entry == mEntries.end())
    {
        return std::nullopt;
    }
    const bool wasFirst = entry == mEntries.begin();
    mEntries.erase(entry);
    // Removing a waiting entry changes nothing that runs, so no launch is answered.
    return wasFirst ? GetFirst() : std::nullopt;
}

std::optional<DownloadQueueEntry> DownloadQueue::GiveBack(const ProductKey& key, const Place& place)
{
    return place.mTaken ? Leave(key) : std::nullopt;
}

std::optional<DownloadQueueEntry> DownloadQueue::SkipRefused(const ProductKey& key)
{
    // When key is no longer first, for example after another product jumped in, nothing is removed
    // and the current first entry is answered again.
    if (!mEntries.empty() && mEntries.front().mKey == key)
    {
        mEntries.pop_front();
    }
    return GetFirst();
}

bool DownloadQueue::IsUsed(int flags) const
{
    // BypassQueue launches never touch the queue, even in queued mode.
    return mQueued && (flags & LaunchDownloadFlags::BypassQueue) == 0;
}

DownloadQueue::Entries::iterator DownloadQueue::Find(const ProductKey& key)
{
    return std::find_if(mEntries.begin(), mEntries.end(),
                        [&key](const DownloadQueueEntry& queued) { return queued.mKey == key; });
}

std::optional<DownloadQueueEntry> DownloadQueue::GetFirst() const
{
    if (mEntries.empty())
    {
        return std::nullopt;
    }
    return mEntries.front();
}

} // namespace Zandrel::UpdateManager
