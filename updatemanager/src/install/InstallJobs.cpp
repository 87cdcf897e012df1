/*
 * Runs the install and uninstall jobs that the install thread takes from its queue, and hands jobs
 * to that thread from the main thread. A single-installer job checks the file's existence,
 * ownership, folder and optional checksum. It then unzips an archive, mounts a disk image and runs
 * the package inside, or runs the file itself, retrying non-silently after a failed silent run.
 * Component jobs apply the same checks to each component. Each job ends through Finish or the fail
 * lambda, which unmount before the state changes, and MountedImage's destructor releases a mount
 * left by an exception.
 */
#include "updatemanager/src/install/InstallJobs.h"

#include "basictools/Log.h"
#include "platform/SystemFolders.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/install/DiskImage.h"
#include "updatemanager/src/install/HelperCommand.h"
#include "updatemanager/src/install/InstallThread.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/RunInstaller.h"
#include "updatemanager/src/install/UnzipInstaller.h"
#include "updatemanager/src/network/FileChecks.h"

#include <boost/filesystem/operations.hpp>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"install"};

// Why the file may not be installed; empty when it may. It must be a regular file of its own
// (not a link) owned by this user, in a folder that other users cannot write, so that nobody
// else can choose or change what is mounted or handed to the root helper.
std::string CheckInstallerFile(const std::string& path)
{
    struct stat file
    {
    };
    // lstat describes the entry itself, so a link to a regular file fails the next test instead of
    // being judged by its target.
    if (lstat(path.c_str(), &file) != 0)
        return "it cannot be examined";
    if (!S_ISREG(file.st_mode))
        return "it is not a regular file";
    if (file.st_uid != geteuid())
        return "it is not owned by the user";
    const fs::path parent = fs::path(path).parent_path();
    struct stat folder
    {
    };
    // The folder is examined with stat, which follows a link. A bare name such as "setup.dmg" has
    // an empty parent, so "." is checked.
    if (stat(parent.empty() ? "." : parent.c_str(), &folder) != 0)
        return "its folder cannot be examined";
    if ((folder.st_mode & S_IWOTH) != 0)
        return "its folder can be written by other users";
    // A folder owned by root passes, as does one owned by the user; any other owner is refused
    // even when the folder is not world-writable.
    if (folder.st_uid != geteuid() && folder.st_uid != 0)
        return "its folder belongs to another user";
    return std::string();
}

// Unmounts the image it holds when it goes (after a failure as well as after the install).
class MountedImage final
{
public:
    MountedImage() = default;
    ~MountedImage() { Unmount(); }
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    void Set(const std::string& mountPoint) { mMountPoint = mountPoint; }
    void Unmount()
    {
        if (mMountPoint.empty())
            return;
        boost::system::error_code error;
        // With the error_code overload the destructor cannot throw; a mount point that cannot be
        // examined counts as gone and is only forgotten.
        if (fs::exists(fs::symlink_status(mMountPoint, error)))
            UnmountDiskImage(mMountPoint);
        // Cleared whether or not the unmount worked, so the two Unmount calls (Finish, then the
        // destructor) run the tool at most once.
        mMountPoint.clear();
    }

private:
    std::string mMountPoint; // empty while nothing is mounted
};

// What to run for the installer at path: for a disk image, the package inside it once it is
// mounted (image then holds the mount); otherwise, or when the mount fails, the file itself.
std::string ChooseTarget(const std::string& path, const std::string& type, MountedImage& image)
{
    if (type != DiskImageType)
        return path;
    // MakeUniquePath may throw filesystem_error; both callers catch it and end the job. Each call
    // takes a fresh name built from MountPointBase.
    const std::string mountPoint = MakeUniquePath(Platform::SystemFolderPath(MountPointBase));
    if (!MountDiskImage(path, mountPoint))
    {
        kLog.Log(LogLevel::Info, fs::path(mountPoint),
                 " has not been mounted. Opening the dmg so that the user can install anyway.");
        // Returning the image itself lets RunInstaller open it for the user instead of installing
        // a package.
        return path;
    }
    image.Set(mountPoint);
    // The image stays mounted even when no "pkg" file is found. The empty result then fails the
    // callers' existence test, and Finish or fail releases the mount.
    return FindFileWithExtension(mountPoint, PackageExtension);
}

// Ends a job: error text first, then the unmount and the busy flag, and the final state last,
// so that the main thread, which reads only the state, sees a finished job once it changes.
void Finish(Installer& installer, MountedImage& image, std::optional<ProductStatus> status,
            const std::optional<std::string>& errorText = std::nullopt)
{
    if (errorText)
        installer.mErrorText = *errorText;
    image.Unmount();
    installer.SetBusy(false);
    if (status)
        installer.SetStatus(*status);
}

