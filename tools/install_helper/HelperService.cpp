/*
 * Carries out the helper commands behind one mutex. Handle parses the text and answers GETVERSION
 * without the lock; every other command runs under mMutex, so such commands run one at a time.
 * Close takes the same lock and therefore returns only after the command in progress. Replies are
 * "ok", the version, or a text that begins with "error: ".
 */
#include "tools/install_helper/HelperService.h"

#include "platform/Process.h"
#include "tools/install_helper/HelperCommandParser.h"
#include "tools/install_helper/PackageArchive.h"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Zandrel::InstallHelper
{
namespace
{
const char* const kOk = "ok";
// This path is relative to mInstallRoot; with the default root "/", the folder is
// /Library/Zandrel/Zandrel Hub.
const char* const kSharedFolder = "Library/Zandrel/Zandrel Hub";

std::string Failure(const std::string& reason)
{
    return "error: " + reason;
}

bool IsAbsoluteFolder(const std::string& path)
{
    std::error_code error;
    // With the error_code form, a missing or unreadable path reads as not a folder instead of
    // throwing.
    return !path.empty() && path.front() == '/' && fs::is_directory(path, error);
}
} // namespace

HelperService::HelperService(HelperSettings settings) : mSettings(std::move(settings)) {}

bool HelperService::AcceptsPeer(uid_t uid) const
{
    // Its own user could do all it does anyway (root, once blessed); the helper's check that it
    // serves asks as that user.
    return uid == 0 || uid == mSettings.mBlessedUid || uid == geteuid();
}

// The text is parsed here just as Handle parses it, so both agree on which commands skip the lock.
bool HelperService::AnswersAtOnce(const std::string& command)
{
    return ParseHelperCommand(command).mKind == HelperCommandKind::Version;
}

std::string HelperService::Handle(const std::string& text)
{
    const HelperCommand command = ParseHelperCommand(text);
    // The version is answered at once: a probe waiting behind a long install would time out,
    // and its caller would replace the helper in the middle of that install.
    if (command.mKind == HelperCommandKind::Version)
        return mSettings.mVersion;
    // The lock is held for the whole command.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed)
        return Failure("the helper is ending");
    switch (command.mKind)
    {
    case HelperCommandKind::Version:
        return mSettings.mVersion;
    case HelperCommandKind::CreateSharedFolder:
        return CreateSharedFolder();
    case HelperCommandKind::Install:
        return Install(command.mHome, command.mPath);
    case HelperCommandKind::Uninstall:
        return Uninstall(command.mPath);
    case HelperCommandKind::Invalid:
        break;
    }
    return Failure("unknown command");
}

void HelperService::Close()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
}

std::string HelperService::CreateSharedFolder() const
{
    const fs::path folder = fs::path(mSettings.mInstallRoot) / kSharedFolder;
    std::error_code error;
    // A folder that already exists is no error; the is_directory test then confirms the path is a
    // folder.
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder, error))
        return Failure("cannot create " + folder.string());
    // The mode is set after creation because new folders get the process umask; only the last
    // folder gets 0755, and a failing chmod is not reported.
    chmod(folder.c_str(), 0755);
    return kOk;
}

std::string HelperService::Install(const std::optional<std::string>& home, const std::string& package) const
{
    // This package format has no per-user part; the home folder is only checked.
    if (home && !IsAbsoluteFolder(*home))
        return Failure("home folder is not a folder: " + *home);
    if (package.empty() || package.front() != '/')
        return Failure("package path is not absolute: " + package);
    // PackageArchive::Install returns an empty text on success and the reason otherwise.
    const std::string reason = PackageArchive::Install(package, mSettings.mInstallRoot);
    return reason.empty() ? kOk : Failure(reason);
}

std::string HelperService::Uninstall(const std::string& uninstaller) const
{
    struct stat info
    {
    };
    // Requires an absolute path to a regular file with the owner's execute bit; stat follows
    // links, so a link to such a file also passes.
    if (uninstaller.empty() || uninstaller.front() != '/' || stat(uninstaller.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR))
        return Failure("uninstaller is not an executable file: " + uninstaller);
    Platform::ProcessOptions options;
    // The options carry a fixed PATH limited to the system folders for the uninstaller's
    // environment.
    options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    options.useEnvironment = true;
    const int status = Platform::ExitStatus(Platform::RunProcess({uninstaller}, options));
    return status == 0 ? kOk : Failure("uninstaller ended with status " + std::to_string(status));
}
} // namespace Zandrel::InstallHelper
