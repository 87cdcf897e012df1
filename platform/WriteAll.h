#pragma once

#include <cstddef>

namespace Zandrel::Platform
{
// Writes the size bytes at bytes to descriptor, writing the rest again after a short write and
// after a write interrupted by a signal. False when a write fails, with errno as that write left
// it, or when a write takes nothing (errno then untouched); what was written before stays.
bool WriteAll(int descriptor, const void* bytes, std::size_t size);
} // namespace Zandrel::Platform
