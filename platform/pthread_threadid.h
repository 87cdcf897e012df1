#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// The system-wide numeric id of a thread. Only the calling thread is known here: pass a null thread
// or pthread_self(); any other thread gives ESRCH and leaves *threadId untouched.
int pthread_threadid_np(pthread_t thread, std::uint64_t* threadId);
int pthread_threadid_np(std::nullptr_t thread, std::uint64_t* threadId);
