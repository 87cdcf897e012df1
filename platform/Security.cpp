/*
 * Each authorization reference is a heap object holding a mutex-guarded set of granted right
 * names. AuthorizationCreate builds one and, when rights are given, requests them through
 * AuthorizationCopyRights with the extend flag forced on. Only on success does the caller receive
 * the reference, which it hands back to AuthorizationFree. AuthorizationHoldsRight reads the same
 * set under the same lock.
 */
#include "platform/Security.h"

#include "platform/Security_internal.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

// mGranted only grows: a successful extend adds names, none is ever removed, and the whole object
// is deleted in AuthorizationFree.
struct AuthorizationOpaqueRef
{
    std::mutex mMutex;
    std::set<std::string> mGranted;
};

namespace
{
// Any non-empty value refuses; a variable that is set but empty refuses nothing.
bool RefusedByEnvironment()
{
    const char* refuse = std::getenv("ZANDREL_AUTHORIZATION_REFUSE");
    return refuse && *refuse;
}
} // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization)
{
    if (!authorization)
        return errAuthorizationInvalidRef;
    // The unique_ptr keeps ownership until success, so a failed request frees the reference and
    // leaves *authorization unwritten.
    auto reference = std::make_unique<AuthorizationOpaqueRef>();
    if (rights && rights->count > 0)
    {
        const OSStatus status = AuthorizationCopyRights(reference.get(), rights, environment,
                                                        flags | kAuthorizationFlagExtendRights, nullptr);
        if (status != errAuthorizationSuccess)
            return status;
    }
    *authorization = reference.release();
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment*, AuthorizationFlags flags,
                                 AuthorizationRights** grantedRights)
{
    if (!authorization)
        return errAuthorizationInvalidRef;
    // Returning granted rights is not supported, so a non-null out pointer is refused before any
    // lock is taken.
    if (grantedRights)
        return errAuthorizationInvalidSet;
    if (!rights || (rights->count > 0 && !rights->items))
        return errAuthorizationInvalidSet;
    // Every name is checked before any is granted, so a set with one null name grants nothing at
    // all.
    for (std::uint32_t i = 0; i < rights->count; ++i)
        if (!rights->items[i].name)
            return errAuthorizationInvalidSet;
    // An empty set succeeds in both modes without locking or changing the reference.
    if (rights->count == 0)
        return errAuthorizationSuccess;
    std::lock_guard<std::mutex> lock(authorization->mMutex);
    // Check-only mode: every requested name must already be held, e.g. holding {a} and asking {a,
    // b} is denied.
    if (!(flags & kAuthorizationFlagExtendRights))
    {
        for (std::uint32_t i = 0; i < rights->count; ++i)
            if (!authorization->mGranted.count(rights->items[i].name))
                return errAuthorizationDenied;
        return errAuthorizationSuccess;
    }
    // The refusal variable is read on each request and wins even for an effective uid of 0.
    if (RefusedByEnvironment())
        return errAuthorizationCanceled;
    if (geteuid() != 0)
    {
        // Only an administrator dialog could lift a non-administrator here, and there is none.
        return (flags & kAuthorizationFlagInteractionAllowed) ? errAuthorizationDenied
                                                              : errAuthorizationInteractionNotAllowed;
    }
    // Duplicate names in one request are harmless, since the set keeps a single copy.
    for (std::uint32_t i = 0; i < rights->count; ++i)
        authorization->mGranted.insert(rights->items[i].name);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags)
{
    if (!authorization)
        return errAuthorizationInvalidRef;
    // Taking ownership deletes the reference on return, so the caller must not use it afterwards.
    std::unique_ptr<AuthorizationOpaqueRef> owner(authorization);
    return errAuthorizationSuccess;
}

bool AuthorizationHoldsRight(AuthorizationRef authorization, const char* right)
{
    if (!authorization || !right)
        return false;
    std::lock_guard<std::mutex> lock(authorization->mMutex);
    return authorization->mGranted.count(right) != 0;
}
