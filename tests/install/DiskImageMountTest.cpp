/*
 * Tests MakeUniquePath, MountDiskImage, UnmountDiskImage and FindFileWithExtension inside a
 * scratch folder that has a Volumes directory and a recorded install log. The fixture builds the
 * image from staged files and hands out mount points. It records each mount point so its
 * destructor can detach whatever a failed test left mounted. Mount tests need root and check the
 * mount, its loop device, read-only access and the exact debug lines. Refused mounts form a
 * parameterised table: each row prepares a bad image or mount point and names the error line
 * expected, and the test then checks that nothing ran and that the tree is unchanged.
 */
#include "updatemanager/src/install/DiskImage.h"

#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "support/RequireRoot.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

// A scratch world with the stand-in tools, a disk image holding a package and a Volumes folder.
class DiskImageTest : public testing::Test
{
protected:
    // Members are initialised in declaration order, and mTemp is declared first, so its path
    // exists before the recorder, root, Volumes and image paths are built from it.
    DiskImageTest()
        : mLog(mTemp.GetPath(), {"install debug", "update_manager debug"}),
          mStandIns("ZANDREL_TOOL_STANDINS", std::string(StandInFolder)), mRoot(mTemp.GetPath().string()),
          mVolumes(mRoot / "Volumes"), mImage(mRoot / "Product.dmg")
    {
        // Only Volumes is created here; the image and the stage folder appear later, through
        // MakeImage or the test itself.
        fs::create_directories(mVolumes);
    }

    // Unmounts and removes whatever a failed test left at a mount point it used.
    ~DiskImageTest() override
    {
        // MNT_DETACH detaches lazily, so cleanup succeeds even if something still holds the mount;
        // points that were never mounted are skipped by the IsMounted check.
        for (const fs::path& point : mUsedMountPoints)
            if (IsMounted(point))
                umount2(point.c_str(), MNT_DETACH);
    }

    // Writes each name and content pair into a stage folder, then packs that folder into mImage;
    // the ASSERT_TRUE ends only this helper, not the calling test.
    void MakeImage(const std::vector<std::pair<std::string, std::string>>& files)
    {
        const fs::path stage = mRoot / "stage";
        fs::create_directories(stage);
        for (const auto& [name, content] : files)
            WriteFile(stage / name, content);
        ASSERT_TRUE(MakeDiskImage(stage, mImage));
    }

    // Records the path before returning it so the destructor can clean it up; the folder itself is
    // not created, because MountDiskImage refuses a mount point that already exists.
    fs::path MountPoint(const std::string& name)
    {
        mUsedMountPoints.push_back(mVolumes / name);
        return mUsedMountPoints.back();
    }

    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    ScopedEnvironment mStandIns;
    fs::path mRoot;
    fs::path mVolumes;
    fs::path mImage;
    std::vector<fs::path> mUsedMountPoints;
};

// The base is free at first, so it comes back unchanged; then the base is a folder, -1 a dangling
// link and -2 a file, all counted as taken, so the first free name is base-3.
TEST_F(DiskImageTest, MakeUniquePathTakesTheFirstFreeNumberAndCountsLinksAsTaken)
{
    const fs::path base = mVolumes / "updatemanager";
    EXPECT_EQ(MakeUniquePath(base.string()), base.string());
    fs::create_directory(base);
    fs::create_symlink(mRoot / "nowhere", base.string() + "-1");
    WriteFile(base.string() + "-2", "");
    EXPECT_EQ(MakeUniquePath(base.string()), base.string() + "-3");
}

