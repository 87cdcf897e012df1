/*
 * Thin wrappers that name the calling thread and read its system-wide id.
 */
#include "basictools/ThreadTools.h"

#include "platform/NSThread.h"
#include "platform/pthread_threadid.h"

void SetCurrentThreadName(std::string_view name)
{
    const std::unique_ptr<NSString> text =
        NSString::initWithBytes(name.data(), name.size(), NSUTF8StringEncoding);
    NSThread::currentThread()->setName(text.get());
}

std::uint64_t GetCurrentThreadId()
{
    std::uint64_t threadId = 0;
    // A null thread means the calling thread.
    pthread_threadid_np(nullptr, &threadId);
    return threadId;
}
