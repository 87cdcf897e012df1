// Random updates over random installed copies, made from fixed seeds. Whatever the outcome, nothing
// outside the destination changes; a failed update leaves the destination as it was; a successful
// one leaves what the archive holds, and of what killed writers kept aside only what may stay; no
// link that the update makes leads outside; and the next run of the same archive answers the same.
// A case that breaks one of these is printed with its seed, whole and shrunk to a smaller one.
#include "install/ZipTestSupport.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "support/OtherUserTestSupport.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

// The cases are those of the seeds kFirstSeed, kFirstSeed + 1, ... (std::mt19937, whose output the
// standard fixes, drawn from without a distribution, whose output it does not).
constexpr unsigned kFirstSeed = 1;
constexpr unsigned kSeedCount = 300;

// Few names, so that the archive's paths meet the installed copy's.
const std::vector<std::string> kNames{"a", "b", "c"};
constexpr char kKeptPrefix[] = ".unzip-kept-";
// Stands, at the start of a link's target, for the outside folder's absolute path.
constexpr char kOutside[] = "OUT";

enum class Kind
{
    File,
    Folder,
    Link
};

// What is at one path without following a link: its kind, its permission bits (none for a link),
// and its bytes or its link's target.
struct Node
{
    Kind mKind = Kind::File;
    mode_t mMode = 0;
    std::string mData;

    bool operator==(const Node& other) const
    {
        return mKind == other.mKind && mMode == other.mMode && mData == other.mData;
    }
    bool operator!=(const Node& other) const { return !(*this == other); }
};

std::string ToOctal(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0%o", value);
    return text;
}

std::string Describe(const Node& node)
{
    switch (node.mKind)
    {
    case Kind::File:
        return "file " + ToOctal(node.mMode) + " \"" + node.mData + "\"";
    case Kind::Folder:
        return "folder " + ToOctal(node.mMode);
    case Kind::Link:
        break;
    }
    return "link to " + node.mData;
}

using CTree = std::map<std::string, Node>;

// A folder as it is: whether it is there, its mode, and everything below it by relative path.
struct Snapshot
{
    bool mExists = false;
    mode_t mMode = 0;
    CTree mTree;

    bool operator==(const Snapshot& other) const
    {
        return mExists == other.mExists && mMode == other.mMode && mTree == other.mTree;
    }
};

void AddBelow(const fs::path& folder, const std::string& prefix, CTree& tree)
{
    std::error_code error;
    for (const fs::directory_entry& item : fs::directory_iterator(folder, error))
    {
        const std::string name = prefix + item.path().filename().string();
        struct stat status = {};
        if (lstat(item.path().c_str(), &status) != 0)
            continue;
        Node node;
        node.mMode = status.st_mode & 07777;
        if (S_ISLNK(status.st_mode))
        {
            node.mKind = Kind::Link;
            node.mMode = 0;
            node.mData = fs::read_symlink(item.path()).string();
        }
        else if (S_ISDIR(status.st_mode))
        {
            node.mKind = Kind::Folder;
            AddBelow(item.path(), name + "/", tree);
        }
        else
            node.mData = ReadText(item.path());
        tree[name] = node;
    }
}

Snapshot TakeSnapshot(const fs::path& folder)
{
    Snapshot snapshot;
    struct stat status = {};
    if (lstat(folder.c_str(), &status) != 0)
        return snapshot;
    snapshot.mExists = true;
    snapshot.mMode = status.st_mode & 07777;
    AddBelow(folder, "", snapshot.mTree);
    return snapshot;
}

// The differences of two snapshots, a line each.
std::string DescribeChanges(const Snapshot& before, const Snapshot& after)
{
    std::ostringstream text;
    if (before.mExists != after.mExists || before.mMode != after.mMode)
        text << "  the folder itself: " << (before.mExists ? ToOctal(before.mMode) : "missing") << " became "
             << (after.mExists ? ToOctal(after.mMode) : "missing") << "\n";
    std::set<std::string> paths;
    for (const auto& [path, node] : before.mTree)
        paths.insert(path);
    for (const auto& [path, node] : after.mTree)
        paths.insert(path);
    for (const std::string& path : paths)
    {
        const auto was = before.mTree.find(path);
        const auto is = after.mTree.find(path);
        if (was != before.mTree.end() && is != after.mTree.end() && was->second == is->second)
            continue;
        text << "  " << path << ": " << (was == before.mTree.end() ? "nothing" : Describe(was->second))
             << " became " << (is == after.mTree.end() ? "nothing" : Describe(is->second)) << "\n";
    }
    return text.str();
}

// One thing installed before the update, made in this order (a folder before what it holds).
struct InstalledItem
{
    std::string mPath;
    Kind mKind = Kind::File;
    std::string mData;
    mode_t mMode = 0;
};

