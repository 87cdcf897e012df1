#pragma once

#include <string>

namespace Zandrel::UpdateManager
{

// A product's progress through an update: the status of its install job. The values are stable
// (they are printed as numbers and written into log lines by name).
enum class ProductStatus : int
{
    Unknown = 0,
    UpToDate = 1,
    UpdateNeeded = 2,
    WaitingForOtherDownloads = 3,
    DownloadInProgress = 4,
    DownloadPaused = 5,
    DownloadInterrupted = 6,
    DownloadError = 7,
    InstallerAvailable = 8,
    InstallerStart = 9,
    InstallInProgress = 10,
    InstallComplete = 11,
    InstallError = 12,
    UninstallerStart = 13,
    UninstallInProgress = 14,
    UninstallComplete = 15,
    Error = 16,
};

// The display name; "<error state unknown>" for any value outside 0 to 16.
std::string GetStatusName(ProductStatus status);

// DownloadInProgress to DownloadError.
bool IsDownloading(ProductStatus status);
// InstallerStart to InstallComplete.
bool IsInstalling(ProductStatus status);
// UninstallerStart to UninstallComplete.
bool IsUninstalling(ProductStatus status);

} // namespace Zandrel::UpdateManager
