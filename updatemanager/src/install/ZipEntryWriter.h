#pragma once

#include "platform/FileDescriptor.h"
#include "updatemanager/src/install/KeptAsideRecords.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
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

// Paths below a destination, each as its parts.
using CLinkWays = std::set<std::vector<std::string>>;

// Writes checked zip entries below a destination folder. Every path is walked from the
// destination one folder at a time without following a link, so nothing is ever written through
// one, whatever appeared since the entries were checked. Whatever is in an entry's place or in the
// place of a folder that it lies in, of another kind or not (a file, a link, a whole folder), is
// replaced: what it wrote can be removed again, and what it replaced is kept aside until Finish, so
// that RemoveWritten puts it back as it was, as far as it is still its own: what another writer has
// put there since stays, and no kept copy is put over it. A folder of this user's that its mode
// closes to writing is opened to its owner while the writer works in it, and gets its mode back
// once done or undone. Once it has succeeded, it removes what an interrupted writer left kept aside
// in the folders it wrote into; the records it holds while it works keep every other writer from
// taking what it keeps aside for such a leftover.
class ZipEntryWriter final
{
public:
    // Makes the destination (and its missing parents) when it does not exist. The writers of one
    // user share the records' folder.
    explicit ZipEntryWriter(const std::string& destination,
                            const std::string& recordFolder = GetKeptAsideRecordFolder());
    // Without Finish, as RemoveWritten: what was replaced is never lost.
    ~ZipEntryWriter();
    ZipEntryWriter(const ZipEntryWriter&) = delete;
    ZipEntryWriter& operator=(const ZipEntryWriter&) = delete;

    // Why the destination cannot be written to; empty when it can.
    const std::string& GetOpenError() const { return mOpenError; }

    // Holds the destination folder itself, whatever name or mount reaches it, until the writer
    // ends: no other writer that holds it runs meanwhile. While another holds it, calls onWait once
    // and waits, at most bound; a destination that the other removed is made and opened again.
    // Empty once held, otherwise why not. The system lets go of a killed writer's hold. Before the
    // first Write.
    std::string Hold(std::chrono::milliseconds bound, const std::function<void()>& onWait);

    // The paths that the links to be written lead through or to, where they resolve. A link that
    // an interrupted writer kept aside at one of them stays kept aside: put back, it would take the
    // new links wherever it leads, which no one checked.
    void SetLinkWays(const CLinkWays& ways);

    // Writes one entry, a file's data read from reader (never more than the size the entry
    // declares). Empty when written whole, otherwise why not; what was written stays until
    // RemoveWritten.
    std::string Write(archive* reader, const ZipEntryInfo& entry);

    // Gives the folders that were made their own modes (last, so that a folder that its mode
    // closes could still be filled), then discards what was kept aside, then removes what
    // interrupted writers left kept aside in the folders written into; what cannot be removed
    // stays, named in a warning. Empty when done, otherwise why not (and nothing was discarded or
    // removed).
    std::string Finish();

    // Removes every file and link written that is still the one written, puts back what they
    // replaced where its name is free (the rest stays kept aside, for a later sweep), then removes
    // every folder made that is still the one made and empty, newest first.
    void RemoveWritten();

private:
    // Which file or folder a name led to: its device and inode.
    using CIdentity = std::pair<dev_t, ino_t>;

    // What the writer knows of one folder on an entry's path, the destination included.
    struct CFolder
    {
        // Which folder it is, whatever name reaches it: no folder on an entry's path is ever
        // taken for a leftover.
        dev_t mDevice = 0;
        ino_t mInode = 0;
        // Whether this writer made it, and the mode that its last entry gives it once done.
        bool mMade = false;
        std::optional<mode_t> mMode;
        // The folder beside the replaced files, links and folders that holds them meanwhile, and
        // their names, with whether each is a folder.
        std::string mKeptFolder;
        std::vector<std::pair<std::string, bool>> mKept;
        // The names of the files and links written into it, with which file each is.
        std::map<std::string, CIdentity> mWritten;
        // The permission bits that files made in it asked for, and those that their creation took
        // away (the umask's, or those of the folder's default access list).
        mode_t mModeBitsAsked = 0;
        mode_t mModeBitsTaken = 0;
        // The mode of a folder of this user's that its mode closed to writing, which the writer
        // opened to its owner until it is done.
        std::optional<mode_t> mClosedMode;
        // The folders among mKept that were opened so to be moved: which folder each is, and its
        // mode before.
        std::map<std::string, std::pair<CIdentity, mode_t>> mKeptClosed;
    };
    using CFolders = std::map<std::vector<std::string>, CFolder>;
    using CFolderEntry = CFolders::value_type;

    // A folder opened, with what the writer knows of it; the descriptor stays the writer's.
    struct COpenFolder
    {
        CFolderEntry* mFolder = nullptr;
        int mDescriptor = -1;
        explicit operator bool() const { return mFolder != nullptr; }
    };

    // The folder of the first count parts, made when missing and make is set; empty with error set
    // when it cannot be opened.
    COpenFolder OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool make,
                           std::string& error);
    COpenFolder OpenFolder(const CFolderEntry& folder);
    std::string WriteFileData(archive* reader, int file, const ZipEntryInfo& entry);
    // Whether a file made in the folder with mode asked for (made, as it was made) has that mode.
    static bool HasModeAsMade(CFolder& folder, const struct stat& made, mode_t mode);
    // Moves what is at the first count parts (in the open folder, which holds it) into the
    // folder's kept-aside folder. Empty when done.
    std::string KeepAside(const COpenFolder& folder, const std::vector<std::string>& parts, std::size_t count,
                          bool isFolder);
    // Whether the folder is one that this writer has met on an entry's path.
    bool IsKnownFolder(dev_t device, ino_t inode) const;
    // Removes everything kept aside, with the folders that held it.
    void DiscardKeptAside();
    // Removes the kept-aside folders that interrupted writers left in the folders written into.
    void SweepLeftovers();
    // Gives a folder that was opened to its owner the mode it would have had otherwise.
    void CloseAgain(CFolderEntry& entry);

    // Makes the destination and its missing parents, and opens it.
    void OpenDestination();

    std::string mDestination;
    bool mDone = false;
    std::vector<std::pair<std::string, CIdentity>> mMadeParents;
    std::string mOpenError;
    Platform::FileDescriptor mRoot;
    // The tokens that name this writer's kept-aside folders, held while it works.
    KeptAsideRecords mRecords;
    std::string mToken;
    // Every folder met, and the order in which they were met: a folder's parents before it.
    CFolders mFolders;
    std::vector<CFolderEntry*> mOrder;
    // The folder last opened, which the next entry most likely shares.
    CFolderEntry* mCurrent = nullptr;
    Platform::FileDescriptor mCurrentDescriptor;
    // The names in each folder (by its parts) that the links written lead through or to.
    std::map<std::vector<std::string>, std::set<std::string>> mLinkWays;
};

} // namespace Zandrel::UpdateManager
