/*
 * Opens the download folder without following a link at its own name, makes it private when asked,
 * then judges type, owner and mode through the open descriptor, so the checks apply to the very
 * folder that was opened. A failed open is explained afterwards by a separate lstat. The path
 * helpers compare texts element by element and never touch the file system. IsOwnDownloadPath
 * builds on IsDirectlyInside and the installer's confirm-file names.
 */
#include "updatemanager/src/DownloadFolder.h"

#include "platform/FileDescriptor.h"
#include "updatemanager/src/install/Installer.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr mode_t kPrivateMode = 0700;

DownloadFolderCheck Refuse(std::string reason)
{
    return DownloadFolderCheck{DownloadFolderCheck::Result::Refused, std::move(reason)};
}

Platform::FileDescriptor OpenFolder(const std::string& folder)
{
    // O_NOFOLLOW makes a link at the final name fail and O_DIRECTORY makes anything but a folder
    // fail; links in the parent part of the path are still followed.
    return Platform::FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

DownloadFolderCheck ReasonForOpenError(const std::string& folder, int error)
{
    // Only ELOOP and ENOTDIR can come from the open flags themselves; any other error is reported
    // as its system text, and for those two lstat tells a link from another kind of entry.
    if (error != ELOOP && error != ENOTDIR)
    {
        return Refuse(std::strerror(error));
    }
    struct stat info = {};
    if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
    {
        return Refuse("it is a symbolic link");
    }
    return Refuse("it is not a folder");
}

// The folder's parent text ("" for a bare name, "/" for a name right below the root).
std::string ParentOf(const std::string& folder)
{
    // For "/tmp/dl/" end is 6, the slash before it is at 4, and trimming slashes left of it gives
    // "/tmp"; "/dl" gives "/", while "dl" and "///" give "".
    std::string::size_type end = folder.find_last_not_of('/');
    if (end == std::string::npos)
    {
        return std::string();
    }
    const std::string::size_type slash = folder.rfind('/', end);
    if (slash == std::string::npos)
    {
        return std::string();
    }
    const std::string::size_type parentEnd = folder.find_last_not_of('/', slash);
    return parentEnd == std::string::npos ? std::string("/") : folder.substr(0, parentEnd + 1);
}

bool IsFolder(const std::string& path)
{
    struct stat info = {};
    // An empty parent (a bare relative name) counts as no folder, so create never makes a folder
    // given as a bare name.
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

DownloadFolderCheck CheckOpenFolder(int descriptor)
{
    struct stat info = {};
    if (::fstat(descriptor, &info) != 0)
    {
        return Refuse(std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode))
    {
        return Refuse("it is not a folder");
    }
    if (info.st_uid != ::geteuid())
    {
        return Refuse("it is owned by another user");
    }
    // Only group- or world-writable folders are reset to 0700 through the descriptor; a 0755
    // folder keeps its mode.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(descriptor, kPrivateMode) != 0)
    {
        return Refuse(std::strerror(errno));
    }
    return DownloadFolderCheck{DownloadFolderCheck::Result::Ready, std::string()};
}

// "/a//b/" gives {"/", "a", "b"} and "a/b" gives {"a", "b"}, so an absolute path never equals a
// relative one.
std::vector<std::string> Elements(const std::string& path)
{
    std::vector<std::string> elements;
    if (!path.empty() && path.front() == '/')
    {
        elements.emplace_back("/");
    }
    std::string::size_type start = 0;
    while (start < path.size())
    {
        const std::string::size_type slash = path.find('/', start);
        const std::string::size_type end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
        {
            elements.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return elements;
}
} // namespace

DownloadFolderCheck PrepareDownloadFolder(const std::string& folder, bool create)
{
    // A zero byte would cut the text short at the system calls, so such a path is refused before
    // any call.
    if (folder.empty() || folder.find('\0') != std::string::npos)
    {
        return Refuse("it is not a valid path");
    }
    Platform::FileDescriptor descriptor = OpenFolder(folder);
    // errno is read right after the failed open; only a missing entry leads to creation.
    if (!descriptor && errno == ENOENT)
    {
        if (!create || !IsFolder(ParentOf(folder)))
        {
            return DownloadFolderCheck{DownloadFolderCheck::Result::Missing, std::string()};
        }
        // Made private from the start, so there is no moment at which others could write into it.
        if (::mkdir(folder.c_str(), kPrivateMode) != 0 && errno != EEXIST)
        {
            return Refuse(std::strerror(errno));
        }
        descriptor = OpenFolder(folder);
        // Still missing after mkdir succeeded or met EEXIST: refused with an empty reason.
        if (!descriptor && errno == ENOENT)
        {
            return Refuse(std::string());
        }
    }
    if (!descriptor)
    {
        return ReasonForOpenError(folder, errno);
    }
    return CheckOpenFolder(descriptor.Get());
}

std::string JoinPath(const std::string& first, const std::string& second)
{
    if (second.empty())
    {
        return first;
    }
    // JoinPath("/tmp", "x") gives "/tmp/x", JoinPath("/tmp/", "x") gives "/tmp/x" and JoinPath("",
    // "x") gives "x".
    if (first.empty() || first.back() == '/')
    {
        return first + second;
    }
    return first + "/" + second;
}

bool SamePath(const std::string& first, const std::string& second)
{
    return Elements(first) == Elements(second);
}

bool IsDirectlyInside(const std::string& path, const std::string& folder)
{
    if (path.find('\0') != std::string::npos || folder.find('\0') != std::string::npos)
    {
        return false;
    }
    std::vector<std::string> elements = Elements(path);
    // A last element of "/" means path is the root itself, which is inside nothing.
    if (elements.empty() || elements.back() == "." || elements.back() == ".." || elements.back() == "/")
    {
        return false;
    }
    elements.pop_back();
    // For "/tmp/dl/f" the element "f" is dropped and {"/", "tmp", "dl"} is compared with the
    // elements of folder, so "/tmp/dl/" matches as well.
    return elements == Elements(folder);
}

bool IsOwnDownloadPath(const std::string& path, const std::string& folder)
{
    if (!IsDirectlyInside(path, folder))
    {
        return false;
    }
    // For a bare name inside an empty folder, find_last_of gives npos and adding 1 wraps to 0, so
    // the whole text is the name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return !IsConfirmFileName(name) && !IsConfirmFileTemporaryName(name);
}

} // namespace Zandrel::UpdateManager
