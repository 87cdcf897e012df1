#pragma once

// Security authorisation: the subset used before blessing the privileged helper.
//
// A right is granted only to a process that already has administrator rights (effective uid
// 0); this platform has no authorisation dialog, so any other process is refused. The
// environment variable ZANDREL_AUTHORIZATION_REFUSE, when set to a non-empty value, makes every
// request for rights fail as if the user had cancelled the dialog (tests use it).
// A reference is used by one thread at a time and freed with AuthorizationFree.

#include <cstddef>
#include <cstdint>

using OSStatus = std::int32_t;
using AuthorizationFlags = std::uint32_t;
using AuthorizationString = const char*;

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

struct AuthorizationItem
{
    AuthorizationString name;
    std::size_t valueLength;
    void* value;
    std::uint32_t flags;
};

struct AuthorizationItemSet
{
    std::uint32_t count;
    AuthorizationItem* items;
};

using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

inline constexpr const AuthorizationEnvironment* kAuthorizationEmptyEnvironment = nullptr;

// Makes a reference; the rights given, if any, are requested as by AuthorizationCopyRights.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);
// With kAuthorizationFlagExtendRights: grants the rights to the reference when the process may
// hold them (see above). Without it: succeeds only when the reference already holds them all.
// grantedRights is not supported and must be null.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                 AuthorizationRights** grantedRights);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
