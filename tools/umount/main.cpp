// Stand-in of "umount -f M" for the mounts the hdiutil stand-in makes: unmounts M, then removes
// the now empty mount folder, as macOS does. A folder that still holds something is never
// removed (rmdir). As root the kernel unmounts directly; otherwise the FUSE unmount tool does.
// Exit status 0 when M is no longer mounted; 32 when it was not a mount point, 1 on failure.
#include "platform/Process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
int Fail(const std::string& mountPoint, const std::string& reason, int status = 1)
{
    std::fprintf(stderr, "umount: %s: %s\n", mountPoint.c_str(), reason.c_str());
    return status;
}

// A folder (not a link) whose device differs from its parent's.
bool IsMountPoint(const std::string& path, std::string& reason)
{
    struct stat self
    {
    };
    struct stat parent
    {
    };
    if (lstat(path.c_str(), &self) != 0)
    {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(self.st_mode))
    {
        reason = "not a mount point";
        return false;
    }
    if (stat((path + "/..").c_str(), &parent) != 0)
    {
        reason = std::strerror(errno);
        return false;
    }
    if (self.st_dev == parent.st_dev && self.st_ino != parent.st_ino)
    {
        reason = "not mounted";
        return false;
    }
    return true;
}

bool UnmountAsUser(const std::string& mountPoint)
{
    for (const char* tool : {"fusermount3", "fusermount"})
        if (Zandrel::Platform::ExitStatus(Zandrel::Platform::RunProcess({tool, "-u", mountPoint})) == 0)
            return true;
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    const bool force = argc == 3 && std::strcmp(argv[1], "-f") == 0;
    if (!(force || argc == 2))
    {
        std::fprintf(stderr, "usage: umount [-f] MOUNTPOINT\n");
        return 1;
    }
    std::string mountPoint = argv[argc - 1];
    while (mountPoint.size() > 1 && mountPoint.back() == '/')
        mountPoint.pop_back();
    std::string reason;
    if (!IsMountPoint(mountPoint, reason))
        return Fail(mountPoint, reason, 32);

    if (geteuid() == 0)
    {
        if (umount2(mountPoint.c_str(), (force ? MNT_FORCE : 0) | UMOUNT_NOFOLLOW) != 0)
            return Fail(mountPoint, std::strerror(errno));
    }
    else if (!UnmountAsUser(mountPoint))
        return Fail(mountPoint, "the FUSE unmount tool failed");

    // Only an empty folder goes; one that held something before the mount stays.
    if (rmdir(mountPoint.c_str()) != 0)
        std::fprintf(stderr, "umount: %s: unmounted, folder kept: %s\n", mountPoint.c_str(),
                     std::strerror(errno));
    return 0;
}
