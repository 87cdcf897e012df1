#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// Base of the process-wide objects created on first use (the logger, Resources, the install thread).
// T derives from CSingleton<T> and has a public default constructor. GetInstance may be called from
// any thread; DestroyInstance only when no other thread still obtains or uses the instance.
template <typename T>
class CSingleton
{
public:
    virtual ~CSingleton() = default;

    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    // Never null. An exception thrown by T's constructor passes to the caller; a later call tries again.
    static T* GetInstance()
    {
        if (sCreated.load(std::memory_order_acquire))
            return sOwner.get();
        std::lock_guard<std::mutex> lock(sMutex);
        if (!sCreated.load(std::memory_order_relaxed))
        {
            sOwner = std::make_unique<T>();
            sCreated.exchange(true, std::memory_order_acq_rel);
        }
        return sOwner.get();
    }

    // A later GetInstance creates a fresh instance.
    static void DestroyInstance()
    {
        if (!sCreated.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> lock(sMutex);
        if (sCreated.load(std::memory_order_relaxed))
        {
            std::unique_ptr<T> instance = std::move(sOwner);
            instance.reset();
            sCreated.exchange(false, std::memory_order_acq_rel);
        }
    }

protected:
    CSingleton() = default;

private:
    static inline std::mutex sMutex;
    static inline std::atomic<bool> sCreated{false};
    static inline std::unique_ptr<T> sOwner;
};
