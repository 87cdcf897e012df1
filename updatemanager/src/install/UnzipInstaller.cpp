#include "updatemanager/src/install/UnzipInstaller.h"

#include "basictools/Log.h"
#include "basictools/Utf8ThreadLocale.h"
#include "platform/FileDescriptor.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/ZipArchiveView.h"
#include "updatemanager/src/install/ZipEntryWriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"install"};
// The modes the zip reader gives entries made without Unix modes (on Windows, say): such an entry
// has no mode of its own and is made with the default modes, which the umask narrows.
constexpr mode_t kStandInFileMode = 0664;
constexpr mode_t kStandInFolderMode = 0775;
// Read, write and execute for owner, group and others, but never writable by others.
constexpr mode_t kKeptModeBits = 0775;

// The name's parts, split at "/" and at "\" (archives made on Windows use either).
std::vector<std::string> NameParts(const std::string& name)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char character : name)
    {
        if (character == '/' || character == '\\')
        {
            parts.push_back(part);
            part.clear();
        }
        else
            part += character;
    }
    parts.push_back(part);
    return parts;
}

// The path below the destination: the name's parts without "" and "." ones.
std::vector<std::string> PathParts(const std::string& name)
{
    std::vector<std::string> path;
    for (std::string& part : NameParts(name))
        if (!part.empty() && part != ".")
            path.push_back(std::move(part));
    return path;
}

std::string Join(const std::vector<std::string>& parts)
{
    std::string path;
    for (const std::string& part : parts)
        path += (path.empty() ? "" : "/") + part;
    return path;
}

bool IsLinkOnDisk(const fs::path& path)
{
    boost::system::error_code error;
    return fs::symlink_status(path, error).type() == fs::symlink_file;
}

// The entry as the directory describes it; empty when it can be described, otherwise why not.
std::string DescribeEntry(archive_entry* entry, ZipEntryInfo& info)
{
    const char* name = archive_entry_pathname(entry);
    if (!name)
        return "unreadable name";
    info.mName = name;
    info.mParts = PathParts(info.mName);
    if (archive_entry_hardlink(entry))
        return "hard link entry";
    const mode_t permissions = archive_entry_perm(entry) & 07777;
    switch (archive_entry_filetype(entry))
    {
    case AE_IFDIR:
        info.mKind = ZipEntryInfo::Kind::Folder;
        info.mOwnMode = permissions != kStandInFolderMode;
        break;
    case AE_IFLNK:
        info.mKind = ZipEntryInfo::Kind::Link;
        info.mLinkTarget = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
        break;
    default:
        info.mKind = ZipEntryInfo::Kind::File;
        info.mOwnMode = permissions != kStandInFileMode;
        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
            return "no size declared";
        info.mSize = archive_entry_size(entry);
        break;
    }
    info.mMode = permissions & kKeptModeBits;
    return {};
}

// What the archive's directory lists.
struct DirectoryListing
{
    // Why the directory could not be read; empty when it could.
    std::string mError;
    // Every entry listed, in the directory's order, up to one that cannot be described: that one
    // stops the listing with its name and mRefusal set.
    std::vector<ZipEntryInfo> mEntries;
    std::string mRefusedName;
    std::string mRefusal;
};

DirectoryListing ListEntries(ZipArchiveView& archive)
{
    DirectoryListing listing;
    const ZipArchiveView::Reader reader = archive.OpenReader(true, listing.mError);
    if (!reader)
        return listing;
    for (;;)
    {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            return listing;
        if (status != ARCHIVE_OK)
        {
            listing.mError = ZipReaderError(reader.get());
            return listing;
        }
        ZipEntryInfo info;
        listing.mRefusal = DescribeEntry(entry, info);
        if (!listing.mRefusal.empty())
        {
            listing.mRefusedName = info.mName;
            return listing;
        }
        listing.mEntries.push_back(std::move(info));
    }
}

// Links followed in resolving one target before the archive is refused: more than the file
// systems follow (which stop with a loop error) and more than any bundle needs.
constexpr int kMostLinksFollowed = 40;

