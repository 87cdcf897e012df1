/*
 * Answers the thread-id query for the calling thread only, using the kernel's gettid as the id.
 * The nullptr overload lets a literal null thread compile.
 */
#include "platform/pthread_threadid.h"

#include <cerrno>

#include <sys/syscall.h>
#include <unistd.h>

namespace
{
int CurrentThreadId(std::uint64_t* threadId)
{
    if (threadId == nullptr)
        return EINVAL;
    *threadId = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return 0;
}
} // namespace

int pthread_threadid_np(pthread_t thread, std::uint64_t* threadId)
{
    // pthread_t{} stands for the null thread here and means the caller.
    if (thread != pthread_t{} && !pthread_equal(thread, pthread_self()))
        return ESRCH;
    return CurrentThreadId(threadId);
}

int pthread_threadid_np(std::nullptr_t, std::uint64_t* threadId)
{
    return CurrentThreadId(threadId);
}