TEST_F(DiskImageTest, MountsAnImageReadOnlyAndUnmountsItLeavingNothing)
{
    ZANDREL_REQUIRE_ROOT("mounting a disk image through a loop device");
    MakeImage({{"Product.pkg", "package"}});
    const fs::path point = MountPoint("updatemanager");

    ASSERT_TRUE(MountDiskImage(mImage.string(), point.string()));

    EXPECT_TRUE(IsMounted(point));
    // While mounted, exactly one loop device must be backed by the image.
    EXPECT_EQ(LoopDevicesBackedBy(mImage), 1);
    EXPECT_EQ(ReadText(point / "Product.pkg"), "package");
    // The mount is read-only, so opening a new file there for writing must fail.
    EXPECT_FALSE(std::ofstream(point / "new").is_open());
    // The attach command line must be logged exactly once, followed by its exit status 0 and the
    // success line.
    EXPECT_EQ(mLog.Count("install", LogLevel::Debug,
                         "/usr/bin/hdiutil attach " + mImage.string() + " -mountpoint " + point.string()),
              1u);
    EXPECT_EQ(mLog.Count("install", LogLevel::Debug, "Returned 0"), 1u);
    EXPECT_EQ(
        mLog.Count("install", LogLevel::Debug, "\"" + point.string() + "\" has been succesfully mounted."),
        1u);
    EXPECT_EQ(FindFileWithExtension(point.string(), "pkg"), (point / "Product.pkg").string());

    UnmountDiskImage(point.string());

    EXPECT_FALSE(IsMounted(point));
    // symlink_status is used so that even a dangling link left at the point would count;
    // unmounting must remove the mount point folder too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(point)));
    // The loop device may be released only after the unmount returns, so the test polls for up to
    // five seconds instead of checking once.
    EXPECT_TRUE(WaitFor([&] { return LoopDevicesBackedBy(mImage) == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(mLog.Count("install", LogLevel::Debug, "\"" + point.string() + "\" unmounted succesfully"), 1u);
}

// What MountDiskImage refuses before it runs anything.
struct RefusedMount
{
    // Names the row both in failure output, through PrintTo, and in the generated test name.
    const char* mLabel;
    // Prepares the image path and the mount point; returns the line expected.
    std::function<std::string(const fs::path& root, fs::path& image, fs::path& point)> mPrepare;
};

// Prints only the label, so a failing row is reported by its name instead of by its raw bytes.
void PrintTo(const RefusedMount& row, std::ostream* out)
{
    *out << row.mLabel;
}

class RefusedMountTest : public DiskImageTest, public testing::WithParamInterface<RefusedMount>
{
};

TEST_P(RefusedMountTest, LogsWhyAndRunsNothing)
{
    // Rows change these copies through their references; rows that leave them alone use the real
    // image and a fresh mount point.
    fs::path image = mImage;
    fs::path point = MountPoint("updatemanager");
    // Gives mImage content, so the linked-image row points at an existing regular file.
    WriteFile(mImage, "hsqs");
    const std::string expected = GetParam().mPrepare(mRoot, image, point);
    // Snapshot taken after preparation; comparing it afterwards shows that the refused call
    // created and removed nothing, not even the mount point.
    const std::vector<std::string> before = ListTree(mRoot);

    EXPECT_FALSE(MountDiskImage(image.string(), point.string()));

    EXPECT_EQ(mLog.Count("install", LogLevel::Error, expected), 1u) << mLog.GetText();
    // No hdiutil line in the log means no command was run.
    EXPECT_EQ(mLog.Find("/usr/bin/hdiutil").size(), 0u);
    EXPECT_EQ(ListTree(mRoot), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedMountTest,
    testing::Values(RefusedMount{"MissingImage",
                                 [](const fs::path& root, fs::path& image, fs::path&)
                                 {
                                     image = root / "missing.dmg";
                                     return "\"" + image.string() +
                                            "\" is not a valid file and cannot be mounted";
                                 }},
                    RefusedMount{"FolderAsImage",
                                 [](const fs::path& root, fs::path& image, fs::path&)
                                 {
                                     image = root / "Folder.dmg";
                                     fs::create_directory(image);
                                     return "\"" + image.string() +
                                            "\" is not a valid file and cannot be mounted";
                                 }},
                    RefusedMount{"LinkedImage",
                                 [](const fs::path& root, fs::path& image, fs::path&)
                                 {
                                     const fs::path link = root / "Linked.dmg";
                                     // The link targets the real image file, so being a link is
                                     // the only reason left for the refusal.
                                     fs::create_symlink(image, link);
                                     image = link;
                                     return "\"" + image.string() +
                                            "\" is not a valid file and cannot be mounted";
                                 }},
                    RefusedMount{"MountPointTaken",
                                 [](const fs::path&, fs::path&, fs::path& point)
                                 {
                                     fs::create_directory(point);
                                     return "The target directory \"" + point.string() + "\" already exists ";
                                 }},
                    RefusedMount{"MountPointIsADanglingLink",
                                 [](const fs::path& root, fs::path&, fs::path& point)
                                 {
                                     // The link's target does not exist, yet the mount point still
                                     // counts as taken.
                                     fs::create_symlink(root / "elsewhere", point);
                                     return "The target directory \"" + point.string() + "\" already exists ";
                                 }}),
    [](const testing::TestParamInfo<RefusedMount>& info) { return std::string(info.param.mLabel); });

TEST_F(DiskImageTest, AFileThatIsNotAnImageFailsWithItsStatusAndLeavesNoMountPoint)
{
    WriteFile(mImage, "not a squashfs image at all");
    const fs::path point = MountPoint("updatemanager");

    // The attach fails on this content; the log must then hold its status, once as debug and once
    // inside the error line.
    EXPECT_FALSE(MountDiskImage(mImage.string(), point.string()));

    EXPECT_EQ(mLog.Count("install", LogLevel::Debug, "Returned 256"), 1u);
    EXPECT_EQ(
        mLog.Count("install", LogLevel::Error, "Failed to mount \"" + point.string() + "\" (returned 256)"),
        1u);
    // A failed mount must not leave the mount point behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(point)));
}

TEST_F(DiskImageTest, UnmountingAMissingMountPointRunsNothing)
{
    const fs::path point = mVolumes / "gone";
    // Nothing exists at the point, so only the error line is expected.
    UnmountDiskImage(point.string());
    EXPECT_EQ(mLog.Count("install", LogLevel::Error,
                         "Cannot unmount \"" + point.string() + "\" because the directory does not exist"),
              1u);
}

TEST_F(DiskImageTest, UnmountingAFolderThatIsNotMountedKeepsItAndItsContent)
{
    const fs::path point = mVolumes / "plain";
    WriteFile(point / "keep", "data");
    // The folder is not a mount, so the unmount fails; the expected text stops at "(returned " and
    // the folder's file must survive.
    UnmountDiskImage(point.string());
    EXPECT_EQ(
        mLog.Count("install", LogLevel::Error, "Could not unmount \"" + point.string() + "\" (returned "),
        1u);
    EXPECT_EQ(ReadText(point / "keep"), "data");
}

TEST_F(DiskImageTest, FindFileWithExtensionTakesOnlyRegularFilesOfTheirOwn)
{
    const fs::path folder = mRoot / "image";
    fs::create_directories(folder / "Folder.pkg");
    WriteFile(folder / "pkg", "");
    WriteFile(folder / "notes.txt", "");
    WriteFile(mRoot / "secret", "");
    fs::create_symlink(mRoot / "secret", folder / "Link.pkg");

    // A folder named .pkg, a file named just pkg, a .txt file and a link to a file outside are all
    // rejected, so the result is empty.
    EXPECT_EQ(FindFileWithExtension(folder.string(), "pkg"), "");
    EXPECT_EQ(mLog.Count("install", LogLevel::Debug,
                         (folder / "notes.txt").string() + " does not have  the extension pkg"),
              1u);

    // A real regular .pkg file is the only entry that gets accepted.
    WriteFile(folder / "Real.pkg", "");
    EXPECT_EQ(FindFileWithExtension(folder.string(), "pkg"), (folder / "Real.pkg").string());
    EXPECT_EQ(
        mLog.Count("install", LogLevel::Debug, (folder / "Real.pkg").string() + " has  the extension pkg"),
        1u);

    // Clearing the log lets the next check see only what a missing folder produces: no lines at
    // all.
    mLog.Clear();
    EXPECT_EQ(FindFileWithExtension((mRoot / "missing").string(), "pkg"), "");
    EXPECT_EQ(mLog.GetLines().size(), 0u);
}

} // namespace
} // namespace Zandrel::UpdateManager
