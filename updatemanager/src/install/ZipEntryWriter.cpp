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
#include <cstdio>
#include <cstring>
#include <random>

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

// Removes the folder name (in at) when it is exactly what a writer makes to keep files aside: a
// folder of this user that only its owner may enter, holding only files and links. Anything else
// is left alone.
void RemoveLeftover(int at, const char* name)
{
    struct stat status = {};
    if (fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0)
        return;
    Platform::FileDescriptor kept(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!kept)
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
    unlinkat(at, name, AT_REMOVEDIR);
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
    if (!mRoot)
    {
        mOpenError = "cannot open the destination " + destination + ": " + SystemError(errno);
        return;
    }
    // Held until the writer closes the destination, and let go by the system when its process
    // dies: another writer's kept-aside copies are only taken for leftovers when it is gone.
    mAlone = flock(mRoot.Get(), LOCK_EX | LOCK_NB) == 0;
}

ZipEntryWriter::~ZipEntryWriter()
{
    if (!mDone)
        RemoveWritten();
}

int ZipEntryWriter::OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool make,
                               std::string& error)
{
    if (count == 0)
        return mRoot.Get();
    if (mCachedFolderFd && mCachedFolder.size() == count &&
        std::equal(parts.begin(), parts.begin() + count, mCachedFolder.begin()))
        return mCachedFolderFd.Get();
    Platform::FileDescriptor current;
    int at = mRoot.Get();
    std::vector<std::string> walked;
    for (std::size_t index = 0; index < count; ++index)
    {
        const std::string& part = parts[index];
        walked.push_back(part);
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(at, part.c_str(), kFlags);
        if (next < 0 && errno == ENOENT && make)
        {
            if (mkdirat(at, part.c_str(), 0775) == 0)
            {
                mMadeFolders.push_back(walked);
                mMadeFolderSet.insert(walked);
            }
            else if (errno != EEXIST)
            {
                error = "cannot make the folder " + Join(walked) + ": " + SystemError(errno);
                return -1;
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
            return -1;
        }
        current.Reset(next);
        at = next;
    }
    mCachedFolder = walked;
    mCachedFolderFd = std::move(current);
    return mCachedFolderFd.Get();
}

std::string ZipEntryWriter::Write(archive* reader, const ZipEntryInfo& entry)
{
    std::string error;
    const std::size_t depth = entry.mParts.size();
    if (entry.mKind == ZipEntryInfo::Kind::Folder)
    {
        // The destination itself, like every folder that was there before, keeps its mode.
        if (depth > 0 && OpenFolder(entry.mParts, depth, true, error) < 0)
            return error;
        if (depth > 0 && entry.mOwnMode)
            mFolderModes.emplace_back(entry.mParts, entry.mMode);
        return {};
    }
    if (depth == 0)
        return "it names the destination folder itself";
    const int folder = OpenFolder(entry.mParts, depth - 1, true, error);
    if (folder < 0)
        return error;
    CFolders::value_type& parent = FolderOf(entry.mParts);
    CFolderState& state = parent.second;
    if (!state.mSwept)
    {
        SweepLeftovers(folder, parent.first);
        state.mSwept = true;
    }
    const std::string& leaf = entry.mParts.back();
    struct stat status = {};
    if (fstatat(folder, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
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
            if (unlinkat(folder, leaf.c_str(), 0) != 0)
                return "cannot replace " + Join(entry.mParts) + ": " + SystemError(errno);
        }
        else
        {
            error = KeepAside(folder, parent, entry.mParts);
            if (!error.empty())
                return error;
        }
    }
    if (entry.mKind == ZipEntryInfo::Kind::Link)
    {
        if (symlinkat(entry.mLinkTarget.c_str(), folder, leaf.c_str()) != 0)
            return "cannot make the link " + Join(entry.mParts) + ": " + SystemError(errno);
        NoteWritten(parent, leaf);
        return {};
    }
    Platform::FileDescriptor file(
        openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mMode));
    if (!file)
        return "cannot create " + Join(entry.mParts) + ": " + SystemError(errno);
    NoteWritten(parent, leaf);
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

ZipEntryWriter::CFolders::value_type& ZipEntryWriter::FolderOf(const std::vector<std::string>& parts)
{
    // Entries come folder by folder: the last folder is looked up without a copy of its path.
    if (!mLastFolder || mLastFolder->first.size() + 1 != parts.size() ||
        !std::equal(mLastFolder->first.begin(), mLastFolder->first.end(), parts.begin()))
        mLastFolder = &*mFolders.try_emplace(std::vector<std::string>(parts.begin(), parts.end() - 1)).first;
    return *mLastFolder;
}

bool ZipEntryWriter::HasModeAsMade(CFolderState& folder, int file, mode_t mode)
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

void ZipEntryWriter::NoteWritten(CFolders::value_type& folder, const std::string& name)
{
    if (folder.second.mWritten.insert(name).second)
        mWritten.emplace_back(&folder, name);
}

void ZipEntryWriter::SweepLeftovers(int folder, const std::vector<std::string>& parts)
{
    if (!mAlone)
        return;
    std::vector<std::string> candidates;
    VisitFolder(folder, ".",
                [&](int, const dirent& item)
                {
                    if ((item.d_type == DT_DIR || item.d_type == DT_UNKNOWN) && IsKeptAsideName(item.d_name))
                        candidates.emplace_back(item.d_name);
                });
    for (const std::string& name : candidates)
    {
        std::vector<std::string> path = parts;
        path.push_back(name);
        // A folder that this writer made for an entry is the archive's own.
        if (!mMadeFolderSet.count(path))
            RemoveLeftover(folder, name.c_str());
    }
}

std::string ZipEntryWriter::KeepAside(int folder, CFolders::value_type& beside,
                                      const std::vector<std::string>& parts)
{
    CFolderState& state = beside.second;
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
            if (mkdirat(folder, name, 0700) == 0)
                state.mKeptFolder = name;
            else if (errno != EEXIST)
                return "cannot keep " + Join(parts) + " aside: " + SystemError(errno);
        }
        if (state.mKeptFolder.empty())
            return "cannot keep " + Join(parts) + " aside: no free name beside it";
        mKeptFolders.push_back(&beside);
    }
    const std::string kept = state.mKeptFolder + "/" + parts.back();
    if (renameat(folder, parts.back().c_str(), folder, kept.c_str()) != 0)
        return "cannot replace " + Join(parts) + ": " + SystemError(errno);
    state.mKept.push_back(parts.back());
    return {};
}