enum class Fault
{
    None,
    WrongChecksum,
    LongerDeclaredSize,
    ShorterDeclaredSize
};

struct ArchiveEntry
{
    // As the archive gives it: a folder's ends in "/".
    std::string mName;
    Kind mKind = Kind::File;
    std::string mData;
    std::optional<std::uint32_t> mUnixMode;
    bool mDeflate = false;
    Fault mFault = Fault::None;
};

struct RandomCase
{
    unsigned mSeed = 0;
    bool mDestinationMissing = false;
    mode_t mDestinationMode = 0755;
    // Whether the update is given the destination through a link to it, as a product's folder may be.
    bool mThroughLink = false;
    // Whether the first file installed has a second name outside, which no update may change.
    bool mSecondNameOutside = false;
    std::vector<InstalledItem> mInstalled;
    std::vector<ArchiveEntry> mEntries;
};

std::string Describe(const RandomCase& row)
{
    std::ostringstream text;
    text << "seed " << row.mSeed << ", destination "
         << (row.mDestinationMissing ? "missing" : ToOctal(row.mDestinationMode))
         << (row.mThroughLink ? ", given through a link to it" : "")
         << (row.mSecondNameOutside ? ", its first file named outside too" : "") << "\ninstalled:\n";
    for (const InstalledItem& item : row.mInstalled)
        text << "  " << item.mPath << ": " << Describe(Node{item.mKind, item.mMode, item.mData}) << "\n";
    text << "archive:\n";
    int number = 0;
    for (const ArchiveEntry& entry : row.mEntries)
    {
        text << "  " << ++number << ". " << entry.mName << ": "
             << (entry.mKind == Kind::File     ? "file"
                 : entry.mKind == Kind::Folder ? "folder"
                                               : "link")
             << " " << (entry.mUnixMode ? ToOctal(*entry.mUnixMode) : "(no Unix mode)");
        if (entry.mKind != Kind::Folder)
            text << (entry.mKind == Kind::Link ? " to " : " \"") << entry.mData
                 << (entry.mKind == Kind::Link ? "" : "\"");
        if (entry.mDeflate)
            text << ", deflated";
        const char* const faults[] = {"", ", wrong checksum", ", declares more than it holds",
                                      ", declares less than it holds"};
        text << faults[static_cast<int>(entry.mFault)] << "\n";
    }
    return text.str();
}

std::uint32_t Pick(std::mt19937& random, std::uint32_t count)
{
    return random() % count;
}

bool Happens(std::mt19937& random, unsigned percent)
{
    return Pick(random, 100) < percent;
}

template <typename T>
T PickOf(std::mt19937& random, const std::vector<T>& values)
{
    return values[Pick(random, static_cast<std::uint32_t>(values.size()))];
}

std::string Repeat(const std::string& text, std::size_t count)
{
    std::string repeated;
    for (std::size_t index = 0; index < count; ++index)
        repeated += text;
    return repeated;
}

// A link's target, for a link in a folder depth parts below the destination: inside, through what
// may be links, out of the destination, or to nothing.
std::string PickLinkTarget(std::mt19937& random, std::size_t depth)
{
    const std::string top = Repeat("../", depth);
    switch (Pick(random, 12))
    {
    case 0:
        return std::string(kOutside) + "/o1";
    case 1:
        return top + "../outside/o1";
    case 2:
        return top + "../outside";
    case 3:
        return "missing";
    case 4:
        return top + PickOf(random, kNames) + "/" + PickOf(random, kNames);
    case 5:
        return depth > 0 ? ".." : ".";
    case 6:
        return top + PickOf(random, kNames) + "/../" + PickOf(random, kNames);
    default:
        return (Happens(random, 50) ? top : "") + PickOf(random, kNames);
    }
}

// A folder that a killed writer left kept aside, or now and then one that only looks like it.
void AddLeftover(std::mt19937& random, const std::string& prefix, std::size_t depth,
                 std::vector<InstalledItem>& items)
{
    char token[9];
    std::snprintf(token, sizeof token, "%08x", static_cast<unsigned>(random()));
    const std::string kept = prefix + kKeptPrefix + token;
    const std::uint32_t form = Pick(random, 10);
    items.push_back({kept, Kind::Folder, "", form == 0 ? mode_t{0755} : mode_t{0700}});
    std::set<std::string> names;
    for (std::uint32_t count = 1 + Pick(random, 3); count > 0; --count)
    {
        const std::string name = PickOf(random, kNames);
        if (!names.insert(name).second)
            continue;
        if (Happens(random, 50))
            items.push_back({kept + "/" + name, Kind::File, "kept " + name,
                             PickOf(random, std::vector<mode_t>{0600, 0644})});
        else
            items.push_back({kept + "/" + name, Kind::Link, PickLinkTarget(random, depth), 0});
    }
    if (form == 1)
    {
        items.push_back({kept + "/inner", Kind::Folder, "", 0700});
        items.push_back({kept + "/inner/x", Kind::File, "kept inner x", 0600});
    }
}

