/*
 * Maps the flagged rename onto Linux: RENAME_EXCL becomes renameat2's RENAME_NOREPLACE.
 */
#include "platform/renameatx_np.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

int renameatx_np(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    if (flags == 0)
        return renameat(fromFolder, from, toFolder, to);
    // Any other flag is refused before the system is asked.
    if (flags != RENAME_EXCL)
    {
        errno = EINVAL;
        return -1;
    }
    return renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE);
}
