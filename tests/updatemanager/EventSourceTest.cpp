/*
 * Checks how EventSource<Ping> delivers to its listeners. A fixture holds three Listener objects
 * whose OnEvent appends "name:value" to one shared Calls log and may run a reaction during its own
 * delivery. The tests read that log to pin down delivery order by address, duplicate and null
 * subscriptions, changes to the listener set made mid-delivery (the ChangeCase rows), and a Notify
 * nested inside another.
 */
#include "updatemanager/src/EventSource.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Zandrel
{
namespace
{

struct Ping
{
    int mValue = 0;
};

using Calls = std::vector<std::string>;

// Records its name for each delivery and runs an optional reaction inside it.
class Listener final : public IEventListener<Ping>
{
public:
    Listener() = default;
    // The comma operator joins two assignments. mCalls is a non-owning pointer that OnEvent
    // dereferences without a check, so Set must run before the first delivery.
    void Set(std::string name, Calls* calls) { mName = std::move(name), mCalls = calls; }

    // The log entry is pushed before the reaction runs, so a nested delivery the reaction starts
    // shows up after this one, as the depth-first test expects.
    void OnEvent(const Ping& ping) override
    {
        mCalls->push_back(mName + ":" + std::to_string(ping.mValue));
        if (mReaction)
        {
            mReaction();
        }
    }

    // Public so that tests can attach behaviour after construction; while it is empty, a delivery
    // only logs.
    std::function<void()> mReaction;

private:
    std::string mName;
    Calls* mCalls = nullptr;
};

// Three listeners in one array, so that their addresses ascend as a, b, c.
class EventSourceTest : public testing::Test
{
protected:
    // Naming every listener here means each test starts with all three writing to the same mCalls.
    EventSourceTest()
    {
        a().Set("a", &mCalls);
        b().Set("b", &mCalls);
        c().Set("c", &mCalls);
    }

    Listener& a() { return mListeners[0]; }
    Listener& b() { return mListeners[1]; }
    Listener& c() { return mListeners[2]; }

    std::array<Listener, 3> mListeners;
    Calls mCalls;
    // Declared last, so it is destroyed first, before the log and the listeners whose addresses it
    // holds.
    EventSource<Ping> mSource;
};

// The listeners are added as c, a, b but delivered as a, b, c, which shows the order follows
// pointer values.
TEST_F(EventSourceTest, DeliversInAscendingAddressOrderNotInOrderOfAddition)
{
    mSource.AddListener(&c());
    mSource.AddListener(&a());
    mSource.AddListener(&b());

    mSource.Notify(Ping{1});

    EXPECT_EQ(mCalls, (Calls{"a:1", "b:1", "c:1"}));
}

// The second AddListener of the same pointer adds nothing: one RemoveListener is enough to stop
// the second Notify from reaching a.
TEST_F(EventSourceTest, AListenerAddedTwiceIsCalledOnceAndOneRemovalUnsubscribesIt)
{
    mSource.AddListener(&a());
    mSource.AddListener(&a());
    mSource.Notify(Ping{1});
    mSource.RemoveListener(&a());
    mSource.Notify(Ping{2});

    EXPECT_EQ(mCalls, (Calls{"a:1"}));
}

// Notify with no listeners, removing a listener that was never added, and adding nullptr leave no
// trace; only b's later delivery is logged.
TEST_F(EventSourceTest, NoListenersNullAndUnknownRemovalsChangeNothing)
{
    mSource.Notify(Ping{1});
    mSource.RemoveListener(&b());
    mSource.AddListener(nullptr);
    mSource.AddListener(&b());

    mSource.Notify(Ping{2});

    EXPECT_EQ(mCalls, (Calls{"b:2"}));
}

// What a listener does to the set while its own delivery runs, and who is reached afterwards.
struct ChangeCase
{
    const char* label;
    bool withC; // c is subscribed before the delivery
    // Receives the source and the array so that a row can name listeners by index: l[0] is a, l[1]
    // is b, l[2] is c.
    std::function<void(EventSource<Ping>&, std::array<Listener, 3>&)> reactionOfB;
    Calls expected;
};

// Names the row in test listings.
void PrintTo(const ChangeCase& row, std::ostream* out)
{
    *out << row.label;
}

class EventSourceChangeTest : public EventSourceTest, public testing::WithParamInterface<ChangeCase>
{
};

TEST_P(EventSourceChangeTest, GoesOnSafelyAfterTheListenerThatChangedTheSet)
{
    mSource.AddListener(&a());
    mSource.AddListener(&b());
    // The lambda reads GetParam() when b's delivery runs, so each row's change happens inside
    // Notify, between a and c.
    b().mReaction = [this] { GetParam().reactionOfB(mSource, mListeners); };
    // With withC false, c is absent before Notify, so only a reaction can bring it in.
    if (GetParam().withC)
    {
        mSource.AddListener(&c());
    }

    mSource.Notify(Ping{1});

    EXPECT_EQ(mCalls, GetParam().expected);
}

// The rows show that b removing itself still lets c be reached, that removing c stops its call,
// that c added behind b is reached in the same pass, that a re-added ahead of b is not called
// again, and that removing everyone stops before c.
INSTANTIATE_TEST_SUITE_P(Rows, EventSourceChangeTest,
                         testing::Values(ChangeCase{"RemovesItself", true,
                                                    [](EventSource<Ping>& s, std::array<Listener, 3>& l)
                                                    { s.RemoveListener(&l[1]); },
                                                    Calls{"a:1", "b:1", "c:1"}},
                                         ChangeCase{"RemovesTheNextOne", true,
                                                    [](EventSource<Ping>& s, std::array<Listener, 3>& l)
                                                    { s.RemoveListener(&l[2]); },
                                                    Calls{"a:1", "b:1"}},
                                         ChangeCase{"AddsOneBehindIt", false,
                                                    [](EventSource<Ping>& s, std::array<Listener, 3>& l)
                                                    { s.AddListener(&l[2]); },
                                                    Calls{"a:1", "b:1", "c:1"}},
                                         ChangeCase{"AddsOneBeforeIt", false,
                                                    [](EventSource<Ping>& s, std::array<Listener, 3>& l)
                                                    {
                                                        // Removing and then adding a again makes a a fresh
                                                        // subscription at an address below b; the expected
                                                        // log shows it gets no second call in this pass.
                                                        s.RemoveListener(&l[0]);
                                                        s.AddListener(&l[0]);
                                                    },
                                                    Calls{"a:1", "b:1"}},
                                         ChangeCase{"RemovesEveryone", true,
                                                    [](EventSource<Ping>& s, std::array<Listener, 3>& l)
                                                    {
                                                        // This removes b itself as well, while b's own
                                                        // delivery is still running.
                                                        for (Listener& listener : l)
                                                        {
                                                            s.RemoveListener(&listener);
                                                        }
                                                    },
                                                    Calls{"a:1", "b:1"}}),
                         [](const testing::TestParamInfo<ChangeCase>& info)
                         { return std::string(info.param.label); });

TEST_F(EventSourceTest, ANestedDeliveryRunsDepthFirstInsideTheOuterOne)
{
    mSource.AddListener(&a());
    mSource.AddListener(&b());
    bool nested = false;
    // The nested flag keeps the inner Notify from starting yet another delivery when it reaches a
    // again.
    a().mReaction = [&]
    {
        if (!nested)
        {
            nested = true;
            mSource.Notify(Ping{2});
        }
    };

    mSource.Notify(Ping{1});

    // a:2 and b:2 come between a:1 and b:1, so the inner Notify reaches everyone before the outer
    // one moves on to b.
    EXPECT_EQ(mCalls, (Calls{"a:1", "a:2", "b:2", "b:1"}));
}

} // namespace
} // namespace Zandrel
