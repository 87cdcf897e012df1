/*
 * Removes leftover kept-aside folders from one open folder at a time. Candidate names are gathered
 * first, then each is opened without following links and judged by its descriptor before the
 * shared judge decides from its token. Entries whose name beside the folder is free are
 * hard-linked back there, every entry is unlinked, and the folder goes only if its name still
 * leads to the same inode.
 */
#include "updatemanager/src/install/KeptAsideSweep.h"

#include "updatemanager/src/install/FolderListing.h"
#include "updatemanager/src/install/TreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fs = boost::filesystem;

namespace Zandrel::UpdateManager
{
namespace
{
constexpr char kKeptPrefix[] = ".unzip-kept-";
// sizeof counts the closing NUL; the prefix has 12 characters, so a kept name always has 20.
constexpr std::size_t kKeptPrefixSize = sizeof kKeptPrefix - 1;
constexpr std::size_t kKeptDigits = 8;

bool IsKeptAsideName(const char* name)
{
    // The length check bounds the loop below to exactly the eight token characters:
    // ".unzip-kept-0a1b2c3d" passes, while the same token in upper case fails.
    if (std::strlen(name) != kKeptPrefixSize + kKeptDigits ||
        std::strncmp(name, kKeptPrefix, kKeptPrefixSize) != 0)
        return false;
    for (const char* digit = name + kKeptPrefixSize; *digit != '\0'; ++digit)
        if ((*digit < '0' || *digit > '9') && (*digit < 'a' || *digit > 'f'))
            return false;
    return true;
}

// The names in folder that a writer could have kept files aside in.
std::vector<std::string> ListKeptAsideNames(int folder)
{
    std::vector<std::string> names;
    VisitFolder(folder, ".",
                [&](int, const dirent& item)
                {
                    // DT_UNKNOWN is let through because a file system may not report a type; the
                    // O_DIRECTORY open in RemoveLeftover settles it.
                    if ((item.d_type == DT_DIR || item.d_type == DT_UNKNOWN) && IsKeptAsideName(item.d_name))
                        names.emplace_back(item.d_name);
                });
    return names;
}

std::string SystemError()
{
    return std::strerror(errno);
}
} // namespace

std::string GetKeptAsideName(const std::string& token)
{
    return kKeptPrefix + token;
}

CKeptAsideSweep::CKeptAsideSweep(std::string recordFolder, CIdentities known)
    : mRecordFolder(std::move(recordFolder)), mKnown(std::move(known))
{
}

void CKeptAsideSweep::SweepFolder(int folder, const std::set<std::string>& heldLinks, const fs::path& shown)
{
    // Names are gathered before anything is removed, so the listing never runs while the same
    // folder changes.
    for (const std::string& name : ListKeptAsideNames(folder))
    {
        // Made before RemoveLeftover, which dereferences it, and only once a candidate is met.
        if (!mJudge)
            mJudge.emplace(mRecordFolder);
        RemoveLeftover(folder, name, heldLinks, shown);
    }
}

void CKeptAsideSweep::RemoveLeftover(int at, const std::string& name, const std::set<std::string>& heldLinks,
                                     const fs::path& shown)
{
    const Platform::FileDescriptor kept(
        openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    // Every check reads the opened descriptor, so what is judged is what gets emptied; mode 0700
    // passes, 0750 fails on its group bits.
    if (!kept || fstat(kept.Get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0 || mKnown.count({status.st_dev, status.st_ino}))
        return;
    std::vector<std::pair<std::string, bool>> names;
    bool onlyKept = true;
    const bool listed = VisitFolder(kept.Get(), ".",
                                    [&](int listing, const dirent& item)
                                    {
                                        const unsigned char type = GetListedType(listing, item);
                                        // One entry of any other type, such as a subfolder, leaves
                                        // the whole folder untouched.
                                        onlyKept = onlyKept && (type == DT_REG || type == DT_LNK);
                                        names.emplace_back(item.d_name, type == DT_LNK);
                                    });
    // The token is the eight digits after the prefix; the judge is asked only after the contents
    // passed.
    if (!listed || !onlyKept || !mJudge->IsLeftBehind(name.substr(kKeptPrefixSize)))
        return;
    for (const auto& [inside, isLink] : names)
    {
        struct stat there = {};
        const bool taken = fstatat(at, inside.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        // errno is saved at once, before linkat or unlinkat can change it.
        const int cause = taken ? 0 : errno;
        // A held link whose name is free stays inside, so the folder is not empty and its removal
        // below fails with a warning.
        if (!taken && isLink && heldLinks.count(inside))
            continue;
        // A second name first, so that nothing that appeared there meanwhile is replaced.
        if ((taken || (cause == ENOENT && linkat(kept.Get(), inside.c_str(), at, inside.c_str(), 0) == 0)) &&
            unlinkat(kept.Get(), inside.c_str(), 0) != 0)
            WarnLeftInPlace(shown / name / inside, SystemError());
    }
    // The name may have been given to another folder since it was opened.
    struct stat now = {};
    if (fstatat(at, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == status.st_dev &&
        now.st_ino == status.st_ino && unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0)
        WarnLeftInPlace(shown / name, SystemError());
}

} // namespace Zandrel::UpdateManager