void FillFolder(std::mt19937& random, const std::string& folder, std::size_t depth,
                std::vector<InstalledItem>& items)
{
    const std::string prefix = folder.empty() ? "" : folder + "/";
    for (const std::string& name : kNames)
    {
        const std::string path = prefix + name;
        const std::uint32_t roll = Pick(random, 100);
        if (roll < 30)
            continue;
        if (roll < 55)
            items.push_back({path, Kind::File, "v1 " + path,
                             PickOf(random, std::vector<mode_t>{0644, 0600, 0755, 0444})});
        else if (roll < 80 && depth < 2)
        {
            items.push_back({path, Kind::Folder, "",
                             PickOf(random, std::vector<mode_t>{0755, 0755, 0755, 0555, 0500, 0700})});
            FillFolder(random, path, depth + 1, items);
        }
        else
            items.push_back({path, Kind::Link, PickLinkTarget(random, depth), 0});
    }
    // Now and then two killed writers' in one folder.
    for (const unsigned percent : {30, 10})
        if (Happens(random, percent))
            AddLeftover(random, prefix, depth, items);
}

std::vector<std::string> SplitAt(const std::string& text, const std::string& separators)
{
    std::vector<std::string> parts(1);
    for (const char character : text)
        if (separators.find(character) != std::string::npos)
            parts.emplace_back();
        else
            parts.back() += character;
    return parts;
}

std::string Join(const std::vector<std::string>& parts, const std::string& separator = "/")
{
    std::string path;
    for (std::size_t index = 0; index < parts.size(); ++index)
        path += (index == 0 ? "" : separator) + parts[index];
    return path;
}

// The parts of a path below the destination, as an entry's name gives them.
std::vector<std::string> SplitPath(const std::string& name)
{
    std::vector<std::string> parts;
    for (const std::string& part : SplitAt(name, "/\\"))
        if (!part.empty() && part != ".")
            parts.push_back(part);
    return parts;
}

