#pragma once

// The system's rename with flags, reduced to the one flag the updater uses: RENAME_EXCL, which
// never replaces what is at the new name (the rename fails with EEXIST instead). Without flags it
// is a plain renameat. Any other flag fails with EINVAL.

// The flag's value on the real system.
#ifndef RENAME_EXCL
#define RENAME_EXCL 0x00000004
#endif

// Returns 0 on success, -1 with errno set on failure.
int renameatx_np(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags);