void ZipEntryWriter::RestoreKeptAside()
{
    // Newest first, though no path is kept aside twice.
    for (auto kept = mKeptFolders.rbegin(); kept != mKeptFolders.rend(); ++kept)
    {
        const CFolderState& state = (*kept)->second;
        std::string error;
        const int folder = OpenFolder((*kept)->first, (*kept)->first.size(), false, error);
        if (folder < 0)
            continue;
        for (auto name = state.mKept.rbegin(); name != state.mKept.rend(); ++name)
            renameat(folder, (state.mKeptFolder + "/" + *name).c_str(), folder, name->c_str());
        unlinkat(folder, state.mKeptFolder.c_str(), AT_REMOVEDIR);
    }
    mKeptFolders.clear();
}

void ZipEntryWriter::DiscardKeptAside()
{
    for (const CFolders::value_type* beside : mKeptFolders)
    {
        const CFolderState& state = beside->second;
        std::string error;
        const int folder = OpenFolder(beside->first, beside->first.size(), false, error);
        if (folder < 0)
            continue;
        const Platform::FileDescriptor kept(
            openat(folder, state.mKeptFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (kept)
            for (const std::string& name : state.mKept)
                unlinkat(kept.Get(), name.c_str(), 0);
        unlinkat(folder, state.mKeptFolder.c_str(), AT_REMOVEDIR);
    }
    mKeptFolders.clear();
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
    // Deepest first, as the folders were listed parents first: a parent's mode cannot close the
    // way to a child that is still to be done.
    for (auto folderMode = mFolderModes.rbegin(); folderMode != mFolderModes.rend(); ++folderMode)
    {
        const std::vector<std::string>& parts = folderMode->first;
        if (!mMadeFolderSet.count(parts))
            continue;
        std::string error;
        const int folder = OpenFolder(parts, parts.size(), false, error);
        if (folder < 0)
            return error;
        if (fchmod(folder, folderMode->second) != 0)
            return "cannot set the mode of " + Join(parts) + ": " + SystemError(errno);
    }
    DiscardKeptAside();
    mDone = true;
    return {};
}

void ZipEntryWriter::RemoveWritten()
{
    mDone = true;
    if (mRoot)
    {
        for (auto written = mWritten.rbegin(); written != mWritten.rend(); ++written)
        {
            std::string error;
            const std::vector<std::string>& parts = written->first->first;
            const int folder = OpenFolder(parts, parts.size(), false, error);
            if (folder >= 0)
                unlinkat(folder, written->second.c_str(), 0);
        }
        RestoreKeptAside();
        // Newest first: a folder's children were made after it. Only empty folders go.
        for (auto path = mMadeFolders.rbegin(); path != mMadeFolders.rend(); ++path)
        {
            std::string error;
            const int folder = OpenFolder(*path, path->size() - 1, false, error);
            if (folder >= 0)
                unlinkat(folder, path->back().c_str(), AT_REMOVEDIR);
        }
    }
    mCachedFolderFd.Reset();
    mCachedFolder.clear();
    mRoot.Reset();
    for (auto path = mMadeParents.rbegin(); path != mMadeParents.rend(); ++path)
    {
        boost::system::error_code error;
        fs::remove(*path, error);
    }
    mWritten.clear();
    mKeptFolders.clear();
    mLastFolder = nullptr;
    mFolders.clear();
    mMadeFolders.clear();
    mMadeFolderSet.clear();
    mFolderModes.clear();
    mMadeParents.clear();
}

} // namespace Zandrel::UpdateManager
