#include "updatemanager/src/install/ZipEntryWriter.h"

#include "platform/WriteAll.h"
#include "updatemanager/src/install/FolderListing.h"
#include "updatemanager/src/install/ZipArchiveView.h"

#include <archive.h>
#include <boost/filesystem/operations.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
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

// A kept-aside folder's name: the prefix, then eight lower-case hexadecimal digits.
constexpr char kKeptPrefix[] = ".unzip-kept-";
constexpr std::size_t kKeptPrefixSize = sizeof kKeptPrefix - 1;
constexpr std::size_t kKeptDigits = 8;

bool IsKeptAsideName(const char* name)
{
    if (std::strlen(name) != kKeptPrefixSize + kKeptDigits ||
        std::strncmp(name, kKeptPrefix, kKeptPrefixSize) != 0)
        return false;
    for (const char* digit = name + kKeptPrefixSize; *digit != '\0'; ++digit)
        if ((*digit < '0' || *digit > '9') && (*digit < 'a' || *digit > 'f'))
            return false;
    return true;
}

bool IsSameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

using CIdentities = std::set<std::pair<dev_t, ino_t>>;

// Removes the folder name (in at) when it is exactly what a writer makes to keep files aside: a
// folder of this user that only its owner may enter, holding only files and links, and none of
// the folders known. It is judged as opened, and only what was opened is emptied.
void RemoveLeftover(int at, const std::string& name, const CIdentities& known)
{
    const Platform::FileDescriptor kept(
        openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (!kept || fstat(kept.Get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0 || known.count({status.st_dev, status.st_ino}))
        return;
    std::vector<std::string> names;
    bool onlyKept = true;
    const bool listed = VisitFolder(kept.Get(), ".",
                                    [&](int listing, const dirent& item)
                                    {
                                        const unsigned char type = GetListedType(listing, item);
                                        onlyKept = onlyKept && (type == DT_REG || type == DT_LNK);
                                        names.emplace_back(item.d_name);
                                    });
    if (!listed || !onlyKept)
        return;
    for (const std::string& inside : names)
        unlinkat(kept.Get(), inside.c_str(), 0);
    // The name may have been given to another folder since it was opened.
    struct stat now = {};
    if (fstatat(at, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && IsSameFile(now, status))
        unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

// The names in folder that a writer could have kept files aside in.
std::vector<std::string> ListKeptAsideNames(int folder)
{
    std::vector<std::string> names;
    VisitFolder(folder, ".",
                [&](int, const dirent& item)
                {
                    if ((item.d_type == DT_DIR || item.d_type == DT_UNKNOWN) && IsKeptAsideName(item.d_name))
                        names.emplace_back(item.d_name);
                });
    return names;
}

// Every writer holds its destination shared while it works: what is kept aside in folder can only
// be a live writer's when folder or one of the folders above it is so held. Takes each of them
// exclusively, up to the root, into held (which keeps a writer from starting there meanwhile);
// false when one is held (by a writer at work, after a few tries, as another sweep holds them only
// for a moment) or cannot be locked at all.
bool LockTheWayUp(int folder, std::vector<Platform::FileDescriptor>& held)
{
    constexpr int kTries = 20;
    constexpr int kMostFolders = 4096;
    for (int attempt = 0; attempt < kTries; ++attempt)
    {
        held.clear();
        Platform::FileDescriptor current(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int depth = 0; current && depth < kMostFolders; ++depth)
        {
            if (flock(current.Get(), LOCK_EX | LOCK_NB) != 0)
            {
                if (errno != EWOULDBLOCK)
                    return false;
                break;
            }
            Platform::FileDescriptor parent(openat(current.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat here = {};
            struct stat above = {};
            if (!parent || fstat(current.Get(), &here) != 0 || fstat(parent.Get(), &above) != 0)
                return false;
            held.push_back(std::move(current));
            if (IsSameFile(here, above))
                return true;
            current = std::move(parent);
        }
        if (!current)
            return false;
        held.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
} // namespace

ZipEntryWriter::ZipEntryWriter(const std::string& destination)
{
    boost::system::error_code error;
    std::vector<fs::path> missing;
    for (fs::path path(destination); !path.empty() && !fs::exists(fs::symlink_status(path, error));
         path = path.parent_path())
        missing.push_back(path);
    for (auto path = missing.rbegin(); path != missing.rend(); ++path)
    {
        if (!fs::create_directory(*path, error) && error)
        {
            mOpenError = "cannot make the destination " + path->string() + ": " + error.message();
            return;
        }
        mMadeParents.push_back(path->string());
    }
    mRoot.Reset(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status = {};
    if (!mRoot || fstat(mRoot.Get(), &status) != 0)
    {
        mOpenError = "cannot open the destination " + destination + ": " + SystemError(errno);
        return;
    }
    // A sweep holds the destination exclusively only for a moment. On a file system without
    // locks nobody can lock it, and so no sweep removes anything there either.
    constexpr int kTries = 200;
    for (int attempt = 0; flock(mRoot.Get(), LOCK_SH | LOCK_NB) != 0; ++attempt)
    {
        if (errno != EWOULDBLOCK)
            break;
        if (attempt + 1 == kTries)
        {
            mOpenError = "the destination " + destination + " is held by another extraction";
            mRoot.Reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CFolderEntry& root = *mFolders.try_emplace({}).first;
    root.second.mDevice = status.st_dev;
    root.second.mInode = status.st_ino;
    mOrder.push_back(&root);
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
    CFolderEntry* folder = nullptr;
    for (std::size_t index = 0; index < count; ++index)
    {
        const std::string& part = parts[index];
        walked.push_back(part);
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(at, part.c_str(), kFlags);
        bool made = false;
        if (next < 0 && errno == ENOENT && make)
        {
            made = mkdirat(at, part.c_str(), 0775) == 0;
            if (!made && errno != EEXIST)
            {
                error = "cannot make the folder " + Join(walked) + ": " + SystemError(errno);
                return {};
            }
            next = openat(at, part.c_str(), kFlags);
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
        }
        if (added)
            mOrder.push_back(folder);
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
        std::optional<mode_t>& mode = folder.mFolder->second.mMode;
        if (entry.mOwnMode && !mode)
            mode = entry.mMode;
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
        if (S_ISDIR(status.st_mode))
            return "a folder is in its place: " + Join(entry.mParts);
        if (S_ISLNK(status.st_mode) && entry.mKind != ZipEntryInfo::Kind::Link)
            return "it would be written through the symbolic link " + Join(entry.mParts);
        // What is there is replaced, never written into: a program that runs from it, or another
        // name of the same file, keeps the old content. What was there before is kept aside, as
        // it is, until the archive is done with; what this writer made goes.
        if (state.mWritten.count(leaf))
        {
            if (unlinkat(at, leaf.c_str(), 0) != 0)
                return "cannot replace " + Join(entry.mParts) + ": " + SystemError(errno);
        }
        else
        {
            error = KeepAside(folder, entry.mParts);
            if (!error.empty())
                return error;
        }
    }
    if (entry.mKind == ZipEntryInfo::Kind::Link)
    {
        if (symlinkat(entry.mLinkTarget.c_str(), at, leaf.c_str()) != 0)
            return "cannot make the link " + Join(entry.mParts) + ": " + SystemError(errno);
        state.mWritten.insert(leaf);
        return {};
    }
    Platform::FileDescriptor file(
        openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mMode));
    if (!file)
        return "cannot create " + Join(entry.mParts) + ": " + SystemError(errno);
    state.mWritten.insert(leaf);
    error = WriteFileData(reader, file.Get(), entry);
    if (!error.empty())
        return error;
    if (entry.mOwnMode && !HasModeAsMade(state, file.Get(), entry.mMode) &&
        fchmod(file.Get(), entry.mMode) != 0)
        return "cannot set the mode of " + Join(entry.mParts) + ": " + SystemError(errno);
    if (close(file.Release()) != 0)
        return "cannot write " + Join(entry.mParts) + ": " + SystemError(errno);
    return {};
}

bool ZipEntryWriter::HasModeAsMade(CFolder& folder, int file, mode_t mode)
{
    // What creation takes from the mode asked for is the same for every file of one folder in one
    // extraction, and is learnt from the first files made with those bits: most files need
    // neither a look at their mode nor a change of it.
    if ((mode & ~folder.mModeBitsAsked) == 0)
        return (mode & folder.mModeBitsTaken) == 0;
    struct stat status = {};
    if (fstat(file, &status) != 0)
        return false;
    folder.mModeBitsAsked |= mode;
    folder.mModeBitsTaken |= mode & ~status.st_mode;
    return (status.st_mode & 07777) == mode;
}

std::string ZipEntryWriter::KeepAside(const COpenFolder& folder, const std::vector<std::string>& parts)
{
    CFolder& state = folder.mFolder->second;
    // Into a folder beside the file, not under a longer name: the file's name may already be as
    // long as names may be, and the rename stays in one folder, so on one file system. One such
    // folder serves every file replaced in this folder, under its own name, which no two share;
    // its name is one that nothing else has.
    if (state.mKeptFolder.empty())
    {
        std::random_device device;
        for (int attempt = 0; attempt < 100 && state.mKeptFolder.empty(); ++attempt)
        {
            char name[kKeptPrefixSize + kKeptDigits + 1];
            std::snprintf(name, sizeof name, "%s%08x", kKeptPrefix, static_cast<unsigned>(device()));
            if (mkdirat(folder.mDescriptor, name, 0700) == 0)
                state.mKeptFolder = name;
            else if (errno != EEXIST)
                return "cannot keep " + Join(parts) + " aside: " + SystemError(errno);
        }
        if (state.mKeptFolder.empty())
            return "cannot keep " + Join(parts) + " aside: no free name beside it";
    }
    const std::string kept = state.mKeptFolder + "/" + parts.back();
    if (renameat(folder.mDescriptor, parts.back().c_str(), folder.mDescriptor, kept.c_str()) != 0)
        return "cannot replace " + Join(parts) + ": " + SystemError(errno);
    state.mKept.push_back(parts.back());
    return {};
}

void ZipEntryWriter::DiscardKeptAside()
{
    for (CFolderEntry* entry : mOrder)
    {
        CFolder& state = entry->second;
        if (state.mKeptFolder.empty())
            continue;
        const COpenFolder folder = OpenFolder(*entry);
        if (!folder)
            continue;
        const Platform::FileDescriptor kept(openat(folder.mDescriptor, state.mKeptFolder.c_str(),
                                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (kept)
            for (const std::string& name : state.mKept)
                unlinkat(kept.Get(), name.c_str(), 0);
        unlinkat(folder.mDescriptor, state.mKeptFolder.c_str(), AT_REMOVEDIR);
        state.mKeptFolder.clear();
        state.mKept.clear();
    }
}

void ZipEntryWriter::SweepLeftovers()
{
    CIdentities known;
    for (const CFolderEntry* entry : mOrder)
        known.insert({entry->second.mDevice, entry->second.mInode});
    for (CFolderEntry* entry : mOrder)
    {
        if (entry->second.mWritten.empty())
            continue;
        const COpenFolder folder = OpenFolder(*entry);
        if (!folder || ListKeptAsideNames(folder.mDescriptor).empty())
            continue;
        std::vector<Platform::FileDescriptor> held;
        if (!LockTheWayUp(folder.mDescriptor, held))
            continue;
        // Listed again now that no writer can be at work there.
        for (const std::string& name : ListKeptAsideNames(folder.mDescriptor))
            RemoveLeftover(folder.mDescriptor, name, known);
    }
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
    // Nothing of this writer's is kept aside any more: its own sweep may now see whether another
    // writer holds the destination.
    flock(mRoot.Get(), LOCK_UN);
    SweepLeftovers();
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
                for (const std::string& name : state.mWritten)
                    unlinkat(folder.mDescriptor, name.c_str(), 0);
                for (auto name = state.mKept.rbegin(); name != state.mKept.rend(); ++name)
                    renameat(folder.mDescriptor, (state.mKeptFolder + "/" + *name).c_str(),
                             folder.mDescriptor, name->c_str());
                if (!state.mKeptFolder.empty())
                    unlinkat(folder.mDescriptor, state.mKeptFolder.c_str(), AT_REMOVEDIR);
            }
        }
        if (state.mMade)
        {
            std::string error;
            const COpenFolder parent = OpenFolder(entry.first, entry.first.size() - 1, false, error);
            if (parent)
                unlinkat(parent.mDescriptor, entry.first.back().c_str(), AT_REMOVEDIR);
        }
    }
    mCurrent = nullptr;
    mCurrentDescriptor.Reset();
    mRoot.Reset();
    for (auto path = mMadeParents.rbegin(); path != mMadeParents.rend(); ++path)
    {
        boost::system::error_code error;
        fs::remove(*path, error);
    }
    mOrder.clear();
    mFolders.clear();
    mMadeParents.clear();
}

} // namespace Zandrel::UpdateManager
