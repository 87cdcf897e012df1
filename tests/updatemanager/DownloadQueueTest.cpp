#include "updatemanager/src/DownloadQueue.h"

#include "updatemanager/src/DownloadFlags.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager::Test
{
namespace
{
// Queue entries are written as the SKU, followed by ":" and the flags when there are any ("A",
// "B:4"); no entry at all is the empty text.
using Entries = std::vector<std::string>;

constexpr int kRestart = LaunchDownloadFlags::Restart;
constexpr int kBypass = LaunchDownloadFlags::BypassQueue;
constexpr int kJump = LaunchDownloadFlags::JumpQueue;

ProductKey Key(const std::string& sku)
{
    return ProductKey(sku, "soft");
}

std::string Text(const DownloadQueueEntry& entry)
{
    return entry.mKey.mSku + (entry.mFlags == 0 ? "" : ":" + std::to_string(entry.mFlags));
}

std::string Text(const std::optional<DownloadQueueEntry>& entry)
{
    return entry ? Text(*entry) : std::string();
}

std::string Text(const std::optional<ProductKey>& key)
{
    return key ? key->mSku : std::string();
}

Entries Texts(const DownloadQueue& queue)
{
    Entries texts;
    for (const DownloadQueueEntry& entry : queue.GetEntries())
    {
        texts.push_back(Text(entry));
    }
    return texts;
}

// A queue of the mode holding before, each entry appended by a launch with its flags (only
// Restart, or none, so that no launch jumps).
DownloadQueue MakeQueue(int mode, const Entries& before)
{
    DownloadQueue queue(mode);
    for (const std::string& text : before)
    {
        const std::size_t colon = text.find(':');
        queue.TakePlace(Key(text.substr(0, colon)),
                        colon == std::string::npos ? 0 : std::stoi(text.substr(colon + 1)));
    }
    return queue;
}

// Names a row of either table in test listings.
template <typename Row>
std::string RowName(const testing::TestParamInfo<Row>& info)
{
    return info.param.label;
}

// One launch's queue step.
struct LaunchCase
{
    const char* label;
    int mode;
    Entries before;
    const char* sku;
    int flags;
    // The running download that the launch pauses before it jumps ("" none).
    const char* overtaken;
    bool taken;
    bool waiting;
    Entries after;
    // Should the launch then be refused: the download to launch next, and the queue left behind.
    const char* nextAfterRefusal;
    Entries afterRefusal;
};

void PrintTo(const LaunchCase& row, std::ostream* out)
{
    *out << row.label;
}

using DownloadQueueLaunchTest = testing::TestWithParam<LaunchCase>;

TEST_P(DownloadQueueLaunchTest, TakesItsPlaceAndGivesItBackWhenRefused)
{
    const LaunchCase& row = GetParam();
    DownloadQueue queue = MakeQueue(row.mode, row.before);
    ASSERT_EQ(Texts(queue), row.mode == DownloadMode::Queued ? row.before : Entries{});

    EXPECT_EQ(Text(queue.FindOvertaken(Key(row.sku), row.flags)), row.overtaken);
    const DownloadQueue::Place place = queue.TakePlace(Key(row.sku), row.flags);
    EXPECT_EQ(place.mTaken, row.taken);
    EXPECT_EQ(place.mWaiting, row.waiting);
    EXPECT_EQ(Texts(queue), row.after);

    EXPECT_EQ(Text(queue.GiveBack(Key(row.sku), place)), row.nextAfterRefusal);
    EXPECT_EQ(Texts(queue), row.afterRefusal);
}

constexpr int kParallel = DownloadMode::Parallel;
constexpr int kQueued = DownloadMode::Queued;

INSTANTIATE_TEST_SUITE_P(
    Rows, DownloadQueueLaunchTest,
    testing::Values(
        LaunchCase{"ParallelTakesNoPlace", kParallel, {}, "A", 0, "", false, false, {}, "", {}},
        LaunchCase{"ParallelDoesNotJump", kParallel, {}, "A", kJump, "", false, false, {}, "", {}},
        LaunchCase{"FirstIntoAnEmptyQueue", kQueued, {}, "A", 0, "", true, false, {"A"}, "", {}},
        LaunchCase{"BehindAnother", kQueued, {"A"}, "B", kRestart, "", true, true, {"A", "B:1"}, "", {"A"}},
        // An entry already queued keeps its place and the flags it was queued with.
        LaunchCase{"AlreadyQueuedBehind",
                   kQueued,
                   {"A", "B"},
                   "B",
                   kRestart,
                   "",
                   false,
                   true,
                   {"A", "B"},
                   "",
                   {"A", "B"}},
        LaunchCase{"AlreadyFirst", kQueued, {"A", "B"}, "A", 0, "", false, false, {"A", "B"}, "", {"A", "B"}},
        LaunchCase{
            "BypassLeavesTheQueueAlone", kQueued, {"A"}, "B", kBypass, "", false, false, {"A"}, "", {"A"}},
        LaunchCase{
            "BypassWinsOverJump", kQueued, {"A"}, "B", kBypass | kJump, "", false, false, {"A"}, "", {"A"}},
        LaunchCase{"JumpIntoAnEmptyQueue", kQueued, {}, "A", kJump, "", true, false, {"A:4"}, "", {}},
        // A refused jump gives the first place back: the download it paused is launched again.
        LaunchCase{"JumpInFrontOfTheRunningOne",
                   kQueued,
                   {"A"},
                   "B",
                   kJump,
                   "A",
                   true,
                   false,
                   {"B:4", "A"},
                   "A",
                   {"A"}},
        // The old entry goes: the product is not queued twice.
        LaunchCase{"JumpFromBehind",
                   kQueued,
                   {"A", "B", "C"},
                   "C",
                   kJump,
                   "A",
                   true,
                   false,
                   {"C:4", "A", "B"},
                   "A",
                   {"A", "B"}},
        LaunchCase{
            "JumpFromSecond", kQueued, {"A", "B"}, "B", kJump, "A", true, false, {"B:4", "A"}, "A", {"A"}},
        // Nothing to jump over: its own download is not paused, and the entry keeps its flags.
        LaunchCase{"JumpWhenAlreadyFirst",
                   kQueued,
                   {"A", "B"},
                   "A",
                   kJump,
                   "",
                   false,
                   false,
                   {"A", "B"},
                   "",
                   {"A", "B"}}),
    RowName<LaunchCase>);

// Leaving the queue: when a download completes or fails, or a refused launch of the entry answered
// to launch next.
struct LeaveCase
{
    const char* label;
    int mode;
    Entries before;
    const char* sku;
    // SkipRefused (the launch of sku, answered to launch next, was refused) instead of Leave.
    bool refused;
    const char* next;
    Entries after;
};

void PrintTo(const LeaveCase& row, std::ostream* out)
{
    *out << row.label;
}

using DownloadQueueLeaveTest = testing::TestWithParam<LeaveCase>;

TEST_P(DownloadQueueLeaveTest, AnswersTheDownloadToLaunchNext)
{
    const LeaveCase& row = GetParam();
    DownloadQueue queue = MakeQueue(row.mode, row.before);

    const std::optional<DownloadQueueEntry> next =
        row.refused ? queue.SkipRefused(Key(row.sku)) : queue.Leave(Key(row.sku));

    EXPECT_EQ(Text(next), row.next);
    EXPECT_EQ(Texts(queue), row.after);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DownloadQueueLeaveTest,
    testing::Values(
        LeaveCase{"ParallelHasNothing", kParallel, {}, "A", false, "", {}},
        LeaveCase{"TheLastOne", kQueued, {"A"}, "A", false, "", {}},
        LeaveCase{"TheRunningOneStartsTheNext", kQueued, {"A", "B:1"}, "A", false, "B:1", {"B:1"}},
        // The running first entry goes on; it is not launched again.
        LeaveCase{"FromBehindTheRunningOne", kQueued, {"A", "B", "C"}, "B", false, "", {"A", "C"}},
        LeaveCase{"NotQueued", kQueued, {"A", "B"}, "C", false, "", {"A", "B"}},
        LeaveCase{"ARefusedNextMakesWayForTheOneBehind", kQueued, {"B", "C"}, "B", true, "C", {"C"}},
        LeaveCase{"ARefusedNextThatIsGoneAlready", kQueued, {"C"}, "B", true, "C", {"C"}}),
    RowName<LeaveCase>);

} // namespace
} // namespace Zandrel::UpdateManager::Test