void RunSingleInstaller(Installer& installer)
{
    const std::string path = installer.mFilePath;
    kLog.Log(LogLevel::Notice, "Run ", path, " ", installer.mRunLabel);
    installer.SetInstallProgress(-1.0);
    installer.SetBusy(true);
    MountedImage image;
    try
    {
        if (!fs::exists(path))
        {
            kLog.Log(LogLevel::Error, fs::path(path), " does not exist");
            return Finish(installer, image, ProductStatus::InstallError,
                          "Installer file does not exist on disk:\n" + path + "\n");
        }
        const std::string refusal = CheckInstallerFile(path);
        if (!refusal.empty())
        {
            kLog.Log(LogLevel::Error, "Refusing installer ", fs::path(path), ": ", refusal);
            return Finish(installer, image, ProductStatus::InstallError,
                          "Installer file refused:\n" + path + "\n" + refusal + "\n");
        }
        // An empty checksum skips verification; otherwise the stored text must equal what
        // ComputeFileMd5 returns, character for character.
        if (!installer.mChecksum.empty() && installer.mChecksum != ComputeFileMd5(path))
        {
            kLog.Log(LogLevel::Error, "Invalid checksum of installer ", path);
            return Finish(installer, image, ProductStatus::InstallError, "Checksum failed " + path + "\n");
        }
        const std::string type = GetInstallerExtension(path);
        if (type == ArchiveType)
        {
            if (UnzipInstaller(installer, path))
                return Finish(installer, image, ProductStatus::InstallComplete);
            kLog.Log(LogLevel::Error, "Unzip failed of installer ", path);
            // An archive failure ends with Error, while missing, refused, checksum and run
            // failures end with InstallError.
            return Finish(installer, image, ProductStatus::Error, "Unzip failed " + path + "\n");
        }
        const std::string target = ChooseTarget(path, type, image);
        // For a mounted image, target is the package inside. An empty target fails fs::exists, so
        // the run is skipped and the fallback below is tried.
        if (fs::exists(target) && RunInstaller(target, installer.mSilent))
            return Finish(installer, image, ProductStatus::InstallComplete);
        // The retry runs the original file, not target: for a disk image that is the .dmg itself,
        // opened non-silently while the image is still mounted. Without silent mode there is no
        // second attempt.
        if (installer.mSilent && RunInstaller(path, false))
        {
            kLog.Log(LogLevel::Notice,
                     "Install firstly failed with silent install then succeed for installer ", path);
            return Finish(installer, image, ProductStatus::InstallComplete);
        }
        kLog.Log(LogLevel::Error, "Error during install of ", target);
        return Finish(installer, image, ProductStatus::InstallError, "\nInstall failed " + target + "\n");
    }
    catch (const fs::filesystem_error& error)
    {
        // Thrown by fs::exists, MakeUniquePath or another throwing boost call; Finish still
        // unmounts and sets InstallError.
        kLog.Log(LogLevel::Error, "Failed to run installer: ", error.what());
        return Finish(installer, image, ProductStatus::InstallError,
                      "Failed to run installer " + path + " " + error.what() + "\n");
    }
}

// Component mode needs what a component download leaves: a selection, or a component marked
// "installer available" (see Installer.h).
bool InstallsComponents(const Installer& installer)
{
    if (!installer.mSelectedComponent.empty())
        return true;
    if (!installer.UsesComponents())
        return false;
    for (const InstallerComponent& component : installer.mComponents)
        if (component.GetStatus() == ProductStatus::InstallerAvailable)
            return true;
    return false;
}

void RunComponents(Installer& installer)
{
    installer.SetInstallProgress(-1.0);
    installer.SetBusy(true);
    // Never given a mount, because each InstallComponent call keeps its own image; Finish here
    // only clears busy and sets the state.
    MountedImage none;
    const std::string& selection = installer.mSelectedComponent;
    if (selection.empty())
    {
        // With no selection, every component goes to InstallComponent, which passes over those not
        // "installer available". The first failure stops the loop, leaves later components untried
        // and ends the job with InstallError.
        for (InstallerComponent& component : installer.mComponents)
            if (!InstallComponent(selection, installer, component))
            {
                kLog.Log(LogLevel::Error, "Failed to run installer: ", fs::path(component.mFilePath));
                return Finish(installer, none, ProductStatus::InstallError);
            }
        return Finish(installer, none, ProductStatus::InstallComplete);
    }
    // With a selection, only the first component whose kind equals it is installed, whatever its
    // state. When none matches, the job ends with busy cleared and the state unchanged.
    for (InstallerComponent& component : installer.mComponents)
        if (component.mKind == selection)
            return Finish(installer, none,
                          InstallComponent(selection, installer, component) ? ProductStatus::InstallComplete
                                                                            : ProductStatus::InstallError);
    Finish(installer, none, std::nullopt);
}
} // namespace

