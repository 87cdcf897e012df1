#include "updatemanager/src/install/ZipEntryWriter.h"

#include "platform/WriteAll.h"
#include "platform/renameatx_np.h"
#include "updatemanager/src/install/KeptAsideSweep.h"
#include "updatemanager/src/install/TreeRemoval.h"
#include "updatemanager/src/install/ZipArchiveView.h"

#include <archive.h>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

namespace fs = boost::filesystem;

namespace Zandrel::UpdateManager
{
namespace
{
std::string Join(const std::vector<std::string>& parts, std::size_t count)
{
    std::string path;
    for (std::size_t index = 0; index < count; ++index)
        path += (index == 0 ? "" : "/") + parts[index];
    return path;
}

std::string Join(const std::vector<std::string>& parts)
{
    return Join(parts, parts.size());
}

std::string SystemError(int error)
{
    return std::strerror(error);
}

bool IsLinkAt(int folder, const std::string& name)
{
    struct stat status = {};
    return fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

std::pair<dev_t, ino_t> IdentityOf(const struct stat& status)
{
    return {status.st_dev, status.st_ino};
}

// Whether name (in at) is, without following a link, what identity names.
bool IsStillAt(int at, const char* name, const std::pair<dev_t, ino_t>& identity)
{
    struct stat there = {};
    return fstatat(at, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && IdentityOf(there) == identity;
}

std::string DescribeWait(std::chrono::milliseconds bound)
{
    return bound.count() % 1000 == 0 ? std::to_string(bound.count() / 1000) + " s"
                                     : std::to_string(bound.count()) + " ms";
}

// Opens a folder of this user's that its mode closes to writing to its owner (searching too):
// replacing what is in it by a rename needs that, and so does moving it (its ".." changes). The
// mode that it had when it was opened so; none when it needed no opening or could not be opened.
std::optional<mode_t> OpenToOwner(int folder, const struct stat& status)
{
    const mode_t mode = status.st_mode & 07777;
    if (status.st_uid != geteuid() || (mode & S_IWUSR) != 0 || fchmod(folder, mode | S_IWUSR | S_IXUSR) != 0)
        return std::nullopt;
    return mode;
}
} // namespace

ZipEntryWriter::ZipEntryWriter(const std::string& destination, const std::string& recordFolder)
    : mDestination(destination), mRecords(recordFolder)
{
    OpenDestination();
}

void ZipEntryWriter::OpenDestination()
{
    mOpenError.clear();
    mOrder.clear();
    mFolders.clear();
    boost::system::error_code error;
    std::vector<fs::path> missing;
    for (fs::path path(mDestination); !path.empty() && !fs::exists(fs::symlink_status(path, error));
         path = path.parent_path())
        missing.push_back(path);
    for (auto path = missing.rbegin(); path != missing.rend(); ++path)
    {
        const bool made = fs::create_directory(*path, error);
        if (!made && error)
        {
            mOpenError = "cannot make the destination " + path->string() + ": " + error.message();
            return;
        }
        // Only what this writer made goes again, and only while it is still the folder it made.
        struct stat status = {};
        if (made && lstat(path->c_str(), &status) == 0)
            mMadeParents.emplace_back(path->string(), IdentityOf(status));
    }
    mRoot.Reset(open(mDestination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status = {};
    if (!mRoot || fstat(mRoot.Get(), &status) != 0)
    {
        mOpenError = "cannot open the destination " + mDestination + ": " + SystemError(errno);
        return;
    }
    CFolderEntry& root = *mFolders.try_emplace({}).first;
    root.second.mDevice = status.st_dev;
    root.second.mInode = status.st_ino;
    root.second.mClosedMode = OpenToOwner(mRoot.Get(), status);
    mOrder.push_back(&root);
}

std::string ZipEntryWriter::Hold(std::chrono::milliseconds bound, const std::function<void()>& onWait)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    bool told = false;
    while (mOpenError.empty())
    {
        // A lock on the folder itself, not a file in it: nothing is left in the product, and every
        // name and mount of the folder meets the same lock.
        if (flock(mRoot.Get(), LOCK_EX | LOCK_NB) == 0)
        {
            // The writer that held it may have removed the folder it had made: the name must still
            // reach the folder held, or the folder is made and opened again.
            struct stat named = {};
            struct stat held = {};
            if (stat(mDestination.c_str(), &named) == 0 && fstat(mRoot.Get(), &held) == 0 &&
                IdentityOf(named) == IdentityOf(held))
                return {};
            OpenDestination();
        }
        else if (errno == EWOULDBLOCK)
        {
            if (!told && onWait)
                onWait();
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A file system without such locks (a network volume may lack them) holds nothing: the
        // extraction goes on, and only its care for what is still its own keeps it apart.
        else if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EBADF)
            return {};
        else if (errno != EINTR)
            return "cannot hold the destination " + mDestination + ": " + SystemError(errno);
        if (std::chrono::steady_clock::now() >= end)
            return "another extraction has held the destination " + mDestination + " for more than " +
                   DescribeWait(bound);
    }
    return mOpenError;
}

ZipEntryWriter::~ZipEntryWriter()
{
    if (!mDone)
        RemoveWritten();
}

ZipEntryWriter::COpenFolder ZipEntryWriter::OpenFolder(const std::vector<std::string>& parts,
                                                       std::size_t count, bool make, std::string& error)
{
    if (count == 0)
        return {mOrder.front(), mRoot.Get()};
    if (mCurrent && mCurrent->first.size() == count &&
        std::equal(parts.begin(), parts.begin() + count, mCurrent->first.begin()))
        return {mCurrent, mCurrentDescriptor.Get()};
    Platform::FileDescriptor current;
    int at = mRoot.Get();
    std::vector<std::string> walked;
    CFolderEntry* parent = mOrder.front();
    CFolderEntry* folder = nullptr;
    for (std::size_t index = 0; index < count; ++index)
    {
        const std::string& part = parts[index];
        walked.push_back(part);
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(at, part.c_str(), kFlags);
        bool made = false;
        if (next < 0 && make)
        {
            // A file or a link in a folder's place is replaced by a real folder, never followed;
            // but what this writer made there is the archive's own, and stays.
            const int cause = errno;
            const bool replace = (cause == ENOTDIR || cause == ELOOP) && !parent->second.mWritten.count(part);
            if (replace)
            {
                error = KeepAside({parent, at}, parts, index + 1, false);
                if (!error.empty())
                    return {};
            }
            if (cause == ENOENT || replace)
            {
                made = mkdirat(at, part.c_str(), 0775) == 0;
                if (!made && errno != EEXIST)
                {
                    error = "cannot make the folder " + Join(walked) + ": " + SystemError(errno);
                    return {};
                }
                next = openat(at, part.c_str(), kFlags);
            }
            else
                errno = cause;
        }
        if (next < 0)
        {
            const int cause = errno;
            if (cause == ELOOP || IsLinkAt(at, part))
                error = "it would be written through the symbolic link " + Join(walked);
            else if (cause == ENOTDIR)
                error = Join(walked) + " is not a folder";
            else
                error = "cannot open the folder " + Join(walked) + ": " + SystemError(cause);
            return {};
        }
        current.Reset(next);
        at = next;
        const auto [known, added] = mFolders.try_emplace(walked);
        folder = &*known;
        folder->second.mMade = folder->second.mMade || made;
        struct stat status = {};
        if (added && fstat(next, &status) == 0)
        {
            folder->second.mDevice = status.st_dev;
            folder->second.mInode = status.st_ino;
            folder->second.mClosedMode = OpenToOwner(next, status);
        }
        if (added)
            mOrder.push_back(folder);
        parent = folder;
    }
    mCurrent = folder;
    mCurrentDescriptor = std::move(current);
    return {mCurrent, mCurrentDescriptor.Get()};
}

ZipEntryWriter::COpenFolder ZipEntryWriter::OpenFolder(const CFolderEntry& folder)
{
    std::string error;
    return OpenFolder(folder.first, folder.first.size(), false, error);
}

std::string ZipEntryWriter::Write(archive* reader, const ZipEntryInfo& entry)
{
    if (mOrder.empty())
        return mOpenError.empty() ? "the destination is closed" : mOpenError;
    std::string error;
    const std::size_t depth = entry.mParts.size();
    if (entry.mKind == ZipEntryInfo::Kind::Folder)
    {
        // The destination itself, like every folder that was there before, keeps its mode.
        if (depth == 0)
            return {};
        const COpenFolder folder = OpenFolder(entry.mParts, depth, true, error);
        if (!folder)
            return error;
        // A folder given twice ends as its last entry gives it, as a file or a link does.
        folder.mFolder->second.mMode = entry.mOwnMode ? std::optional<mode_t>(entry.mMode) : std::nullopt;
        return {};
    }
    if (depth == 0)
        return "it names the destination folder itself";
    const COpenFolder folder = OpenFolder(entry.mParts, depth - 1, true, error);
    if (!folder)
        return error;
    CFolder& state = folder.mFolder->second;
    const int at = folder.mDescriptor;
    const std::string& leaf = entry.mParts.back();
    struct stat status = {};
    if (fstatat(at, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
    {
        // A folder that an entry's path has passed is the archive's own.
        const bool isFolder = S_ISDIR(status.st_mode);
        if (isFolder && IsKnownFolder(status.st_dev, status.st_ino))
            return "a folder is in its place: " + Join(entry.mParts);
        // What is there is replaced, never written into: a program that runs from it, or another
        // name of the same file, keeps the old content. What was there before (a file, a link or a
        // whole folder) is kept aside, as it is, until the archive is done with; what this writer
        // made goes.
        const auto written = state.mWritten.find(leaf);
        if (written != state.mWritten.end())
        {
            if (IdentityOf(status) != written->second)
                return "cannot replace " + Join(entry.mParts) + ": another writer has put something there";
            if (unlinkat(at, leaf.c_str(), 0) != 0)
                return "cannot replace " + Join(entry.mParts) + ": " + SystemError(errno);
        }
        else
        {
            error = KeepAside(folder, entry.mParts, depth, isFolder);
            if (!error.empty())
                return error;
        }
    }
    if (entry.mKind == ZipEntryInfo::Kind::Link)
    {
        struct stat made = {};
        if (symlinkat(entry.mLinkTarget.c_str(), at, leaf.c_str()) != 0 ||
            fstatat(at, leaf.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
            return "cannot make the link " + Join(entry.mParts) + ": " + SystemError(errno);
        state.mWritten[leaf] = IdentityOf(made);
        return {};
    }
    Platform::FileDescriptor file(
        openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mMode));
    // Which file it is, so that only this one is ever removed again by this writer.
    struct stat made = {};
    if (!file || fstat(file.Get(), &made) != 0)
        return "cannot create " + Join(entry.mParts) + ": " + SystemError(errno);
    state.mWritten[leaf] = IdentityOf(made);
    error = WriteFileData(reader, file.Get(), entry);
    if (!error.empty())
        return error;
    if (entry.mOwnMode && !HasModeAsMade(state, made, entry.mMode) && fchmod(file.Get(), entry.mMode) != 0)
        return "cannot set the mode of " + Join(entry.mParts) + ": " + SystemError(errno);
    if (close(file.Release()) != 0)
        return "cannot write " + Join(entry.mParts) + ": " + SystemError(errno);
    return {};
}

bool ZipEntryWriter::HasModeAsMade(CFolder& folder, const struct stat& made, mode_t mode)
{
    // What creation takes from the mode asked for is the same for every file of one folder in one
    // extraction, and is learnt from the first files made with those bits: most files need no
    // change of their mode.
    if ((mode & ~folder.mModeBitsAsked) == 0)
        return (mode & folder.mModeBitsTaken) == 0;
    folder.mModeBitsAsked |= mode;
    folder.mModeBitsTaken |= mode & ~made.st_mode;
    return (made.st_mode & 07777) == mode;
}

std::string ZipEntryWriter::KeepAside(const COpenFolder& folder, const std::vector<std::string>& parts,
                                      std::size_t count, bool isFolder)
{
    CFolder& state = folder.mFolder->second;
    const std::string& name = parts[count - 1];
    const std::vector<std::string> path(parts.begin(), parts.begin() + count);
    // Into a folder beside it, not under a longer name: the name may already be as long as names
    // may be, and the rename stays in one folder, so on one file system. One such folder serves
    // everything replaced in this folder, under its own name, which no two share. Its name ends in
    // a token of this writer's, whose record it holds while it works: no sweep takes what is kept
    // there, whatever name it reaches the folder by.
    for (int attempt = 0; attempt < 8 && state.mKeptFolder.empty(); ++attempt)
    {
        if (mToken.empty() || attempt > 0)
        {
            std::string error;
            mToken = mRecords.MakeToken(error);
            if (mToken.empty())
                return "cannot keep " + Join(path) + " aside: " + error;
        }
        const std::string kept = GetKeptAsideName(mToken);
        if (mkdirat(folder.mDescriptor, kept.c_str(), 0700) == 0)
            state.mKeptFolder = kept;
        else if (errno != EEXIST)
            return "cannot keep " + Join(path) + " aside: " + SystemError(errno);
    }
    if (state.mKeptFolder.empty())
        return "cannot keep " + Join(path) + " aside: no free name beside it";
    Platform::FileDescriptor moved;
    std::optional<mode_t> closedMode;
    struct stat status = {};
    if (isFolder)
    {
        moved.Reset(
            openat(folder.mDescriptor, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (moved && fstat(moved.Get(), &status) == 0)
            closedMode = OpenToOwner(moved.Get(), status);
    }
    const std::string kept = state.mKeptFolder + "/" + name;
    if (renameat(folder.mDescriptor, name.c_str(), folder.mDescriptor, kept.c_str()) != 0)
    {
        const int cause = errno;
        if (closedMode)
            fchmod(moved.Get(), *closedMode);
        // A volume mounted there cannot be moved aside, and nothing of it is removed.
        struct stat there = {};
        if (fstatat(folder.mDescriptor, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev != state.mDevice)
            return "cannot replace " + Join(path) + ": another volume is mounted there";
        return "cannot replace " + Join(path) + ": " + SystemError(cause);
    }
    state.mKept.emplace_back(name, isFolder);
    if (closedMode)
        state.mKeptClosed[name] = {IdentityOf(status), *closedMode};
    return {};
}

bool ZipEntryWriter::IsKnownFolder(dev_t device, ino_t inode) const
{
    return std::any_of(mFolders.begin(), mFolders.end(),
                       [&](const CFolderEntry& folder)
                       { return folder.second.mDevice == device && folder.second.mInode == inode; });
}

void ZipEntryWriter::DiscardKeptAside()
{
    for (CFolderEntry* entry : mOrder)
    {
        CFolder& state = entry->second;
        if (state.mKeptFolder.empty())
            continue;
        const fs::path shown = fs::path(mDestination) / Join(entry->first) / state.mKeptFolder;
        std::string error;
        const COpenFolder folder = OpenFolder(entry->first, entry->first.size(), false, error);
        if (!folder)
        {
            WarnLeftInPlace(shown, error);
            continue;
        }
        const Platform::FileDescriptor kept(openat(folder.mDescriptor, state.mKeptFolder.c_str(),
                                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!kept)
            WarnLeftInPlace(shown, "cannot open it: " + SystemError(errno));
        // This writer moved each of them there itself, so a folder among them goes whole.
        bool whole = true;
        for (const auto& [name, isFolder] : state.mKept)
        {
            if (!kept)
                break;
            if (isFolder)
                whole = RemoveTree(kept.Get(), name, (shown / name).string()) && whole;
            else if (unlinkat(kept.Get(), name.c_str(), 0) != 0)
            {
                whole = false;
                WarnLeftInPlace(shown / name, SystemError(errno));
            }
        }
        if (kept && unlinkat(folder.mDescriptor, state.mKeptFolder.c_str(), AT_REMOVEDIR) != 0)
            WarnLeftInPlace(shown, whole ? SystemError(errno) : "it holds what could not be removed");
        state.mKeptFolder.clear();
        state.mKept.clear();
    }
}

void ZipEntryWriter::SweepLeftovers()
{
    CKeptAsideSweep::CIdentities known;
    for (const CFolderEntry* entry : mOrder)
        known.insert({entry->second.mDevice, entry->second.mInode});
    CKeptAsideSweep sweep(mRecords.GetFolder(), std::move(known));
    static const std::set<std::string> kNoLinkWays;
    for (CFolderEntry* entry : mOrder)
    {
        if (entry->second.mWritten.empty())
            continue;
        const COpenFolder folder = OpenFolder(*entry);
        if (!folder)
            continue;
        const auto ways = mLinkWays.find(entry->first);
        sweep.SweepFolder(folder.mDescriptor, ways == mLinkWays.end() ? kNoLinkWays : ways->second,
                          fs::path(mDestination) / Join(entry->first));
    }
}

void ZipEntryWriter::SetLinkWays(const CLinkWays& ways)
{
    mLinkWays.clear();
    for (const std::vector<std::string>& path : ways)
        if (!path.empty())
            mLinkWays[{path.begin(), path.end() - 1}].insert(path.back());
}

void ZipEntryWriter::CloseAgain(CFolderEntry& entry)
{
    CFolder& state = entry.second;
    if (!state.mClosedMode)
        return;
    const COpenFolder folder = OpenFolder(entry);
    if (folder)
        fchmod(folder.mDescriptor, state.mMade && state.mMode ? *state.mMode : *state.mClosedMode);
    state.mClosedMode.reset();
}

std::string ZipEntryWriter::WriteFileData(archive* reader, int file, const ZipEntryInfo& entry)
{
    std::int64_t written = 0;
    for (;;)
    {
        const void* buffer = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &buffer, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return ZipReaderError(reader);
        if (offset != written)
            return "its data has a gap at byte " + std::to_string(written);
        // The bound is checked before each block is written: an entry that inflates beyond what
        // it declares never gets more of the disk than that.
        if (size > static_cast<std::uint64_t>(entry.mSize - written))
            return "it holds more than the " + std::to_string(entry.mSize) +
                   " bytes that the archive's directory declares for it";
        if (!Platform::WriteAll(file, buffer, size))
            return "cannot write " + Join(entry.mParts) + ": " + SystemError(errno);
        written += static_cast<std::int64_t>(size);
    }
    if (written != entry.mSize)
        return "it holds " + std::to_string(written) + " of the " + std::to_string(entry.mSize) +
               " bytes that the archive's directory declares for it";
    return {};
}

std::string ZipEntryWriter::Finish()
{
    if (mOrder.empty())
        return mOpenError.empty() ? "the destination is closed" : mOpenError;
    // Deepest first, as folders are met parents first: a parent's mode cannot close the way to a
    // child that is still to be done.
    for (auto entry = mOrder.rbegin(); entry != mOrder.rend(); ++entry)
    {
        const CFolder& state = (*entry)->second;
        if (!state.mMade || !state.mMode)
            continue;
        std::string error;
        const COpenFolder folder = OpenFolder((*entry)->first, (*entry)->first.size(), false, error);
        if (!folder)
            return error;
        if (fchmod(folder.mDescriptor, *state.mMode) != 0)
            return "cannot set the mode of " + Join((*entry)->first) + ": " + SystemError(errno);
    }
    mDone = true;
    DiscardKeptAside();
    mRecords.Release();
    SweepLeftovers();
    // Deepest first, so that the way to each folder stays open until it is done.
    for (auto entry = mOrder.rbegin(); entry != mOrder.rend(); ++entry)
        CloseAgain(**entry);
    return {};
}

void ZipEntryWriter::RemoveWritten()
{
    mDone = true;
    // Newest first: a folder's children were met after it, so they are empty by the time it is
    // looked at. Only empty folders go.
    for (std::size_t index = mOrder.size(); index-- > 0;)
    {
        CFolderEntry& entry = *mOrder[index];
        CFolder& state = entry.second;
        if (!state.mWritten.empty() || !state.mKeptFolder.empty())
        {
            const COpenFolder folder = OpenFolder(entry);
            if (folder)
            {
                // Only what is still the file or link it wrote: what another writer has put there
                // since stays, and so does the copy kept aside of that name, never renamed over it.
                for (const auto& [name, identity] : state.mWritten)
                    if (IsStillAt(folder.mDescriptor, name.c_str(), identity))
                        unlinkat(folder.mDescriptor, name.c_str(), 0);
                for (auto kept = state.mKept.rbegin(); kept != state.mKept.rend(); ++kept)
                    renameatx_np(folder.mDescriptor, (state.mKeptFolder + "/" + kept->first).c_str(),
                                 folder.mDescriptor, kept->first.c_str(), RENAME_EXCL);
                if (!state.mKeptFolder.empty())
                    unlinkat(folder.mDescriptor, state.mKeptFolder.c_str(), AT_REMOVEDIR);
                for (const auto& [name, was] : state.mKeptClosed)
                {
                    const Platform::FileDescriptor back(openat(
                        folder.mDescriptor, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    struct stat now = {};
                    if (back && fstat(back.Get(), &now) == 0 && IdentityOf(now) == was.first)
                        fchmod(back.Get(), was.second);
                }
            }
        }
        CloseAgain(entry);
        if (state.mMade)
        {
            std::string error;
            const COpenFolder parent = OpenFolder(entry.first, entry.first.size() - 1, false, error);
            const char* name = entry.first.back().c_str();
            if (parent && IsStillAt(parent.mDescriptor, name, {state.mDevice, state.mInode}))
                unlinkat(parent.mDescriptor, name, AT_REMOVEDIR);
        }
    }
    // What could not be put back is left to a later sweep, as a killed writer's would be.
    mRecords.Release();
    mCurrent = nullptr;
    mCurrentDescriptor.Reset();
    // Before the destination is let go of: a writer waiting for it then finds it gone, and makes it.
    for (auto path = mMadeParents.rbegin(); path != mMadeParents.rend(); ++path)
    {
        struct stat status = {};
        if (lstat(path->first.c_str(), &status) == 0 && IdentityOf(status) == path->second)
            rmdir(path->first.c_str());
    }
    mRoot.Reset();
    mOrder.clear();
    mFolders.clear();
    mMadeParents.clear();
}

} // namespace Zandrel::UpdateManager
