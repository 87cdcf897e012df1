#pragma once

// ServiceManagement: blessing a privileged helper into the system launch domain.
//
// A small launchd-like manager. SMJobBless installs the helper executable that the main bundle
// carries at Contents/Library/LaunchServices/<label> into the root-owned helper folder
// (ZANDREL_PRIVILEGED_HELPER_DIR, else "/Library/PrivilegedHelperTools"), replacing an older
// one, and starts it as the job of that label: a process of its own session that keeps serving
// after its starter has ended, with a fixed PATH and the starter's ZANDREL_* variables as its
// environment, plus ZANDREL_BLESSED_UID (the real uid of the process that blessed it) and
// ZANDREL_LAUNCHD_READY_FD (a descriptor on which the job writes one byte once it serves; the
// bless waits for it). The job's process id is kept in "<helper folder>/<label>.pid".
// When ZANDREL_LAUNCHD_TIE_TO_PARENT is set to a non-empty value, a started job is also ended
// when the thread that blessed it ends (tests use it so that no helper outlives them).
// Calls block their thread; one call per label at a time.

#include "platform/CoreFoundation.h"
#include "platform/Security.h"

extern const CFStringRef kSMDomainSystemLaunchd;
extern const CFStringRef kSMDomainUserLaunchd;

inline constexpr const char* kSMRightBlessPrivilegedHelper = "com.apple.ServiceManagement.blesshelper";

// False when the domain is not the system domain, the authorisation does not hold
// kSMRightBlessPrivilegedHelper, the bundle carries no such helper, the helper folder is not a
// root-owned folder that only its owner may write, or the helper cannot be installed or does not
// start serving within ten seconds. error, when given, is set to null.
Boolean SMJobBless(CFStringRef domain, CFStringRef executableLabel, AuthorizationRef authorization,
                   CFErrorRef* error);

// Stops the job of that label (SIGTERM, then SIGKILL after two seconds) and forgets it; the
// installed executable stays. False when no such job runs. The authorisation is not checked.
Boolean SMJobRemove(CFStringRef domain, CFStringRef jobLabel, AuthorizationRef authorization, Boolean wait,
                    CFErrorRef* error);
