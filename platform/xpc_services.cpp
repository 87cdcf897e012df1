/*
 * Maps service names to Unix socket files in a per-user or system services folder, and decides
 * which folders, socket files and listening processes to trust. Connect checks the folder, then
 * the socket file through lstat, then connects and checks the listener's credentials through
 * SO_PEERCRED. Listen creates the folder when it is missing and refuses to replace a live
 * listener. It then binds, sets the file's mode, listens and records the inode, so that
 * RemoveSocket unlinks only the file it made.
 */
#include "platform/xpc_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ZandrelXpc
{
namespace
{

struct Folder
{
    std::string mPath;
    bool mOverridden = false;
};

// An environment variable wins and marks the folder as overridden. Otherwise a privileged service
// uses the fixed system folder, and a user service uses XDG_RUNTIME_DIR or a folder under /tmp
// named after the effective uid.
Folder ServicesFolder(bool privileged)
{
    const char* variable =
        std::getenv(privileged ? "ZANDREL_XPC_SYSTEM_SERVICES" : "ZANDREL_XPC_USER_SERVICES");
    if (variable != nullptr && *variable != '\0')
    {
        return {variable, true};
    }
    if (privileged)
    {
        return {"/var/run/zandrel-xpc", false};
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0')
    {
        return {std::string(runtime) + "/zandrel-xpc", false};
    }
    return {"/tmp/zandrel-xpc-" + std::to_string(geteuid()), false};
}

// Who may own a services folder, a service's socket file and its listening process.
bool TrustedOwner(uid_t uid, bool privileged, const Folder& folder)
{
    // Root is always trusted. Any other owner must be the effective user, and for a privileged
    // service only when the folder came from the override. For example, uid 1000 running as 1000
    // passes for a user service but fails for a privileged one in the default folder.
    if (uid == 0)
    {
        return true;
    }
    return (!privileged || folder.mOverridden) && uid == geteuid();
}

bool FolderIsTrusted(const Folder& folder, bool privileged)
{
    struct stat info
    {
    };
    // A folder that group or others can write is refused, since another user could place a socket
    // file in it.
    return stat(folder.mPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           TrustedOwner(info.st_uid, privileged, folder) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The service name becomes one file name in the folder; it must fit a socket address.
bool SocketAddress(const Folder& folder, const std::string& name, sockaddr_un& address, std::string& path)
{
    // Names that could leave the folder or cut the path short are refused before any path is
    // built.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
    {
        return false;
    }
    path = folder.mPath + "/" + name;
    address = {};
    address.sun_family = AF_UNIX;
    // The >= comparison leaves room for the terminating NUL that the memcpy below copies.
    if (path.size() >= sizeof address.sun_path)
    {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

Zandrel::Platform::FileDescriptor ConnectTo(const sockaddr_un& address)
{
    Zandrel::Platform::FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
    {
        return fd;
    }
    int result = 0;
    // The connect is retried only when a signal interrupts it. Any other failure closes the socket
    // and returns none.
    do
    {
        result = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        fd.Reset();
    }
    return fd;
}

} // namespace

Zandrel::Platform::FileDescriptor ServiceDirectory::Connect(const std::string& name, bool privileged,
                                                            ucred& peer)
{
    const Folder folder = ServicesFolder(privileged);
    sockaddr_un address{};
    std::string path;
    struct stat info
    {
    };
    // lstat is used rather than stat, so a symbolic link in the folder fails the socket test
    // instead of being followed.
    if (!FolderIsTrusted(folder, privileged) || !SocketAddress(folder, name, address, path) ||
        lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
        !TrustedOwner(info.st_uid, privileged, folder))
    {
        return Zandrel::Platform::FileDescriptor();
    }
    Zandrel::Platform::FileDescriptor fd = ConnectTo(address);
    if (!fd)
    {
        return Zandrel::Platform::FileDescriptor();
    }
    socklen_t length = sizeof peer;
    // The folder and file checks alone do not show who is listening, so the connected process's
    // uid is checked as well. peer has already been filled even when that check fails.
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !TrustedOwner(peer.uid, privileged, folder))
    {
        return Zandrel::Platform::FileDescriptor();
    }
    return fd;
}

Zandrel::Platform::FileDescriptor ServiceDirectory::Listen(const std::string& name, bool privileged,
                                                           std::string& path, ino_t& inode)
{
    const Folder folder = ServicesFolder(privileged);
    const mode_t mode = privileged ? 0755 : 0700;
    // mkdir also fails when the folder already exists. FolderIsTrusted below decides whether the
    // folder can be used either way.
    if (mkdir(folder.mPath.c_str(), mode) == 0)
    {
        chmod(folder.mPath.c_str(), mode); // every user must reach a privileged service, whatever the umask
    }
    sockaddr_un address{};
    if (!FolderIsTrusted(folder, privileged) || !SocketAddress(folder, name, address, path))
    {
        return Zandrel::Platform::FileDescriptor();
    }
    struct stat info
    {
    };
    if (lstat(path.c_str(), &info) == 0)
    {
        if (!S_ISSOCK(info.st_mode))
        {
            return Zandrel::Platform::FileDescriptor();
        }
        // A successful connect means a live listener holds the name. Only a socket file that
        // nothing answers on is unlinked.
        if (ConnectTo(address))
        {
            return Zandrel::Platform::FileDescriptor(); // another listener serves this name
        }
        unlink(path.c_str());
    }
    Zandrel::Platform::FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
    {
        return Zandrel::Platform::FileDescriptor();
    }
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        return Zandrel::Platform::FileDescriptor();
    }
    // Clients of a privileged service are every local user; the service checks each peer.
    if (chmod(path.c_str(), privileged ? 0666 : 0600) != 0 || listen(fd.Get(), ListenBacklog) != 0 ||
        lstat(path.c_str(), &info) != 0)
    {
        // Once bound, the file is removed on any later failure, so a half-built listener leaves
        // nothing behind.
        unlink(path.c_str());
        return Zandrel::Platform::FileDescriptor();
    }
    // The inode comes from the lstat of the finished file, so RemoveSocket can tell this file
    // apart from one bound later under the same name.
    inode = info.st_ino;
    return fd;
}

void ServiceDirectory::RemoveSocket(const std::string& path, ino_t inode)
{
    struct stat info
    {
    };
    // The inode check keeps this listener from unlinking a socket that a newer listener has since
    // bound at the same path.
    if (!path.empty() && lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == inode)
    {
        unlink(path.c_str());
    }
}

} // namespace ZandrelXpc
