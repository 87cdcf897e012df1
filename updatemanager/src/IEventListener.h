#pragma once

namespace Zandrel
{

// Receives the events of one type from an EventSource<E>. Owned by whoever created it; a source
// only points at it, so a listener removes itself from every source before it is destroyed, and
// never while its own OnEvent runs.
template <typename E>
class IEventListener
{
public:
    virtual ~IEventListener() = default;

    virtual void OnEvent(const E& event) = 0;
};

} // namespace Zandrel
