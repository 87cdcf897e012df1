#pragma once

#include "updatemanager/src/IEventListener.h"

#include <set>

namespace Zandrel
{

// The listeners of one event type, ordered by address, and their synchronous delivery. Used from
// one thread (the main thread in this system); takes no lock. Never deletes a listener.
template <typename E>
class EventSource
{
public:
    EventSource() = default;
    virtual ~EventSource() = default;

    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Adding a listener that is already there changes nothing.
    void AddListener(IEventListener<E>* listener) { mListeners.insert(listener); }
    void RemoveListener(IEventListener<E>* listener) { mListeners.erase(listener); }

    // Calls every listener in ascending address order on the calling thread; null pointers are
    // skipped. A listener may add or remove listeners (itself included) from inside OnEvent: the
    // walk goes on with the first listener whose address sorts after the one just called, so a
    // listener added behind it is reached and one removed is not.
    void Notify(const E& event)
    {
        auto next = mListeners.begin();
        while (next != mListeners.end())
        {
            IEventListener<E>* const listener = *next;
            if (listener != nullptr)
            {
                listener->OnEvent(event);
            }
            next = mListeners.upper_bound(listener);
        }
    }

private:
    std::set<IEventListener<E>*> mListeners;
};

} // namespace Zandrel
