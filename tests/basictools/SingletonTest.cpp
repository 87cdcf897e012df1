/*
 * Tests CSingleton through two derived classes: Counted tallies constructions and destructions in
 * global atomics, and Fragile throws from its constructor while gThrowsLeft is positive. The tests
 * check that concurrent first calls to GetInstance build one instance, that DestroyInstance
 * deletes it and the next GetInstance builds a new one, that destroying with no instance does
 * nothing, and that a constructor that throws leaves no instance behind, so a later call can try
 * again.
 */
#include "basictools/Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

std::atomic<int> gConstructed{0};
std::atomic<int> gDestroyed{0};

class Counted final : public CSingleton<Counted>
{
public:
    Counted()
    {
        ++gConstructed;
        // Give other first callers time to pile up on the lock.
        std::this_thread::yield();
    }
    ~Counted() override { ++gDestroyed; }
    int mValue = 0;
};

std::atomic<int> gThrowsLeft{0};

class Fragile final : public CSingleton<Fragile>
{
public:
    Fragile()
    {
        // fetch_sub returns the old count, so with gThrowsLeft = 1 the first construction throws
        // (1 > 0) and the next one succeeds (0 > 0 is false).
        if (gThrowsLeft.fetch_sub(1) > 0)
            throw std::runtime_error("not yet");
    }
};

class SingletonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Destroying before the counters are zeroed keeps an instance left over from an earlier
        // test out of the counts.
        Counted::DestroyInstance();
        gConstructed = 0;
        gDestroyed = 0;
    }
    void TearDown() override { Counted::DestroyInstance(); }
};

TEST_F(SingletonTest, ConcurrentFirstCallsCreateOneInstance)
{
    constexpr int Threads = 16;
    std::atomic<bool> go{false};
    // Each thread writes only its own slot, so no lock is needed, and join makes the writes
    // visible to the checks.
    std::vector<Counted*> seen(Threads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                // Threads spin until go is set, so they all reach GetInstance together rather than
                // one after another as they start.
                while (!go.load())
                    std::this_thread::yield();
                seen[t] = Counted::GetInstance();
            });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(gConstructed.load(), 1);
    for (Counted* instance : seen)
        EXPECT_EQ(instance, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

TEST_F(SingletonTest, DestroyThenGetGivesAFreshInstance)
{
    Counted::GetInstance()->mValue = 42;
    Counted::DestroyInstance();
    EXPECT_EQ(gDestroyed.load(), 1);
    // A second destroy must not delete anything again.
    Counted::DestroyInstance();
    EXPECT_EQ(gDestroyed.load(), 1);
    // mValue 0 rather than 42 shows that this is a newly built instance.
    EXPECT_EQ(Counted::GetInstance()->mValue, 0);
    EXPECT_EQ(gConstructed.load(), 2);
}

TEST_F(SingletonTest, DestroyWithoutInstanceDoesNothing)
{
    Counted::DestroyInstance();
    EXPECT_EQ(gDestroyed.load(), 0);
    EXPECT_EQ(gConstructed.load(), 0);
}

TEST(SingletonFailureTest, ThrowingConstructorLetsALaterCallRetry)
{
    gThrowsLeft = 1;
    EXPECT_THROW(Fragile::GetInstance(), std::runtime_error);
    Fragile* instance = Fragile::GetInstance();
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(Fragile::GetInstance(), instance);
    Fragile::DestroyInstance();
}

} // namespace