// Everything that the checks of one entry need to know of the others and of the destination.
struct CheckContext
{
    fs::path mDestination;
    // The archive and its confirm file, as paths below the destination (parts joined by "/"), and
    // every folder that holds one of them there.
    std::set<std::string> mProtectedPaths;
    std::set<std::string> mProtectedFolders;
    // Paths (parts joined by "/") that the archive gives a kind: every entry's, and every folder
    // that an entry lies in. Whatever is there now is replaced by what the archive holds.
    std::set<std::string> mEntryPaths;
    // The targets of the link entries.
    std::map<std::string, std::string> mLinkTargets;

    // A link that the archive does not replace: it was not checked, and may lead anywhere.
    bool IsForeignLink(const std::vector<std::string>& parts) const
    {
        return !mEntryPaths.count(Join(parts)) && IsLinkOnDisk(mDestination / Join(parts));
    }

    // Protects path (absolute) when it lies below the destination.
    void Protect(const fs::path& path)
    {
        const fs::path relative = path.lexically_relative(mDestination);
        if (relative.empty() || *relative.begin() == ".." || relative == ".")
            return;
        std::string way;
        for (const fs::path& part : relative)
        {
            if (!way.empty())
                mProtectedFolders.insert(way);
            way += (way.empty() ? "" : "/") + part.string();
        }
        mProtectedPaths.insert(way);
    }
};

// Resolves target from the folder resolved (parts below the destination) as the file system will
// once every link of the archive is made, in whatever order: each link entry on the way is
// followed to its own target, and ".." steps back from where a link led, not from where its name
// lies. Every path that the way passes, where it ends included, goes into ways. Empty when the
// way stays inside the destination, otherwise why not; a refusal names the link entry where its
// chain starts, once, whatever the depth (depth counts the links being followed).
std::string Resolve(const std::string& target, std::vector<std::string>& resolved,
                    const CheckContext& context, int& followed, CLinkWays& ways, int depth = 0)
{
    if (target.empty())
        return "a link without a target";
    if (target.front() == '/')
        return "a link to the absolute path " + target;
    std::string part;
    for (std::size_t at = 0; at <= target.size(); ++at)
    {
        if (at < target.size() && target[at] != '/')
        {
            part += target[at];
            continue;
        }
        if (part == "..")
        {
            if (resolved.empty())
                return "a link to " + target + ", which leaves the destination";
            resolved.pop_back();
        }
        else if (!part.empty() && part != ".")
        {
            resolved.push_back(part);
            ways.insert(resolved);
            const auto link = context.mLinkTargets.find(Join(resolved));
            if (link != context.mLinkTargets.end())
            {
                if (++followed > kMostLinksFollowed)
                    return "more than " + std::to_string(kMostLinksFollowed) + " links on the way";
                resolved.pop_back();
                std::string refusal = Resolve(link->second, resolved, context, followed, ways, depth + 1);
                if (!refusal.empty())
                    return depth == 0 ? refusal + " (through " + link->first + ")" : refusal;
            }
            else if (context.IsForeignLink(resolved))
                return "a link to " + target + ", which leads through the symbolic link " +
                       (context.mDestination / Join(resolved)).string();
        }
        part.clear();
    }
    return {};
}

// Why the link entry may not be made; empty when its target, resolved from the link's own folder
// through every link on the way, stays inside the destination.
std::string CheckLinkTarget(const ZipEntryInfo& entry, const CheckContext& context, CLinkWays& ways)
{
    std::vector<std::string> resolved(entry.mParts.begin(), entry.mParts.end() - 1);
    int followed = 0;
    std::string refusal = Resolve(entry.mLinkTarget, resolved, context, followed, ways);
    return refusal.empty() ? refusal : "it leads out of the destination: " + refusal;
}

