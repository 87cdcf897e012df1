// The removal of a folder that an update replaced and kept aside whole: it never reaches into a
// volume mounted inside, goes at any depth, opens folders closed to their owner, and tells what
// stays.
#include "updatemanager/src/install/TreeRemoval.h"
#include "install/ZipTestSupport.h"
#include "platform/FileDescriptor.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "support/OtherUserTestSupport.h"
#include "support/RequireRoot.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

// A tmpfs mounted for one test. It is unmounted when this goes, wherever a rename has taken it
// since: it is found again from a descriptor of its root, and told by the root's device and inode,
// so that nothing else is ever unmounted.
class CScratchVolume final
{
public:
    explicit CScratchVolume(const fs::path& at)
    {
        fs::create_directories(at);
        if (mount("zandrel-tree-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0)
        {
            mError = "cannot mount a tmpfs at " + at.string() + ": " + std::strerror(errno);
            return;
        }
        mRoot.Reset(open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat status = {};
        if (!mRoot || fstat(mRoot.Get(), &status) != 0)
        {
            mError = "cannot open the tmpfs mounted at " + at.string() + ": " + std::strerror(errno);
            umount2(at.c_str(), MNT_DETACH);
            mRoot.Reset();
            return;
        }
        mDevice = status.st_dev;
        mInode = status.st_ino;
    }
    ~CScratchVolume()
    {
        if (!mRoot)
            return;
        const fs::path where = GetPath();
        mRoot.Reset();
        struct stat status = {};
        if (!where.empty() && stat(where.c_str(), &status) == 0 && status.st_dev == mDevice &&
            status.st_ino == mInode)
            umount2(where.c_str(), MNT_DETACH);
    }
    CScratchVolume(const CScratchVolume&) = delete;
    CScratchVolume& operator=(const CScratchVolume&) = delete;

    // Why it could not be mounted; empty when it is.
    const std::string& GetError() const { return mError; }
    // Where it is mounted now.
    fs::path GetPath() const
    {
        std::error_code error;
        return fs::read_symlink("/proc/self/fd/" + std::to_string(mRoot.Get()), error);
    }

private:
    Platform::FileDescriptor mRoot;
    dev_t mDevice = 0;
    ino_t mInode = 0;
    std::string mError;
};

// What a user keeps on the volume.
void FillVolume(const fs::path& volume)
{
    WriteFile(volume / "user.txt", "the user's");
    WriteFile(volume / "folder/deep.txt", "the user's too");
}

// The names directly in folder, sorted.
std::vector<std::string> ListNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every path below folder on its own file system, sorted: a folder of another device is listed,
// but not what it holds.
std::vector<std::string> ListOnThisVolume(const fs::path& folder)
{
    struct stat top = {};
    lstat(folder.c_str(), &top);
    std::vector<std::string> paths;
    for (auto item = fs::recursive_directory_iterator(folder); item != fs::recursive_directory_iterator();
         ++item)
    {
        paths.push_back(item->path().lexically_relative(folder).string());
        struct stat status = {};
        if (lstat(item->path().c_str(), &status) == 0 && status.st_dev != top.st_dev)
            item.disable_recursion_pending();
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The kept-aside folder in folder; empty when there is none (or more than one).
std::string FindKeptAside(const fs::path& folder)
{
    std::vector<std::string> kept;
    for (const std::string& name : ListNames(folder))
        if (name.rfind(".unzip-kept-", 0) == 0)
            kept.push_back(name);
    return kept.size() == 1 ? kept.front() : std::string();
}

std::size_t CountOpenDescriptors()
{
    std::size_t count = 0;
    for (auto item = fs::directory_iterator("/proc/self/fd"); item != fs::directory_iterator(); ++item)
        ++count;
    return count;
}

// A chain of levels folders, each named "d", below folder, with a file at its bottom; made a level
// at a time, as no path to its bottom is short enough for the system's calls.
void MakeDeepFolder(const fs::path& folder, int levels)
{
    fs::create_directories(folder);
    Platform::FileDescriptor at(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; at && level < levels; ++level)
    {
        mkdirat(at.Get(), "d", 0755);
        at.Reset(openat(at.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(at) << "cannot make the deep folder: " << std::strerror(errno);
    const Platform::FileDescriptor file(openat(at.Get(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
}

// The "Left ... in place" warning that names path, as the log writes it.
std::string LeftInPlace(const fs::path& path, const std::string& why)
{
    return "Left \"" + path.string() + "\" in place: " + why;
}

const std::string kMounted = "another volume is mounted there";

class TreeRemovalTest : public testing::Test
{
protected:
    TreeRemovalTest()
        : mLog(mLogFolder.GetPath(), {"install debug"}), mRoot(mTemp.GetPath().string()),
          mTarget(mRoot / "target"), mArchive(mRoot / "Update.zip")
    {
        fs::create_directories(mTarget);
        mJob.SetTargetFolder(mTarget.string());
    }

    ScratchFolder mLogFolder;
    ScratchFolder mTemp;
    LogLineRecorder mLog;
    fs::path mRoot;
    fs::path mTarget;
    fs::path mArchive;
    Installer mJob;
};

// The removal itself, on a tree beside the test's target.
TEST_F(TreeRemovalTest, AVolumeInsideStaysWithTheFoldersOnTheWayToIt)
{
    ZANDREL_REQUIRE_ROOT("mounting a tmpfs");
    const fs::path tree = mRoot / "tree";
    WriteFile(tree / "a.txt", "a");
    WriteFile(tree / "one/x.txt", "x");
    WriteFile(tree / "one/beside/y.txt", "y");
    const CScratchVolume volume(tree / "one/volume");
    ASSERT_EQ(volume.GetError(), "");
    FillVolume(volume.GetPath());
    const std::map<std::string, std::string> onTheVolume = SnapshotTree(volume.GetPath());
    const Platform::FileDescriptor parent(open(mRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    EXPECT_FALSE(RemoveTree(parent.Get(), "tree", tree.string()));

    EXPECT_EQ(ListOnThisVolume(tree), (std::vector<std::string>{"one", "one/volume"}));
    EXPECT_EQ(volume.GetPath(), tree / "one/volume");
    EXPECT_EQ(SnapshotTree(volume.GetPath()), onTheVolume);
    EXPECT_EQ(mLog.Find(LeftInPlace(tree / "one/volume", kMounted)).size(), 1u) << mLog.GetText();
    EXPECT_EQ(mLog.Count("install", LogLevel::Warning), 1u) << mLog.GetText();
}

// Lowers the limit of open descriptors of this process to most for as long as it lives.
class CDescriptorLimit final
{
public:
    explicit CDescriptorLimit(rlim_t most)
    {
        mSet = getrlimit(RLIMIT_NOFILE, &mBefore) == 0;
        rlimit lower = mBefore;
        lower.rlim_cur = most;
        mSet = mSet && setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~CDescriptorLimit()
    {
        if (mSet)
            setrlimit(RLIMIT_NOFILE, &mBefore);
    }
    CDescriptorLimit(const CDescriptorLimit&) = delete;
    CDescriptorLimit& operator=(const CDescriptorLimit&) = delete;

    bool IsSet() const { return mSet; }

private:
    rlimit mBefore = {};
    bool mSet = false;
};

TEST_F(TreeRemovalTest, ATreeDeeperThanTheDescriptorLimitGoesWhole)
{
    constexpr int kLevels = 1000;
    ASSERT_NO_FATAL_FAILURE(MakeDeepFolder(mRoot / "tree", kLevels));
    const Platform::FileDescriptor parent(open(mRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::size_t openBefore = CountOpenDescriptors();
    bool gone = false;
    {
        // A few more than are open: far fewer than the tree's levels.
        const CDescriptorLimit limit(openBefore + 16);
        ASSERT_TRUE(limit.IsSet());
        gone = RemoveTree(parent.Get(), "tree", (mRoot / "tree").string());
    }

    EXPECT_TRUE(gone);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mRoot / "tree")));
    EXPECT_EQ(CountOpenDescriptors(), openBefore);
    EXPECT_EQ(mLog.Count("install", LogLevel::Warning), 0u) << mLog.GetText();
}

// An installed folder that an update turns into a file or a link while a volume is mounted
// somewhere inside it.
struct MountInsideCase
{
    const char* mLabel;
    // Where the volume is mounted, below the installed folder "data".
    std::string mVolumeAt;
    // What the update puts at "data", and the snapshot text of it then.
    RawZipEntry mData;
    std::string mDataAfter;
};

void PrintTo(const MountInsideCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class MountInsideTest : public TreeRemovalTest, public testing::WithParamInterface<MountInsideCase>
{
protected:
    void SetUp() override
    {
        ZANDREL_REQUIRE_ROOT("mounting a tmpfs");
        // Beside the volume in every folder on the way to it: a file, and a folder that only lets
        // its owner read it.
        for (const fs::path& part : fs::path(GetParam().mVolumeAt))
        {
            const fs::path folder = mTarget / mWayToTheVolume.back();
            WriteFile(folder / "beside.txt", "old");
            WriteFile(folder / "closed/inner.txt", "old", 0600);
            chmod((folder / "closed").c_str(), 0500);
            mWayToTheVolume.push_back(mWayToTheVolume.back() + "/" + part.string());
        }
        WriteFile(mTarget / "other.txt", "other");
        mVolume.emplace(mTarget / "data" / GetParam().mVolumeAt);
        ASSERT_EQ(mVolume->GetError(), "");
        FillVolume(mVolume->GetPath());
        mOnTheVolume = SnapshotTree(mVolume->GetPath());
    }

    // The installed folder's folders that lead to the volume, the volume's own included.
    std::vector<std::string> mWayToTheVolume{"data"};
    std::optional<CScratchVolume> mVolume;
    std::map<std::string, std::string> mOnTheVolume;
};

TEST_P(MountInsideTest, TheUpdateSucceedsAndTheVolumeStaysWhole)
{
    const MountInsideCase& row = GetParam();
    WriteZip(mArchive, {row.mData});

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    // The kept-aside folder stays, with nothing in it but the folders that lead to the volume.
    const std::string kept = FindKeptAside(mTarget);
    ASSERT_NE(kept, "") << mLog.GetText();
    EXPECT_EQ(ListNames(mTarget), (std::vector<std::string>{kept, "data", "other.txt"}));
    EXPECT_EQ(SnapshotTree(mTarget).at("data"), row.mDataAfter);
    EXPECT_EQ(ListOnThisVolume(mTarget / kept), mWayToTheVolume);
    EXPECT_EQ(mVolume->GetPath(), mTarget / kept / "data" / row.mVolumeAt);
    EXPECT_EQ(SnapshotTree(mVolume->GetPath()), mOnTheVolume);
    EXPECT_EQ(mLog.Find(LeftInPlace(mTarget / kept / "data" / row.mVolumeAt, kMounted)).size(), 1u)
        << mLog.GetText();
    EXPECT_EQ(mLog.Find(LeftInPlace(mTarget / kept, "it holds what could not be removed")).size(), 1u)
        << mLog.GetText();
    EXPECT_EQ(mLog.Count("install", LogLevel::Error), 0u) << mLog.GetText();
}

// The folder kept aside goes back as it was, the volume in it.
TEST_P(MountInsideTest, AFailedUpdatePutsTheFolderBackWithTheVolume)
{
    const std::map<std::string, std::string> installed = SnapshotTree(mTarget);
    WriteZip(mArchive, {GetParam().mData, WithABadChecksum("zzz.txt")});

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(mVolume->GetPath(), mTarget / "data" / GetParam().mVolumeAt);
    EXPECT_EQ(SnapshotTree(mTarget), installed);
}

INSTANTIATE_TEST_SUITE_P(
    Places, MountInsideTest,
    testing::Values(
        MountInsideCase{"AFolderBecomesAFile", "volume", {"data", "new"}, "file 420 new"},
        MountInsideCase{
            "AFolderBecomesALink", "volume", {"data", "other.txt", 0120777u}, "link to other.txt"},
        MountInsideCase{
            "ThreeLevelsDownInAFolderThatBecomesAFile", "one/two/three", {"data", "new"}, "file 420 new"}),
    [](const testing::TestParamInfo<MountInsideCase>& info) { return std::string(info.param.mLabel); });

// A volume mounted at the installed folder itself cannot be moved aside: the update fails, and
// everything stays as it was.
TEST_F(TreeRemovalTest, AnUpdateReplacingAMountedFolderFailsAndChangesNothing)
{
    ZANDREL_REQUIRE_ROOT("mounting a tmpfs");
    WriteFile(mTarget / "other.txt", "other 1");
    const CScratchVolume volume(mTarget / "data");
    ASSERT_EQ(volume.GetError(), "");
    FillVolume(volume.GetPath());
    const std::map<std::string, std::string> installed = SnapshotTree(mTarget);
    WriteZip(mArchive, {{"other.txt", "other 2"}, {"data", "new"}});

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(volume.GetPath(), mTarget / "data");
    EXPECT_EQ(SnapshotTree(mTarget), installed);
    EXPECT_EQ(mLog.Find("Unzip error for entry data: cannot replace data: " + kMounted).size(), 1u)
        << mLog.GetText();
}

TEST_F(TreeRemovalTest, AThousandLevelFolderTurnedIntoAFileGoesWhole)
{
    ASSERT_NO_FATAL_FAILURE(MakeDeepFolder(mTarget / "data", 1000));
    WriteZip(mArchive, {{"data", "new"}});
    const std::size_t openBefore = CountOpenDescriptors();

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ(ListNames(mTarget), std::vector<std::string>{"data"});
    EXPECT_EQ(ReadText(mTarget / "data"), "new");
    EXPECT_EQ(CountOpenDescriptors(), openBefore);
    EXPECT_EQ(mLog.Count("install", LogLevel::Warning), 0u) << mLog.GetText();
}

// Rows run as a user who is not root, whom the folders' modes bind.
class OtherUserTreeRemovalTest : public TreeRemovalTest
{
protected:
    void SetUp() override
    {
        ZANDREL_REQUIRE_ROOT("becoming another user");
        chmod(mRoot.c_str(), 0755);
    }

    // Runs the update as the other user, to whom the target is given first (then whatever
    // takeBack gives back to root); what went wrong, as check tells it, or empty.
    std::string UpdateAsOtherUser(
        const std::function<std::string()>& check, const std::function<void()>& takeBack = [] {})
    {
        GiveToOtherUser(mTarget.string());
        takeBack();
        return RunAsOtherUser(
            [&]() -> std::string
            {
                if (!UnzipInstaller(mJob, mArchive.string()))
                    return "the update failed: " + mLog.GetText();
                return check();
            });
    }
};

// A folder inside the replaced one that its mode closes to its owner, or lets its owner only read.
struct ClosedMode
{
    const char* mLabel;
    mode_t mMode;
};

void PrintTo(const ClosedMode& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ClosedFolderTest : public OtherUserTreeRemovalTest, public testing::WithParamInterface<ClosedMode>
{
};

TEST_P(ClosedFolderTest, TheReplacedFolderGoesWhole)
{
    WriteFile(mTarget / "data/a.txt", "a");
    WriteFile(mTarget / "data/closed/b.txt", "b");
    WriteFile(mTarget / "data/closed/inner/c.txt", "c");
    chmod((mTarget / "data/closed").c_str(), GetParam().mMode);
    WriteZip(mArchive, {{"data", "new"}});

    const std::string report = UpdateAsOtherUser(
        [&]() -> std::string
        {
            if (ListNames(mTarget) != std::vector<std::string>{"data"} || ReadText(mTarget / "data") != "new")
                return "the update did not leave only the new file: " + mLog.GetText();
            return mLog.Count("install", LogLevel::Warning) == 0 ? "" : "warnings: " + mLog.GetText();
        });

    EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ClosedFolderTest,
                         testing::Values(ClosedMode{"WriteAndEnterOnly", 0300}, ClosedMode{"Closed", 0000},
                                         ClosedMode{"ReadOnly", 0500}),
                         [](const testing::TestParamInfo<ClosedMode>& info)
                         { return std::string(info.param.mLabel); });

// What cannot be removed after the update has succeeded stays, named in warnings: the first 20
// entries of a tree one line each, then a count.
TEST_F(OtherUserTreeRemovalTest, WhatCannotBeRemovedAfterSuccessIsNamed)
{
    constexpr int kLocked = 25;
    WriteFile(mTarget / "data/a.txt", "a");
    std::vector<std::string> staying{"data", "data/locked"};
    for (int index = 0; index < kLocked; ++index)
    {
        staying.push_back("data/locked/file" + std::to_string(10 + index) + ".txt");
        WriteFile(mTarget / staying.back(), "someone else's");
    }
    WriteZip(mArchive, {{"data", "new"}});

    const std::string report = UpdateAsOtherUser(
        [&]() -> std::string
        {
            const std::string kept = FindKeptAside(mTarget);
            if (kept.empty() || ReadText(mTarget / "data") != "new")
                return "not the new file with a kept-aside folder beside it: " + mLog.GetText();
            if (ListOnThisVolume(mTarget / kept) != staying)
                return "more or less than what could not be removed stays: " + mLog.GetText();
            const std::string lockedFile = "\"" + (mTarget / kept / "data/locked/file").string();
            const std::string counted = "Left " + std::to_string(kLocked - 20) +
                                        " more entries in place below \"" +
                                        (mTarget / kept / "data").string() + "\"";
            if (mLog.Find(lockedFile).size() != 20 || mLog.Find("in place: Permission denied").size() != 20 ||
                mLog.Find(counted).size() != 1 ||
                mLog.Find(LeftInPlace(mTarget / kept, "it holds what could not be removed")).size() != 1 ||
                mLog.Count("install", LogLevel::Warning) != 22)
                return "not the warnings that name what stays: " + mLog.GetText();
            return "";
        },
        [&]
        {
            // Root's, which the other user may read but not change.
            for (auto path = staying.begin() + 1; path != staying.end(); ++path)
                lchown((mTarget / *path).c_str(), 0, 0);
        });

    EXPECT_EQ(report, "");
}

} // namespace
} // namespace Zandrel::UpdateManager
