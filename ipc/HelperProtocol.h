#pragma once

// The privileged install helper's channel as both of its ends know it: the helper's launch label
// and the words that begin its commands. The updater, the stand-in helper and the tests share
// these; the right to bless the helper is the platform's kSMRightBlessPrivilegedHelper.

namespace Zandrel::IPC
{
// The helper's launch label, which is also the name of the service it listens on.
inline constexpr const char* HelperLaunchLabel = "com.Zandrel.InstallHelper";
// The service name a message client is given for it (the client puts "com.Zandrel." in front).
inline constexpr const char* HelperServiceName = "InstallHelper";

inline constexpr const char* HelperVersionCommand = "GETVERSION";
inline constexpr const char* HelperCreateSharedFolderCommand = "CREAQVX";
inline constexpr const char* HelperInstallCommand = "INSTALL";
inline constexpr const char* HelperUninstallCommand = "UNINSTA";
} // namespace Zandrel::IPC