// Why an entry may not be extracted into the destination; empty when it may. The paths that a
// link entry's target passes go into ways.
std::string CheckEntry(const ZipEntryInfo& entry, const CheckContext& context, CLinkWays& ways)
{
    const std::string& name = entry.mName;
    if (name.empty())
        return "empty name";
    if (name.front() == '/' || name.front() == '\\')
        return "absolute name";
    if (name.front() == '~')
        return "name starting with \"~\"";
    for (const std::string& part : NameParts(name))
        if (part == "..")
            return "name with a \"..\" part";
    if (entry.mParts.empty() && entry.mKind != ZipEntryInfo::Kind::Folder)
        return "name standing for the destination folder itself";
    // No folder on the way may be a link that the archive makes: nothing is written through one.
    // What is on the way in the destination now, a link included, is replaced, never followed.
    std::string way;
    for (std::size_t index = 0; index < entry.mParts.size(); ++index)
    {
        way += (way.empty() ? "" : "/") + entry.mParts[index];
        if (context.mProtectedPaths.count(way))
            return "name landing on the archive or its confirm file";
        // A link entry's place may only be taken by another link entry.
        const bool last = index + 1 == entry.mParts.size();
        if ((!last || entry.mKind != ZipEntryInfo::Kind::Link) && context.mLinkTargets.count(way))
            return "name leading through the symbolic link entry " + way;
    }
    // A file or a link in the place of the folder that holds the archive would take it away.
    if (entry.mKind != ZipEntryInfo::Kind::Folder && context.mProtectedFolders.count(way))
        return "name replacing the folder of the archive or its confirm file";
    if (entry.mKind == ZipEntryInfo::Kind::Link)
        return CheckLinkTarget(entry, context, ways);
    return {};
}

// The space the file entries declare, which the destination's file system must have free.
std::uint64_t DeclaredSize(const std::vector<ZipEntryInfo>& entries)
{
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const ZipEntryInfo& entry : entries)
    {
        const auto size = static_cast<std::uint64_t>(entry.mSize);
        total = size > kMost - total ? kMost : total + size;
    }
    return total;
}

std::uint64_t FreeSpace(const fs::path& destination)
{
    fs::path existing = destination;
    boost::system::error_code error;
    while (!existing.empty() && !fs::exists(existing, error))
        existing = existing.parent_path();
    const fs::space_info space = fs::space(existing, error);
    return error ? 0 : space.available;
}

// Lists the archive's entries and checks them, and the archive as a whole, before anything is
// written; the entries' paths and links go into the context, and every path that a link entry's
// target passes into linkWays. False, with the line that says why, when the archive is refused. An
// archive that is only an end record passes with no entries.
bool ListCheckedEntries(ZipArchiveView& view, CheckContext& context, const std::string& archivePath,
                        std::vector<ZipEntryInfo>& entries, CLinkWays& linkWays)
{
    DirectoryListing listing;
    if (!view.FindEnd())
        listing.mError = "no end-of-directory record";
    else if (view.IsOnlyTheEndRecord())
        return true;
    else if (view.ListsNoEntries())
        listing.mError = "bytes before a directory that lists no entries";
    else
        listing = ListEntries(view);
    if (!listing.mRefusal.empty())
    {
        kLog.Log(LogLevel::Error, "Unzip refused for entry ", listing.mRefusedName, ": ", listing.mRefusal);
        return false;
    }
    entries = std::move(listing.mEntries);
    // Without the directory at its end the archive was cut short, and nothing of it is extracted;
    // bytes after the directory are no part of the archive. A directory without entries is whole as
    // long as no entry's own header stands before it.
    std::string reason = listing.mError;
    if (reason.empty())
    {
        std::vector<std::string> names;
        for (const ZipEntryInfo& entry : entries)
            names.push_back(entry.mName);
        reason = view.MatchEntries(std::move(names));
    }
    if (!reason.empty())
    {
        kLog.Log(LogLevel::Error, "Unzip refused for archive ", archivePath, ": ",
                 "its directory is missing or does not match its entries (", reason, ")");
        return false;
    }
    for (const ZipEntryInfo& entry : entries)
    {
        std::string way;
        for (const std::string& part : entry.mParts)
        {
            way += (way.empty() ? "" : "/") + part;
            context.mEntryPaths.insert(way);
        }
        if (entry.mKind == ZipEntryInfo::Kind::Link)
            context.mLinkTargets[Join(entry.mParts)] = entry.mLinkTarget;
    }
    for (const ZipEntryInfo& entry : entries)
    {
        reason = CheckEntry(entry, context, linkWays);
        if (!reason.empty())
        {
            kLog.Log(LogLevel::Error, "Unzip refused for entry ", entry.mName, ": ", reason);
            return false;
        }
    }
    const std::uint64_t declared = DeclaredSize(entries);
    const std::uint64_t available = FreeSpace(context.mDestination);
    if (declared > available)
    {
        kLog.Log(LogLevel::Error, "Unzip refused for archive ", archivePath, ": its entries declare ",
                 declared, " bytes, and the destination's file system has ", available, " bytes free");
        return false;
    }
    return true;
}

