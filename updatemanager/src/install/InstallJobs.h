#pragma once

#include <string>

namespace Zandrel::UpdateManager
{
class Installer;
struct InstallerComponent;

// Where the jobs work; the platform layer places these system folders.
inline constexpr const char* SharedFolderPath = "/Library/Zandrel/Zandrel Hub";
inline constexpr const char* MountPointBase = "/Volumes/updatemanager";
inline constexpr const char* PackageExtension = "pkg";
inline constexpr const char* ArchiveType = ".zip";
inline constexpr const char* DiskImageType = ".dmg";

// Makes sure the shared folder exists (helper command "CREAQVX" when it does not), then pushes
// the job to the install thread, creating it on first use. Main thread; may block while the
// helper is probed or blessed. True when the install thread took the job.
bool QueueInstall(Installer* installer);

// The job the install thread runs for state 10 ("install in progress"): one installer file, or
// component by component (see Installer.h for the rule). Ends with the final state set.
void RunInstallJob(Installer& installer);

// The job the install thread runs for state 14 ("uninstall in progress"): "UNINSTA" through the
// helper; 15 when it succeeds, else the state stays 14.
void RunUninstallJob(Installer& installer);

// One component of a component-mode job; false when the job has failed.
bool InstallComponent(const std::string& selection, Installer& installer, InstallerComponent& component);

} // namespace Zandrel::UpdateManager
