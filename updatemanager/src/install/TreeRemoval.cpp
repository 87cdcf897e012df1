#include "updatemanager/src/install/TreeRemoval.h"

#include "basictools/Log.h"
#include "platform/FileDescriptor.h"
#include "updatemanager/src/install/FolderListing.h"

#include <boost/filesystem/path.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"install"};
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Entries that stay are named one line each up to this many, then only counted: a tree of
// thousands of entries that cannot go does not flood the log.
constexpr std::size_t kMostNamed = 20;
constexpr char kMounted[] = "another volume is mounted there";

// One folder on the way down from the tree's top: its name in the folder above, which folder it
// is (to know the folder above again on the way back up), and the folders in it still to go.
struct CLevel
{
    std::string mName;
    dev_t mDevice = 0;
    ino_t mInode = 0;
    std::vector<std::string> mFolders;
    // Whether something in it stays, so that it stays too.
    bool mKeeps = false;
};

// The walk of one tree: only the deepest folder entered is open, and the way back up is "..",
// checked against the folder remembered there. Names are gathered a folder at a time.
class CTreeRemoval final
{
public:
    explicit CTreeRemoval(const std::string& shownAs) : mShownAs(shownAs) {}

    bool Remove(int at, const std::string& name);

private:
    // The path, as logged, of child in the deepest folder entered; of that folder itself when child
    // is empty, of the tree when none is entered.
    fs::path GetShownPath(const std::string& child) const;
    // Notes that child of the deepest folder entered stays, and why; so does that folder then.
    // A mount point is named whatever the count: its owner must be able to find the volume again.
    void Keep(const std::string& child, const std::string& why, bool isMountPoint = false);
    // Opens the folder name in at to be emptied as level; empty when it is gone or stays.
    Platform::FileDescriptor Enter(int at, const std::string& name, CLevel& level);
    // Removes every entry of the deepest folder entered but its folders, which are to be entered.
    void Empty(int folder);

    std::string mShownAs;
    dev_t mDevice = 0;
    std::vector<CLevel> mLevels;
    bool mWhole = true;
    std::size_t mKeptCount = 0;
};

std::string SystemError()
{
    return std::strerror(errno);
}

fs::path CTreeRemoval::GetShownPath(const std::string& child) const
{
    fs::path path(mShownAs);
    if (mLevels.empty())
        return path;
    for (auto level = mLevels.begin() + 1; level != mLevels.end(); ++level)
        path /= level->mName;
    if (!child.empty())
        path /= child;
    return path;
}

void CTreeRemoval::Keep(const std::string& child, const std::string& why, bool isMountPoint)
{
    mWhole = false;
    if (!mLevels.empty())
        mLevels.back().mKeeps = true;
    if (isMountPoint || ++mKeptCount <= kMostNamed)
        WarnLeftInPlace(GetShownPath(child), why);
}

Platform::FileDescriptor CTreeRemoval::Enter(int at, const std::string& name, CLevel& level)
{
    struct stat status = {};
    if (fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno != ENOENT)
            Keep(name, SystemError());
        return Platform::FileDescriptor();
    }
    if (!S_ISDIR(status.st_mode))
    {
        if (unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT)
            Keep(name, SystemError());
        return Platform::FileDescriptor();
    }
    // Judged before the folder is opened, or its mode changed: nothing of another volume is touched.
    if (status.st_dev != mDevice)
    {
        Keep(name, kMounted, true);
        return Platform::FileDescriptor();
    }
    Platform::FileDescriptor folder(openat(at, name.c_str(), kFolderFlags));
    if (!folder && errno == EACCES)
    {
        if (fchmodat(at, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0)
            folder.Reset(openat(at, name.c_str(), kFolderFlags));
        else
            errno = EACCES;
    }
    struct stat opened = {};
    if (!folder || fstat(folder.Get(), &opened) != 0)
    {
        Keep(name, SystemError());
        return Platform::FileDescriptor();
    }
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino)
    {
        if (opened.st_dev != mDevice)
            Keep(name, kMounted, true);
        else
            Keep(name, "it was replaced while it was being removed");
        return Platform::FileDescriptor();
    }
    // A read-only folder is opened to its owner too, or nothing in it could go.
    if ((opened.st_mode & 0700) != 0700)
        fchmod(folder.Get(), 0700);
    level.mName = name;
    level.mDevice = opened.st_dev;
    level.mInode = opened.st_ino;
    return folder;
}

void CTreeRemoval::Empty(int folder)
{
    CLevel& level = mLevels.back();
    std::vector<std::string> others;
    const bool listed = VisitFolder(folder, ".",
                                    [&](int listing, const dirent& item)
                                    {
                                        std::vector<std::string>& names =
                                            GetListedType(listing, item) == DT_DIR ? level.mFolders : others;
                                        names.emplace_back(item.d_name);
                                    });
    if (!listed)
        Keep("", "cannot list it: " + SystemError());
    for (const std::string& name : others)
        if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            Keep(name, SystemError());
}

bool CTreeRemoval::Remove(int at, const std::string& name)
{
    struct stat parent = {};
    if (fstat(at, &parent) != 0)
    {
        Keep("", "cannot look at the folder that holds it: " + SystemError());
        return false;
    }
    mDevice = parent.st_dev;
    CLevel top;
    Platform::FileDescriptor current = Enter(at, name, top);
    if (!current)
        return mWhole;
    mLevels.push_back(std::move(top));
    Empty(current.Get());
    while (!mLevels.empty())
    {
        if (!mLevels.back().mFolders.empty())
        {
            CLevel next;
            const std::string child = std::move(mLevels.back().mFolders.back());
            mLevels.back().mFolders.pop_back();
            Platform::FileDescriptor inside = Enter(current.Get(), child, next);
            if (!inside)
                continue;
            mLevels.push_back(std::move(next));
            current = std::move(inside);
            Empty(current.Get());
            continue;
        }
        // Everything in it is done: back up to the folder above, which must be the one come from,
        // and remove it from there.
        const CLevel done = std::move(mLevels.back());
        mLevels.pop_back();
        int above = at;
        if (mLevels.empty())
            current.Reset();
        else
        {
            Platform::FileDescriptor up(openat(current.Get(), "..", kFolderFlags));
            struct stat status = {};
            if (!up || fstat(up.Get(), &status) != 0 || status.st_dev != mLevels.back().mDevice ||
                status.st_ino != mLevels.back().mInode)
            {
                Keep(done.mName, "it was moved while it was being removed, and the folders above it stay");
                return false;
            }
            current = std::move(up);
            above = current.Get();
        }
        if (done.mKeeps)
        {
            if (!mLevels.empty())
                mLevels.back().mKeeps = true;
        }
        else if (unlinkat(above, done.mName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            Keep(done.mName, SystemError());
    }
    if (mKeptCount > kMostNamed)
        kLog.Log(LogLevel::Warning, "Left ", mKeptCount - kMostNamed, " more entries in place below ",
                 fs::path(mShownAs));
    return mWhole;
}
} // namespace

bool RemoveTree(int at, const std::string& name, const std::string& shownAs)
{
    return CTreeRemoval(shownAs).Remove(at, name);
}

void WarnLeftInPlace(const fs::path& path, const std::string& why)
{
    kLog.Log(LogLevel::Warning, "Left ", path, " in place: ", why);
}

} // namespace Zandrel::UpdateManager