// Writes the checked entries, reading the archive once more; the entries read must be the ones
// checked. What was written goes again when anything fails, as the writer goes without Finish.
bool WriteEntries(ZipArchiveView& archive, const std::vector<ZipEntryInfo>& entries, ZipEntryWriter& writer,
                  const std::string& archivePath)
{
    std::string error;
    const ZipArchiveView::Reader reader = archive.OpenReader(true, error);
    if (!reader)
    {
        kLog.Log(LogLevel::Error, "Unzip error in archive ", archivePath, ": ", error);
        return false;
    }
    auto fail = [](const std::string& name, const std::string& why)
    {
        kLog.Log(LogLevel::Error, "Unzip error for entry ", name, ": ", why);
        return false;
    };
    for (const ZipEntryInfo& checked : entries)
    {
        archive_entry* entry = nullptr;
        if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK)
            return fail(checked.mName, ZipReaderError(reader.get()));
        ZipEntryInfo read;
        if (!DescribeEntry(entry, read).empty() || !(read == checked))
            return fail(checked.mName, "the archive changed while it was extracted");
        error = writer.Write(reader.get(), checked);
        if (!error.empty())
            return fail(checked.mName, error);
    }
    archive_entry* entry = nullptr;
    if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_EOF)
    {
        kLog.Log(LogLevel::Error, "Unzip error in archive ", archivePath, ": ",
                 "the archive changed while it was extracted");
        return false;
    }
    error = writer.Finish();
    if (!error.empty())
    {
        kLog.Log(LogLevel::Error, "Unzip error in archive ", archivePath, ": ", error);
        return false;
    }
    return true;
}
} // namespace

bool UnzipInstaller(const Installer& installer, const std::string& archivePath,
                    std::chrono::milliseconds longestWait)
{
    const fs::path archivePathObject(archivePath);
    const fs::path destination =
        installer.mTargetFolder.empty() ? archivePathObject.parent_path() : fs::path(installer.mTargetFolder);
    const Platform::FileDescriptor archive(open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive)
    {
        kLog.Log(LogLevel::Error, "Cannot open archive ", archivePath);
        return false;
    }
    try
    {
        const CUtf8ThreadLocale names;
        CheckContext context;
        context.mDestination = fs::weakly_canonical(fs::absolute(destination));
        const fs::path absoluteArchive = fs::weakly_canonical(fs::absolute(archivePathObject));
        context.Protect(absoluteArchive);
        context.Protect(Installer::GetConfirmFilePath(absoluteArchive.string()));

        // The entries are judged against what is installed: no other extraction of the destination
        // may write meanwhile, nor until this one has ended.
        ZipEntryWriter writer(context.mDestination.string());
        std::string error = writer.GetOpenError();
        if (error.empty())
            error = writer.Hold(longestWait,
                                [&context]
                                {
                                    kLog.Log(LogLevel::Info, "Unzip waits for the destination ",
                                             context.mDestination, ": another extraction holds it");
                                });
        if (!error.empty())
        {
            kLog.Log(LogLevel::Error, "Unzip error in archive ", archivePath, ": ", error);
            return false;
        }
        // One reader both checks and writes: every entry is judged, as the directory describes it,
        // before anything is written, and one bad entry refuses the archive.
        ZipArchiveView view(archive.Get());
        std::vector<ZipEntryInfo> entries;
        CLinkWays linkWays;
        if (!ListCheckedEntries(view, context, archivePath, entries, linkWays))
            return false;
        if (view.IsOnlyTheEndRecord())
            return true;
        writer.SetLinkWays(linkWays);
        return WriteEntries(view, entries, writer, archivePath);
    }
    catch (const std::exception& error)
    {
        kLog.Log(LogLevel::Error, "Unzip error in archive ", archivePath, ": ", error.what());
    }
    return false;
}

} // namespace Zandrel::UpdateManager
