#pragma once

// The system's by-name kernel-state query, reduced to "sysctl.proc_translated": whether the
// calling process runs translated (an x86-64 program on an ARM machine).
//
// As on the real system it reports a 4-byte int; any other name fails with ENOENT. This platform
// has no translation, so the value is 0, unless the environment variable ZANDREL_PROC_TRANSLATED
// says otherwise (tests use it): a decimal number is answered as the value; "errno:" followed by a
// decimal error number makes the query fail with that error.

#include <cstddef>

// Returns 0 on success, -1 with errno set on failure. With oldp null only *oldlenp is set (to 4);
// otherwise *oldlenp must be at least 4 (else ENOMEM). Setting a value (newp) is refused with EPERM.
int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen);