bool QueueInstall(Installer* installer)
{
    const std::string sharedFolder = Platform::SystemFolderPath(SharedFolderPath);
    boost::system::error_code error;
    // The error_code overload returns false on any error, so a folder that cannot be examined also
    // triggers the helper command.
    const bool present = fs::exists(sharedFolder, error);
    // A folder that cannot be examined is treated as missing: the helper creates it if needed.
    if (error && error != boost::system::errc::no_such_file_or_directory)
        kLog.Log(LogLevel::Warning, "Cannot check folder ", fs::path(sharedFolder), " (", error.message(),
                 ")");
    // A failed helper command is only logged; the job is pushed anyway.
    if (!present && !ExecuteHelperCommand(HelperCreateSharedFolderCommand))
        kLog.Log(LogLevel::Error, "Failed to create folder ");
    return InstallThread::GetInstance()->Push(installer);
}

void RunInstallJob(Installer& installer)
{
    if (InstallsComponents(installer))
        RunComponents(installer);
    else
        RunSingleInstaller(installer);
}

void RunUninstallJob(Installer& installer)
{
    installer.SetBusy(true);
    const std::string& path = installer.mUninstallerPath;
    kLog.Log(LogLevel::Notice, "Open", installer.mSilent ? " silent" : "", " uninstaller ", path);
    const std::string command = BuildUninstallCommand(path);
    bool succeeded = false;
    // A refused path clears busy without contacting the helper, so no probe or bless happens.
    if (!CarriesWholeUninstallerPath(command))
        kLog.Log(LogLevel::Error, "Cannot send an uninstaller path holding a double quote: ", path);
    else
        succeeded = ExecuteHelperCommand(command);
    installer.SetBusy(false);
    if (succeeded)
        installer.SetStatus(ProductStatus::UninstallComplete);
}

bool InstallComponent(const std::string& selection, Installer& installer, InstallerComponent& component)
{
    // Only in the unselected loop is a component outside InstallerAvailable passed over, returning
    // success.
    if (selection.empty() && component.GetStatus() != ProductStatus::InstallerAvailable)
        return true;
    const std::string path = component.mFilePath;
    kLog.Log(LogLevel::Notice, "Run ", path, " ", installer.mRunLabel);
    MountedImage image;
    // A failed component ends the job: its state is set by the caller once this returns.
    auto fail = [&](const std::optional<std::string>& errorText)
    {
        if (errorText)
            installer.mErrorText = *errorText;
        image.Unmount();
        return false;
    };
    try
    {
        if (!fs::exists(path))
        {
            kLog.Log(LogLevel::Error, fs::path(path), " does not exist");
            return fail("File not existing " + path + "\n");
        }
        const std::string refusal = CheckInstallerFile(path);
        if (!refusal.empty())
        {
            kLog.Log(LogLevel::Error, "Refusing installer ", fs::path(path), ": ", refusal);
            return fail("Installer file refused:\n" + path + "\n" + refusal + "\n");
        }
        if (!component.mChecksum.empty() && component.mChecksum != ComputeFileMd5(path))
        {
            kLog.Log(LogLevel::Error, "Invalid checksum of installer ", path);
            return fail("Checksum failed " + path + "\n");
        }
        const std::string type = GetInstallerExtension(path);
        if (type == ArchiveType)
        {
            if (UnzipInstaller(installer, path))
            {
                component.SetStatus(ProductStatus::InstallComplete);
                return true;
            }
            component.SetStatus(ProductStatus::Error);
            kLog.Log(LogLevel::Error, "Unzip failed for installer ", path);
            return fail("Unzip failed " + path + "\n");
        }
        const std::string target = ChooseTarget(path, type, image);
        // Unlike the single-installer job, there is no fallback here. A missing target, including
        // the empty one from a mount without a package, fails and adds no error text.
        if (!fs::exists(target))
        {
            kLog.Log(LogLevel::Error, "Cannot find install file ", fs::path(target));
            return fail(std::nullopt);
        }
        if (RunInstaller(target, installer.mSilent))
        {
            kLog.Log(LogLevel::Notice, "Install ok for installer ", fs::path(target));
            component.SetStatus(ProductStatus::InstallComplete);
            return true;
        }
        // The non-silent retry runs target again, which for a mounted image is the package inside,
        // not the .dmg.
        if (installer.mSilent && RunInstaller(target, false))
        {
            kLog.Log(LogLevel::Notice,
                     "Install firstly failed with silent install then succeed for installer ", target);
            component.SetStatus(ProductStatus::InstallComplete);
            return true;
        }
        kLog.Log(LogLevel::Error, "Error during install of ", fs::path(target));
        return fail("\nInstall failed " + path + "\n");
    }
    catch (const fs::filesystem_error& error)
    {
        kLog.Log(LogLevel::Error, "Failed to run installer: ", error.what());
        return fail("Failed to run installer " + path + " " + error.what() + "\n");
    }
}

} // namespace Zandrel::UpdateManager
