#pragma once

#include "platform/FileDescriptor.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct archive;

namespace Zandrel::UpdateManager
{
// One entry of a zip archive as the archive's directory describes it.
struct ZipEntryInfo
{
    enum class Kind
    {
        File,
        Folder,
        Link
    };

    // The name as the archive gives it, and its path below the destination ("" and "." parts left
    // out; "/" and "\" both separate parts).
    std::string mName;
    std::vector<std::string> mParts;
    Kind mKind = Kind::File;
    // Permission bits, never set-id, sticky or writable by others. With mOwnMode they are set as
    // they are; otherwise they are only the mode asked for at creation, which the umask narrows.
    mode_t mMode = 0;
    bool mOwnMode = false;
    // The uncompressed size that the directory declares for a file.
    std::int64_t mSize = 0;
    std::string mLinkTarget;

    bool operator==(const ZipEntryInfo& other) const
    {
        return mName == other.mName && mParts == other.mParts && mKind == other.mKind &&
               mMode == other.mMode && mOwnMode == other.mOwnMode && mSize == other.mSize &&
               mLinkTarget == other.mLinkTarget;
    }
};

// Writes checked zip entries below a destination folder. Every path is walked from the
// destination one folder at a time without following a link, so nothing is ever written through
// one, whatever appeared since the entries were checked. What it wrote can be removed again, and
// what it replaced is kept aside until Finish, so that RemoveWritten puts it back as it was.
// Before it writes into a folder, it removes what an interrupted writer left kept aside there.
class ZipEntryWriter final
{
public:
    // Makes the destination (and its missing parents) when it does not exist.
    explicit ZipEntryWriter(const std::string& destination);
    // Without Finish, as RemoveWritten: what was replaced is never lost.
    ~ZipEntryWriter();
    ZipEntryWriter(const ZipEntryWriter&) = delete;
    ZipEntryWriter& operator=(const ZipEntryWriter&) = delete;

    // Why the destination cannot be written to; empty when it can.
    const std::string& GetOpenError() const { return mOpenError; }

    // Writes one entry, a file's data read from reader (never more than the size the entry
    // declares). Empty when written whole, otherwise why not; what was written stays until
    // RemoveWritten.
    std::string Write(archive* reader, const ZipEntryInfo& entry);

    // Gives the folders that were made their own modes (last, so that a folder that its mode
    // closes could still be filled), then discards what was kept aside. Empty when done, otherwise
    // why not.
    std::string Finish();

    // Removes every file and link written, puts back what they replaced, then removes every folder
    // made that is empty, newest first.
    void RemoveWritten();

private:
    // What the writer knows of one folder that it writes files or links into.
    struct CFolderState
    {
        // Whether an interrupted writer's leftovers were looked for in it.
        bool mSwept = false;
        // The folder beside the replaced files that holds them meanwhile, and their names.
        std::string mKeptFolder;
        std::vector<std::string> mKept;
        // The names of the files and links written into it.
        std::set<std::string> mWritten;
        // The permission bits that files made in it asked for, and those that their creation took
        // away (the umask's, or those of the folder's default access list).
        mode_t mModeBitsAsked = 0;
        mode_t mModeBitsTaken = 0;
    };
    using CFolders = std::map<std::vector<std::string>, CFolderState>;

    // The folder of the first count parts, made when missing and make is set; -1 with error set
    // when it cannot be opened. The descriptor stays owned by the writer.
    int OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool make, std::string& error);
    // The folder that holds what is at parts, with what the writer knows of it.
    CFolders::value_type& FolderOf(const std::vector<std::string>& parts);
    std::string WriteFileData(archive* reader, int file, const ZipEntryInfo& entry);
    // Whether file, just made in the folder with mode asked for, has that mode as it is.
    static bool HasModeAsMade(CFolderState& folder, int file, mode_t mode);
    void NoteWritten(CFolders::value_type& folder, const std::string& name);
    // Removes the kept-aside folders that an interrupted writer left in folder (at parts).
    void SweepLeftovers(int folder, const std::vector<std::string>& parts);
    // Moves what is at parts (in folder) into the folder's kept-aside folder. Empty when done.
    std::string KeepAside(int folder, CFolders::value_type& beside, const std::vector<std::string>& parts);
    // Puts everything kept aside back in its place.
    void RestoreKeptAside();
    // Removes everything kept aside, with the folders that held it.
    void DiscardKeptAside();

    bool mDone = false;
    std::vector<std::string> mMadeParents;
    std::string mOpenError;
    Platform::FileDescriptor mRoot;
    // Whether no other writer is at work in the destination, so that what is kept aside in it
    // was left by one that was interrupted.
    bool mAlone = false;
    std::vector<std::string> mCachedFolder;
    Platform::FileDescriptor mCachedFolderFd;
    CFolders mFolders;
    CFolders::value_type* mLastFolder = nullptr;
    // Each file and link written (its folder and name), and each folder that holds something
    // kept aside, in the order they were made.
    std::vector<std::pair<CFolders::value_type*, std::string>> mWritten;
    std::vector<CFolders::value_type*> mKeptFolders;
    std::vector<std::vector<std::string>> mMadeFolders;
    std::set<std::vector<std::string>> mMadeFolderSet;
    std::vector<std::pair<std::vector<std::string>, mode_t>> mFolderModes;
};

} // namespace Zandrel::UpdateManager