std::string GetParent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string JoinBelow(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

// An entry's path: mostly one that the installed copy has, or a folder of it, now and then
// spelled as archivers may spell it.
std::string PickEntryName(std::mt19937& random, const RandomCase& row, Kind kind)
{
    std::vector<std::string> parts;
    if (!row.mInstalled.empty() && Happens(random, 40))
    {
        parts = SplitPath(PickOf(random, row.mInstalled).mPath);
        if (Happens(random, 30))
            parts.push_back(PickOf(random, kNames));
    }
    else
        for (std::uint32_t count = 1 + Pick(random, 3); count > 0; --count)
            parts.push_back(PickOf(random, kNames));
    std::string name;
    const std::uint32_t spelling = Pick(random, 20);
    if (spelling == 0)
        name = "./" + Join(parts);
    else if (spelling == 1 && kind == Kind::File)
        name = Join(parts, "\\");
    else if (spelling == 2)
        name = Join(parts, "//");
    else
        name = Join(parts);
    return kind == Kind::Folder ? name + "/" : name;
}

RandomCase MakeCase(unsigned seed)
{
    std::mt19937 random(seed);
    RandomCase row;
    row.mSeed = seed;
    row.mDestinationMissing = Happens(random, 5);
    row.mDestinationMode =
        PickOf(random, std::vector<mode_t>{0755, 0755, 0755, 0755, 0755, 0755, 0555, 0500});
    if (!row.mDestinationMissing)
    {
        row.mThroughLink = Happens(random, 10);
        FillFolder(random, "", 0, row.mInstalled);
    }
    for (std::uint32_t count = 1 + Pick(random, 6); count > 0; --count)
    {
        ArchiveEntry entry;
        const std::uint32_t roll = Pick(random, 10);
        entry.mKind = roll < 5 ? Kind::File : roll < 7 ? Kind::Folder : Kind::Link;
        entry.mName = PickEntryName(random, row, entry.mKind);
        // Now and then a name given twice, as the same kind of thing.
        if (!row.mEntries.empty() && Happens(random, 20))
        {
            const ArchiveEntry& earlier = PickOf(random, row.mEntries);
            entry.mKind = earlier.mKind;
            entry.mName = earlier.mName;
        }
        const std::size_t depth = SplitPath(entry.mName).size() - 1;
        switch (entry.mKind)
        {
        case Kind::File:
            entry.mData = Happens(random, 10) ? "" : "v2 " + std::to_string(Pick(random, 1000));
            entry.mUnixMode = PickOf(random, std::vector<std::optional<std::uint32_t>>{
                                                 0100644u, 0100644u, 0100600u, 0100755u, 0100664u,
                                                 std::nullopt, 0104755u, 0100777u, 0100444u});
            entry.mDeflate = Happens(random, 50);
            break;
        case Kind::Folder:
            entry.mUnixMode =
                PickOf(random, std::vector<std::optional<std::uint32_t>>{040755u, 040755u, 040700u, 040775u,
                                                                         std::nullopt, 040555u, 040750u});
            break;
        case Kind::Link:
            entry.mUnixMode = 0120777u;
            // Now and then through another entry of the archive.
            if (!row.mEntries.empty() && Happens(random, 25))
                entry.mData = Repeat("../", depth) + Join(SplitPath(PickOf(random, row.mEntries).mName));
            else
                entry.mData = PickLinkTarget(random, depth);
            break;
        }
        row.mEntries.push_back(entry);
    }
    // Now and then a link in a folder that holds what a killed writer kept aside, leading through or
    // to the name of something kept there.
    std::vector<const InstalledItem*> kept;
    for (const InstalledItem& item : row.mInstalled)
        if (GetParent(item.mPath).find(kKeptPrefix) != std::string::npos)
            kept.push_back(&item);
    if (!kept.empty() && Happens(random, 60))
    {
        const InstalledItem& item = *PickOf(random, kept);
        const std::string folder = GetParent(GetParent(item.mPath));
        const std::string name = item.mPath.substr(item.mPath.rfind('/') + 1);
        ArchiveEntry link;
        link.mName = JoinBelow(folder, PickOf(random, kNames));
        link.mKind = Kind::Link;
        link.mUnixMode = 0120777u;
        link.mData = PickOf(random, std::vector<std::string>{name, name + "/o1", name + "/../a"});
        row.mEntries.insert(
            row.mEntries.begin() + Pick(random, static_cast<std::uint32_t>(row.mEntries.size() + 1)), link);
    }
    if (Happens(random, 20))
    {
        ArchiveEntry bad;
        bad.mName = PickEntryName(random, row, Kind::File);
        bad.mData = "bad entry";
        bad.mUnixMode = 0100644u;
        bad.mDeflate = Happens(random, 50);
        bad.mFault = static_cast<Fault>(1 + Pick(random, 3));
        row.mEntries.push_back(bad);
    }
    row.mSecondNameOutside = Happens(random, 30);
    return row;
}

std::string ExpandOutside(const std::string& target, const fs::path& outside)
{
    return target.rfind(kOutside, 0) == 0 ? outside.string() + target.substr(sizeof kOutside - 1) : target;
}

void Install(const RandomCase& row, const fs::path& destination, const fs::path& outside)
{
    if (row.mDestinationMissing)
        return;
    fs::create_directory(destination);
    for (const InstalledItem& item : row.mInstalled)
    {
        const fs::path path = destination / item.mPath;
        if (item.mKind == Kind::File)
            WriteFile(path, item.mData, item.mMode);
        else if (item.mKind == Kind::Folder)
            fs::create_directory(path);
        else
            fs::create_symlink(ExpandOutside(item.mData, outside), path);
    }
    // Deepest first, so that a folder that its mode closes could still be filled.
    for (auto item = row.mInstalled.rbegin(); item != row.mInstalled.rend(); ++item)
        if (item->mKind == Kind::Folder)
            chmod((destination / item->mPath).c_str(), item->mMode);
    chmod(destination.c_str(), row.mDestinationMode);
}

std::vector<RawZipEntry> MakeRawEntries(const RandomCase& row, const fs::path& outside)
{
    std::vector<RawZipEntry> entries;
    for (const ArchiveEntry& entry : row.mEntries)
    {
        RawZipEntry raw(entry.mName,
                        entry.mKind == Kind::Link ? ExpandOutside(entry.mData, outside) : entry.mData,
                        entry.mUnixMode);
        raw.mDeflate = entry.mDeflate;
        if (entry.mFault == Fault::WrongChecksum)
            raw.mCrc = 0x12345678u;
        else if (entry.mFault == Fault::LongerDeclaredSize)
            raw.mDeclaredSize = raw.mContent.size() + 7;
        else if (entry.mFault == Fault::ShorterDeclaredSize)
            raw.mDeclaredSize = raw.mContent.size() - 2;
        entries.push_back(raw);
    }
    return entries;
}

mode_t GetUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// What the archive holds once every entry is written, path by path, as a successful update must
// leave it: a path given twice is what its last entry gives, a folder's mode included.
struct ArchiveModel
{
    struct Expected
    {
        Kind mKind = Kind::Folder;
        std::string mData;
        std::optional<mode_t> mMode;
    };
    std::map<std::string, Expected> mPaths;
    // Why no update with this archive may succeed; empty when one may.
    std::string mCannotSucceed;
    // Every link entry's path and target, those that a later entry of the name replaces included:
    // the check judges each of them.
    std::vector<std::pair<std::string, std::string>> mLinkEntries;
};

ArchiveModel ModelArchive(const RandomCase& row, const fs::path& outside)
{
    ArchiveModel model;
    for (const ArchiveEntry& entry : row.mEntries)
    {
        const std::vector<std::string> parts = SplitPath(entry.mName);
        const std::size_t folders = entry.mKind == Kind::Folder ? parts.size() : parts.size() - 1;
        std::string way;
        for (std::size_t index = 0; index < parts.size(); ++index)
        {
            way = JoinBelow(way, parts[index]);
            const Kind kind = index < folders ? Kind::Folder : entry.mKind;
            const auto [there, added] = model.mPaths.try_emplace(way);
            if (added)
                there->second.mKind = kind;
            else if (there->second.mKind != kind)
                model.mCannotSucceed = "it gives " + way + " two kinds";
        }
        const mode_t permissions = entry.mUnixMode ? *entry.mUnixMode & 07777 : 0;
        if (entry.mKind == Kind::Folder)
        {
            if (!parts.empty())
                model.mPaths[way].mMode = entry.mUnixMode && permissions != 0775
                                              ? std::optional<mode_t>(permissions & 0775)
                                              : std::nullopt;
            continue;
        }
        ArchiveModel::Expected& leaf = model.mPaths[way];
        if (entry.mKind == Kind::Link)
        {
            leaf.mData = ExpandOutside(entry.mData, outside);
            model.mLinkEntries.emplace_back(way, leaf.mData);
            continue;
        }
        leaf.mData = entry.mData;
        leaf.mMode = entry.mUnixMode && permissions != 0664 ? permissions & 0775 : 0664 & ~GetUmask();
        if (entry.mFault != Fault::None)
            model.mCannotSucceed = "its entry " + entry.mName + " is bad";
    }
    return model;
}

bool IsKeptAsideName(const std::string& name)
{
    const std::string prefix = kKeptPrefix;
    if (name.size() != prefix.size() + 8 || name.rfind(prefix, 0) != 0)
        return false;
    return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// Whether what is at path is what a killed writer leaves kept aside, and no folder of the archive:
// a folder of that name, closed to group and others, holding only files and links.
bool IsLeftover(const std::string& path, const CTree& tree, const ArchiveModel& model)
{
    const Node& node = tree.at(path);
    if (!IsKeptAsideName(path.substr(path.rfind('/') + 1)) || node.mKind != Kind::Folder ||
        (node.mMode & 077) != 0 || model.mPaths.count(path))
        return false;
    const std::string inside = path + "/";
    for (auto item = tree.lower_bound(inside); item != tree.end() && item->first.rfind(inside, 0) == 0;
         ++item)
        if (item->second.mKind == Kind::Folder)
            return false;
    return true;
}

// Follows target from resolved (parts below the destination, moved along as the file system
// resolves it) through the links that are there; every path passed, where it ends included, goes
// into ways. False when the way leaves the destination (the top, as the system names it).
bool Follow(const fs::path& top, const std::string& target, std::vector<std::string>& resolved, int& followed,
            std::set<std::string>& ways)
{
    std::string rest = target;
    if (!target.empty() && target.front() == '/')
    {
        const std::string inside = top.string() + "/";
        if (target != top.string() && target.rfind(inside, 0) != 0)
            return false;
        resolved.clear();
        rest = target.substr(std::min(inside.size(), target.size()));
    }
    for (const std::string& part : SplitAt(rest, "/"))
    {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            if (resolved.empty())
                return false;
            resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
        const std::string path = Join(resolved);
        ways.insert(path);
        struct stat status = {};
        if (lstat((top / path).c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            continue;
        // Past this many the system gives up, and the link leads nowhere.
        if (++followed > 40)
            return true;
        resolved.pop_back();
        if (!Follow(top, fs::read_symlink(top / path).string(), resolved, followed, ways))
            return false;
    }
    return true;
}

// Checks what a successful update left (after) against the archive and what was there before;
// a line per fault goes into faults.
void CheckSuccess(const ArchiveModel& model, const Snapshot& before, const Snapshot& after,
                  const fs::path& destination, std::vector<std::string>& faults)
{
    const CTree& was = before.mTree;
    const CTree& is = after.mTree;
    const auto& archive = model.mPaths;
    auto describeNow = [&is](const std::string& path)
    {
        const auto there = is.find(path);
        return there == is.end() ? std::string("nothing") : Describe(there->second);
    };
    // Whether the folder installed at path stays the same folder: it and every folder above it
    // were real folders.
    auto stays = [&was](const std::string& path)
    {
        for (std::string way = path; !way.empty(); way = GetParent(way))
        {
            const auto there = was.find(way);
            if (there == was.end() || there->second.mKind != Kind::Folder)
                return false;
        }
        return true;
    };
    // Whether path lies below what the archive makes a file or a link.
    auto replaced = [&archive](const std::string& path)
    {
        for (std::string way = GetParent(path); !way.empty(); way = GetParent(way))
        {
            const auto there = archive.find(way);
            if (there != archive.end() && there->second.mKind != Kind::Folder)
                return true;
        }
        return false;
    };
    if (before.mExists && (!after.mExists || after.mMode != before.mMode))
        faults.push_back("the destination's mode " + ToOctal(before.mMode) + " became " +
                         ToOctal(after.mMode));
    for (const auto& [path, expected] : archive)
    {
        Node wanted{expected.mKind, 0, expected.mData};
        if (expected.mKind == Kind::Folder)
            wanted.mMode = stays(path) ? was.at(path).mMode : expected.mMode.value_or(0775 & ~GetUmask());
        else if (expected.mKind == Kind::File)
            wanted.mMode = *expected.mMode;
        const auto there = is.find(path);
        if (there == is.end() || there->second != wanted)
            faults.push_back(path + " is " + describeNow(path) + ", not the archive's " + Describe(wanted));
    }
    // What killed writers left kept aside in the folders that files or links were written into.
    std::set<std::string> writtenInto;
    for (const auto& [path, expected] : archive)
        if (expected.mKind != Kind::Folder)
            writtenInto.insert(GetParent(path));
    std::vector<std::string> leftovers;
    // What may go back under each name: one folder may hold several writers' leftovers.
    std::map<std::string, std::vector<Node>> mayGoBack;
    for (const auto& [path, node] : was)
    {
        const std::string folder = GetParent(path);
        if (!writtenInto.count(folder) || !(folder.empty() || stays(folder)) || !IsLeftover(path, was, model))
            continue;
        leftovers.push_back(path);
        const std::string inside = path + "/";
        for (auto item = was.lower_bound(inside); item != was.end() && item->first.rfind(inside, 0) == 0;
             ++item)
            mayGoBack[JoinBelow(folder, item->first.substr(inside.size()))].push_back(item->second);
    }
    std::set<std::string> swept;
    std::set<std::string> putBack;
    std::vector<std::string> held;
    for (const std::string& path : leftovers)
    {
        const std::string folder = GetParent(path);
        swept.insert(path);
        bool staysKept = false;
        const std::string inside = path + "/";
        for (auto item = was.lower_bound(inside); item != was.end() && item->first.rfind(inside, 0) == 0;
             ++item)
        {
            swept.insert(item->first);
            const std::string home = JoinBelow(folder, item->first.substr(inside.size()));
            const bool stillKept = is.count(item->first) && is.at(item->first) == item->second;
            if (archive.count(home) || was.count(home))
            {
                if (is.count(item->first))
                    faults.push_back("the kept copy " + item->first + " stays, though " + home + " is taken");
            }
            else if (is.count(home))
            {
                // Its own copy, or another writer's of that name that went back first.
                putBack.insert(home);
                const std::vector<Node>& copies = mayGoBack[home];
                if (std::find(copies.begin(), copies.end(), is.at(home)) == copies.end() ||
                    is.count(item->first))
                    faults.push_back(home + " is " + describeNow(home) + " and " + item->first + " is " +
                                     describeNow(item->first) + ": the kept copy " + Describe(item->second) +
                                     " was not put back as it was");
            }
            else if (stillKept && item->second.mKind == Kind::Link)
            {
                held.push_back(home);
                staysKept = true;
            }
            else
                faults.push_back("the kept copy " + item->first + " (" + Describe(item->second) +
                                 ") is lost: " + home + " is free, and " + item->first + " is " +
                                 describeNow(item->first));
        }
        if (staysKept != (is.count(path) > 0) || (staysKept && is.at(path) != was.at(path)))
            faults.push_back(
                "the kept-aside folder " + path + " is " + describeNow(path) +
                (staysKept ? ", though links stay kept aside in it" : ", though nothing stays in it"));
    }
    for (const auto& [path, node] : was)
    {
        if (archive.count(path) || swept.count(path))
            continue;
        if (replaced(path))
        {
            if (is.count(path))
                faults.push_back(path + " stays below what the archive replaces: " + describeNow(path));
        }
        else if (!is.count(path) || is.at(path) != node)
            faults.push_back(path + " was " + Describe(node) + " and is " + describeNow(path) +
                             ", though the archive gives it no kind");
    }
    for (const auto& [path, node] : is)
        if (!archive.count(path) && !was.count(path) && !putBack.count(path))
            faults.push_back(path + " (" + Describe(node) +
                             ") is neither the archive's nor was it there before");
    // The links made, as the file system resolves them now, and the ways of every link entry.
    const fs::path top = fs::weakly_canonical(destination);
    std::set<std::string> ways;
    for (const auto& [path, target] : model.mLinkEntries)
    {
        std::vector<std::string> resolved = SplitPath(GetParent(path));
        int followed = 0;
        if (!Follow(top, target, resolved, followed, ways) && archive.at(path).mData == target)
            faults.push_back("the link " + path + " leads out of the destination");
    }
    for (const std::string& home : held)
        if (!ways.count(home))
            faults.push_back("the kept link for " + home +
                             " stays kept aside, though no link made leads through it");
    for (const std::string& home : putBack)
        if (is.at(home).mKind == Kind::Link && ways.count(home))
            faults.push_back("the kept link " + home +
                             " went back, though a link made leads through or to it");
}

// Opens every folder below folder (itself included, links not followed) to its owner, so that
// what the case made can be removed.
void OpenToOwner(const fs::path& folder)
{
    struct stat status = {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    chmod(folder.c_str(), (status.st_mode & 07777) | 0700);
    std::error_code error;
    for (const fs::directory_entry& item : fs::directory_iterator(folder, error))
        OpenToOwner(item.path());
}

std::string GetUnzipLines(const LogLineRecorder& log)
{
    std::string lines;
    for (const std::string& line : log.GetLines())
        if (line.find("Unzip") != std::string::npos || line.find("Left ") != std::string::npos)
            lines += "    " + line + (line.empty() || line.back() != '\n' ? "\n" : "");
    return lines;
}

struct CaseResult
{
    // What broke an invariant, a line each; empty when nothing did.
    std::string mFaults;
    bool mSucceeded = false;
};

// Makes the case in folder, which must not exist yet, runs its update twice, checks each run, and
// removes the folder again.
CaseResult RunCase(const RandomCase& row, const fs::path& folder, LogLineRecorder& log)
{
    CaseResult result;
    if (!fs::create_directory(folder))
    {
        result.mFaults = folder.string() + " was there already\n";
        return result;
    }
    const fs::path destination = folder / "dest";
    const fs::path outside = folder / "outside";
    const fs::path archive = folder / "Update.zip";
    WriteFile(outside / "o1", "outside 1");
    WriteFile(outside / "o2", "outside 2", 0600);
    WriteFile(outside / "sub/o3", "outside 3");
    Install(row, destination, outside);
    if (row.mSecondNameOutside)
    {
        const auto file = std::find_if(row.mInstalled.begin(), row.mInstalled.end(),
                                       [](const InstalledItem& item) { return item.mKind == Kind::File; });
        if (file != row.mInstalled.end())
            fs::create_hard_link(destination / file->mPath, outside / "second-name");
    }
    WriteZip(archive, MakeRawEntries(row, outside));
    const ArchiveModel model = ModelArchive(row, outside);
    Installer job;
    job.SetTargetFolder(destination.string());
    if (row.mThroughLink)
    {
        fs::create_directory_symlink("dest", folder / "link-to-dest");
        job.SetTargetFolder((folder / "link-to-dest").string());
    }
    // The case's folder but the destination: the outside folder, the archive, a link to the
    // destination.
    auto around = [&folder]
    {
        Snapshot all = TakeSnapshot(folder);
        for (auto item = all.mTree.begin(); item != all.mTree.end();)
            item =
                item->first == "dest" || item->first.rfind("dest/", 0) == 0 ? all.mTree.erase(item) : ++item;
        return all;
    };
    const Snapshot aroundBefore = around();
    Snapshot before = TakeSnapshot(destination);
    Snapshot first;
    std::ostringstream faults;
    for (int run = 1; run <= 2; ++run)
    {
        log.Clear();
        const bool succeeded = UnzipInstaller(job, archive.string());
        const Snapshot after = TakeSnapshot(destination);
        std::vector<std::string> found;
        const Snapshot aroundAfter = around();
        if (!(aroundAfter == aroundBefore))
            found.push_back("outside the destination:\n" + DescribeChanges(aroundBefore, aroundAfter));
        if (succeeded && !model.mCannotSucceed.empty())
            found.push_back("it succeeded, though " + model.mCannotSucceed);
        if (!succeeded && model.mCannotSucceed.empty() && model.mLinkEntries.empty())
            found.push_back("it failed, though nothing in the archive may fail it");
        if (succeeded)
            CheckSuccess(model, before, after, destination, found);
        else if (!(after == before))
            found.push_back("the failed update changed the destination:\n" + DescribeChanges(before, after));
        if (run == 1)
        {
            result.mSucceeded = succeeded;
            first = after;
        }
        else
        {
            if (succeeded != result.mSucceeded)
                found.push_back("the second run answered otherwise than the first");
            if (!(after == first))
                found.push_back("the second run left another destination than the first:\n" +
                                DescribeChanges(first, after));
        }
        if (!found.empty())
        {
            faults << "run " << run << (succeeded ? " succeeded" : " failed") << ":\n";
            for (const std::string& fault : found)
                faults << "  " << fault << "\n";
            faults << "  its log:\n" << GetUnzipLines(log);
        }
        before = after;
    }
    OpenToOwner(folder);
    std::error_code error;
    fs::remove_all(folder, error);
    result.mFaults = faults.str();
    return result;
}

// The case without the entry at index, or (past the entries) without the installed thing at
// index and what lies below it.
RandomCase RemoveOne(const RandomCase& row, std::size_t index)
{
    RandomCase smaller = row;
    if (index < row.mEntries.size())
    {
        smaller.mEntries.erase(smaller.mEntries.begin() + static_cast<std::ptrdiff_t>(index));
        return smaller;
    }
    const std::string gone = row.mInstalled[index - row.mEntries.size()].mPath;
    smaller.mInstalled.clear();
    for (const InstalledItem& item : row.mInstalled)
        if (item.mPath != gone && item.mPath.rfind(gone + "/", 0) != 0)
            smaller.mInstalled.push_back(item);
    return smaller;
}

// Takes entries and installed things away one at a time for as long as the case still fails,
// trying a bounded number of smaller cases.
RandomCase Shrink(RandomCase row, const std::function<bool(const RandomCase&)>& fails)
{
    int tries = 0;
    for (bool smaller = true; smaller && tries < 400;)
    {
        smaller = false;
        for (std::size_t index = 0;
             !smaller && index < row.mEntries.size() + row.mInstalled.size() && tries < 400; ++index, ++tries)
        {
            RandomCase candidate = RemoveOne(row, index);
            if (fails(candidate))
            {
                row = std::move(candidate);
                smaller = true;
            }
        }
    }
    return row;
}

struct Outcomes
{
    unsigned mSucceeded = 0;
    unsigned mFailed = 0;
};

// Runs every seed's case below scratch; a report of each case that broke an invariant, empty when
// none did.
std::string RunSeeds(const fs::path& scratch, LogLineRecorder& log, Outcomes& outcomes)
{
    std::ostringstream report;
    int made = 0;
    auto next = [&] { return scratch / ("case-" + std::to_string(++made)); };
    for (unsigned seed = kFirstSeed; seed < kFirstSeed + kSeedCount; ++seed)
    {
        const RandomCase row = MakeCase(seed);
        const CaseResult result = RunCase(row, next(), log);
        ++(result.mSucceeded ? outcomes.mSucceeded : outcomes.mFailed);
        if (result.mFaults.empty())
            continue;
        const RandomCase smallest = Shrink(row, [&](const RandomCase& candidate)
                                           { return !RunCase(candidate, next(), log).mFaults.empty(); });
        report << "Seed " << seed << ":\n"
               << Describe(row) << result.mFaults << "The smallest case found of it:\n"
               << Describe(smallest) << RunCase(smallest, next(), log).mFaults << "\n";
    }
    return report.str();
}

class RandomUpdateTest : public testing::Test
{
protected:
    RandomUpdateTest() : mLog(mLogFolder.GetPath(), {"install info"}), mScratch(mTemp.GetPath().string()) {}

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    fs::path mScratch;
};

TEST_F(RandomUpdateTest, EveryCaseKeepsTheInvariants)
{
    Outcomes outcomes;

    const std::string report = RunSeeds(mScratch, mLog, outcomes);

    EXPECT_TRUE(report.empty()) << report;
    // The seeds reach both outcomes.
    EXPECT_GE(outcomes.mSucceeded, kSeedCount / 4);
    EXPECT_GE(outcomes.mFailed, kSeedCount / 4);
}

// Root passes every mode check: the same cases as a user who owns the product, whose folders
// that their modes close the update must open and close again.
TEST_F(RandomUpdateTest, EveryCaseKeepsTheInvariantsForAnOwnerWhomModesStop)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the test runs as a user whom modes stop already";
    GiveToOtherUser(mTemp.GetPath());

    const std::string report = RunAsOtherUser(
        [this]
        {
            Outcomes outcomes;
            return RunSeeds(mScratch, mLog, outcomes);
        },
        std::chrono::minutes(5));

    EXPECT_TRUE(report.empty()) << report;
}

} // namespace
} // namespace Zandrel::UpdateManager
