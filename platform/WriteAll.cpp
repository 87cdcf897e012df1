/*
 * Writes a whole buffer to a descriptor, looping over short writes and retrying after EINTR, and
 * stops with false at the first failed or empty write.
 */
#include "platform/WriteAll.h"

#include <cerrno>
#include <unistd.h>

namespace Zandrel::Platform
{
bool WriteAll(int descriptor, const void* bytes, std::size_t size)
{
    const char* next = static_cast<const char*>(bytes);
    while (size > 0)
    {
        const ssize_t count = write(descriptor, next, size);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of zero also ends the loop, so a descriptor that accepts nothing cannot make it
        // spin.
        if (count <= 0)
            return false;
        next += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}
} // namespace Zandrel::Platform
