#pragma once

#include <cstdint>
#include <string_view>

// Names the calling thread (UTF-8). Invalid UTF-8 leaves it without a name; the system may shorten it.
void SetCurrentThreadName(std::string_view name);

// The calling thread's system-wide id, the number in the thread column of log lines.
std::uint64_t GetCurrentThreadId();
