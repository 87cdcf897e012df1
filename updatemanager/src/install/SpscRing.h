#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace Zandrel::UpdateManager
{

// A lock-free single-producer single-consumer ring of Capacity values in Capacity + 1 slots (one
// slot always stays free, so full and empty differ). Push only from the producer thread, Pop and
// IsEmpty from the consumer; the index published with release order and read with acquire order
// makes the slot's contents visible to the other side. Never allocates, never blocks.
template <typename T, std::size_t Capacity>
class SpscRing final
{
public:
    static constexpr std::size_t SlotCount = Capacity + 1;

    // False when full; the value is then not stored.
    bool Push(const T& value)
    {
        const std::size_t write = mWrite.load(std::memory_order_relaxed);
        const std::size_t next = Next(write);
        if (next == mRead.load(std::memory_order_acquire))
            return false;
        mSlots[write] = value;
        mWrite.store(next, std::memory_order_release);
        return true;
    }

    // False when empty; value is then unchanged.
    bool Pop(T& value)
    {
        const std::size_t read = mRead.load(std::memory_order_relaxed);
        if (read == mWrite.load(std::memory_order_acquire))
            return false;
        value = mSlots[read];
        mRead.store(Next(read), std::memory_order_release);
        return true;
    }

    bool IsEmpty() const
    {
        return mRead.load(std::memory_order_acquire) == mWrite.load(std::memory_order_acquire);
    }

    void Clear()
    {
        mRead.store(0, std::memory_order_relaxed);
        mWrite.store(0, std::memory_order_relaxed);
    }

private:
    static std::size_t Next(std::size_t index) { return index + 1 == SlotCount ? 0 : index + 1; }

    std::array<T, SlotCount> mSlots{};
    // Each index on a cache line of its own, so that the two threads do not write the same line.
    alignas(64) std::atomic<std::size_t> mWrite{0};
    alignas(64) std::atomic<std::size_t> mRead{0};
};

} // namespace Zandrel::UpdateManager
