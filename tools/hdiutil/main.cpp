// Stand-in of "hdiutil attach IMAGE -mountpoint M": mounts a read-only squashfs image at M.
//
// Only that argument form is taken. The image must be a regular file (not a link) that starts
// with the squashfs magic; M must be an absolute path at which nothing exists. The mount point is
// created here, exclusively, and the image is mounted read-only, nosuid and nodev on exactly that
// folder: as root through a loop device that frees itself at the unmount, otherwise through
// squashfuse. On any failure what was created is removed, the reason goes to standard error and
// the exit status is 1; 0 only when the image is mounted at M. Nothing is written to standard
// output, which is the updater's own.
#include "platform/FileDescriptor.h"
#include "platform/Process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Zandrel::Platform::FileDescriptor;

constexpr char kSquashfsMagic[4] = {'h', 's', 'q', 's'};

int Fail(const std::string& reason)
{
    std::fprintf(stderr, "hdiutil: attach failed - %s\n", reason.c_str());
    return 1;
}

std::string ErrorText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The mount point this program made; removed again unless Keep was called. It is removed only
// while it is still the folder made here, and only when empty (rmdir).
class CreatedFolder final
{
public:
    CreatedFolder(const std::string& path, const struct stat& made) : mPath(path), mMade(made) {}
    ~CreatedFolder()
    {
        struct stat now
        {
        };
        if (!mKept && lstat(mPath.c_str(), &now) == 0 && now.st_dev == mMade.st_dev &&
            now.st_ino == mMade.st_ino)
            rmdir(mPath.c_str());
    }
    CreatedFolder(const CreatedFolder&) = delete;
    CreatedFolder& operator=(const CreatedFolder&) = delete;
    void Keep() { mKept = true; }

private:
    std::string mPath;
    struct stat mMade;
    bool mKept = false;
};

// Binds the image's descriptor to a free loop device, read-only, released by the kernel when
// the last user (the mount) goes. The loop device's path, or empty with reason set.
std::string AttachLoopDevice(int image, const std::string& imagePath, FileDescriptor& loop,
                             std::string& reason)
{
    FileDescriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.Get() < 0)
    {
        reason = ErrorText("/dev/loop-control");
        return {};
    }
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const int number = ioctl(control.Get(), LOOP_CTL_GET_FREE);
        if (number < 0)
        {
            reason = ErrorText("no free loop device");
            return {};
        }
        const std::string device = "/dev/loop" + std::to_string(number);
        const int descriptor = open(device.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
        {
            reason = ErrorText(device);
            return {};
        }
        FileDescriptor candidate(descriptor);
        loop_config config{};
        config.fd = static_cast<unsigned>(image);
        config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), imagePath.c_str(), LO_NAME_SIZE - 1);
        if (ioctl(candidate.Get(), LOOP_CONFIGURE, &config) == 0)
        {
            loop.Reset(dup(candidate.Get()));
            return device;
        }
        if (errno != EBUSY)
        {
            reason = ErrorText("cannot set up " + device);
            return {};
        }
        // Taken by someone else between the query and the set-up: ask again.
    }
    reason = "no free loop device";
    return {};
}

bool IsMountedOn(const std::string& mountPoint, const struct stat& folder)
{
    struct stat now
    {
    };
    return lstat(mountPoint.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_dev != folder.st_dev;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || std::strcmp(argv[1], "attach") != 0 || std::strcmp(argv[3], "-mountpoint") != 0)
    {
        std::fprintf(stderr, "usage: hdiutil attach IMAGE -mountpoint MOUNTPOINT\n");
        return 1;
    }
    const std::string imagePath = argv[2];
    const std::string mountPoint = argv[4];
    if (imagePath.empty() || mountPoint.empty() || mountPoint.front() != '/')
        return Fail("the image and an absolute mount point are needed");

    FileDescriptor image(open(imagePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat imageStatus
    {
    };
    if (image.Get() < 0 || fstat(image.Get(), &imageStatus) != 0 || !S_ISREG(imageStatus.st_mode))
        return Fail(imagePath + " is not a disk image file");
    char magic[sizeof kSquashfsMagic] = {};
    if (pread(image.Get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
        std::memcmp(magic, kSquashfsMagic, sizeof magic) != 0)
        return Fail(imagePath + " is not a disk image");

    // mkdir never follows a link and fails on anything that exists.
    if (mkdir(mountPoint.c_str(), 0755) != 0)
        return Fail(ErrorText("cannot create mount point " + mountPoint));
    FileDescriptor folder(open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folderStatus
    {
    };
    if (folder.Get() < 0 || fstat(folder.Get(), &folderStatus) != 0)
    {
        rmdir(mountPoint.c_str());
        return Fail(ErrorText("cannot open mount point " + mountPoint));
    }
    CreatedFolder created(mountPoint, folderStatus);
    // The folder made above, even if its path has been swapped since.
    const std::string target = "/proc/self/fd/" + std::to_string(folder.Get());

    if (geteuid() == 0)
    {
        FileDescriptor loop;
        std::string reason;
        const std::string device = AttachLoopDevice(image.Get(), imagePath, loop, reason);
        if (device.empty())
            return Fail(reason);
        if (mount(device.c_str(), target.c_str(), "squashfs", MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
        {
            const std::string failure = ErrorText("cannot mount " + imagePath);
            ioctl(loop.Get(), LOOP_CLR_FD, 0);
            return Fail(failure);
        }
        if (!IsMountedOn(mountPoint, folderStatus))
        {
            umount2(target.c_str(), 0);
            return Fail("the mount point changed while mounting");
        }
        created.Keep();
        return 0;
    }

    const int status =
        Zandrel::Platform::RunProcess({"squashfuse", "-o", "ro,nosuid,nodev", imagePath, mountPoint});
    if (Zandrel::Platform::ExitStatus(status) != 0 || !IsMountedOn(mountPoint, folderStatus))
        return Fail("cannot mount " + imagePath + " without root (squashfuse failed)");
    created.Keep();
    return 0;
}
