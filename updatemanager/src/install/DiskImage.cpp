/*
 * Mounts, searches and unmounts disk images for an install, using the file system and two
 * command-line tools. MakeUniquePath picks a free mount point, MountDiskImage attaches the image
 * there, FindFileWithExtension looks inside for the file to run, and UnmountDiskImage forces the
 * volume off. Each function judges a path by its own status, so a link is never followed. A
 * file-system error ends each function with a log line, except in MakeUniquePath, which passes it
 * on.
 */
#include "updatemanager/src/install/DiskImage.h"

#include "basictools/Log.h"
#include "platform/Process.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"install"};
constexpr CLogChannel kUpdateManagerLog{"update_manager"};

// Something (a link included, dangling or not) is at the path. Throws for an error other than a
// missing path.
bool SomethingAt(const fs::path& path)
{
    // symlink_status reports a missing path as file_not_found instead of throwing, so only other
    // errors, such as a folder that cannot be searched, raise filesystem_error.
    return fs::symlink_status(path).type() != fs::file_not_found;
}
} // namespace

std::string MakeUniquePath(const std::string& base)
{
    std::string candidate = base;
    // Each candidate is built from base, not from the previous one: with base and base-1 taken,
    // the loop returns base-2.
    for (unsigned long counter = 1; SomethingAt(candidate); ++counter)
        candidate = base + "-" + std::to_string(counter);
    return candidate;
}

bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint)
{
    kLog.Log(LogLevel::Info, "Mounting installer.");
    try
    {
        // Judged by its own status: a link is not mounted, whatever it points to.
        if (fs::symlink_status(imagePath).type() != fs::regular_file)
        {
            kLog.Log(LogLevel::Error, fs::path(imagePath), " is not a valid file and cannot be mounted");
            return false;
        }
        // Nothing may be at the mount point before the tool runs, not even an empty folder.
        if (SomethingAt(mountPoint))
        {
            kLog.Log(LogLevel::Error, "The target directory ", fs::path(mountPoint), " already exists ");
            return false;
        }
        kLog.Log(LogLevel::Debug, "/usr/bin/hdiutil", " attach ", imagePath, " -mountpoint ", mountPoint);
        const int status =
            Platform::RunProcess({"/usr/bin/hdiutil", "attach", imagePath, "-mountpoint", mountPoint});
        kLog.Log(LogLevel::Debug, "Returned ", status);
        // A zero exit status alone is not success: the mount point must also exist afterwards.
        if (status == 0 && SomethingAt(mountPoint))
        {
            kLog.Log(LogLevel::Debug, fs::path(mountPoint), " has been succesfully mounted.");
            return true;
        }
        kLog.Log(LogLevel::Error, "Failed to mount ", fs::path(mountPoint), " (returned ", status, ")");
    }
    catch (const fs::filesystem_error& error)
    {
        kLog.Log(LogLevel::Error, "Failed to mount volume for installer: ", error.what());
    }
    return false;
}

void UnmountDiskImage(const std::string& mountPoint)
{
    try
    {
        if (!SomethingAt(mountPoint))
        {
            kLog.Log(LogLevel::Error, "Cannot unmount ", fs::path(mountPoint),
                     " because the directory does not exist");
            return;
        }
        // Success again needs both a zero status and the mount point to be gone, so a folder left
        // behind is logged as a failure.
        const int status = Platform::RunProcess({"umount", "-f", mountPoint});
        if (status == 0 && !SomethingAt(mountPoint))
            kLog.Log(LogLevel::Debug, fs::path(mountPoint), " unmounted succesfully");
        else
            kLog.Log(LogLevel::Error, "Could not unmount ", fs::path(mountPoint), " (returned ", status, ")");
    }
    catch (const fs::filesystem_error& error)
    {
        kLog.Log(LogLevel::Error, "Failed to unmount", fs::path(mountPoint), ": ", error.what());
    }
}

std::string FindFileWithExtension(const std::string& folder, const std::string& extension)
{
    try
    {
        if (!SomethingAt(folder))
            return std::string();
        // An existing path that is not a directory makes the iterator throw and ends in the catch
        // with an empty result. Entries come in listing order, so with two matches either may be
        // returned.
        for (fs::directory_iterator entry(folder), end; entry != end; ++entry)
        {
            // The entry's own type: a link named "x.pkg" is not a package.
            if (entry->symlink_status().type() != fs::regular_file)
                continue;
            const std::string path = entry->path().string();
            // The last dot of the whole path counts and the comparison is case-sensitive:
            // "/Volumes/m/Setup.pkg" matches "pkg", "Setup.PKG" does not, and
            // "/Volumes/a.b/README" compares "b/README" and fails.
            const std::size_t dot = path.find_last_of('.');
            const bool matches =
                dot != std::string::npos && path.compare(dot + 1, std::string::npos, extension) == 0;
            kLog.Log(LogLevel::Debug, path, matches ? " has " : " does not have ", " the extension ",
                     extension);
            if (matches)
                return path;
        }
    }
    catch (const fs::filesystem_error& error)
    {
        kUpdateManagerLog.Log(LogLevel::Error, "Error when trying to find file with extension ", extension,
                              " in directory ", fs::path(folder), " : ", error.what());
    }
    return std::string();
}

} // namespace Zandrel::UpdateManager
