/*
 * Maps ProductStatus values to display names and groups them into download, install and uninstall
 * phases. Both rely on the enum's numeric order: names are looked up by integer value, and each
 * phase is an inclusive range of consecutive values.
 */
#include "updatemanager/src/ProductStatus.h"

#include <array>

namespace Zandrel::UpdateManager
{
namespace
{

// The entries must stay in enum order; entry i is the name of the value i, 0 to 16.
const std::array<const char*, 17> kStatusNames = {
    "unknown",
    "up-to-date",
    "update needed",
    "waiting for other downloads",
    "download in progress",
    "download paused",
    "download interrupted",
    "download error",
    "installer available",
    "installer start",
    "install in progress",
    "install complete",
    "install error",
    "uninstaller start",
    "uninstall in progress",
    "uninstall complete",
    "error",
};

bool IsBetween(ProductStatus status, ProductStatus first, ProductStatus last)
{
    return status >= first && status <= last;
}

} // namespace

std::string GetStatusName(ProductStatus status)
{
    // The cast to unsigned turns a negative value into a very large index, so a single comparison
    // rejects both ends; -1 gives "<error state unknown>".
    const auto index = static_cast<unsigned int>(status);
    if (index >= kStatusNames.size())
    {
        return "<error state unknown>";
    }
    return kStatusNames[index];
}

bool IsDownloading(ProductStatus status)
{
    // Inclusive range 4 to 7, so a paused, interrupted or failed download still counts as
    // downloading.
    return IsBetween(status, ProductStatus::DownloadInProgress, ProductStatus::DownloadError);
}

bool IsInstalling(ProductStatus status)
{
    // Range 9 to 11: InstallerAvailable (8) and InstallError (12) are outside it.
    return IsBetween(status, ProductStatus::InstallerStart, ProductStatus::InstallComplete);
}

bool IsUninstalling(ProductStatus status)
{
    return IsBetween(status, ProductStatus::UninstallerStart, ProductStatus::UninstallComplete);
}

} // namespace Zandrel::UpdateManager
