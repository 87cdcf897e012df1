#include "support/InstallTestSupport.h"
#include "support/RequireRoot.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

// The hdiutil, umount and open stand-ins run as programs, with a squashfs image of one file.
class StandInToolsTest : public testing::Test
{
protected:
    // mRoot can read mTemp here because members are built in declaration order, and mTemp is
    // declared first.
    StandInToolsTest() : mRoot(mTemp.GetPath().string()), mImage(mRoot / "Image.dmg")
    {
        WriteFile(mRoot / "content/file.txt", "content");
        EXPECT_TRUE(MakeDiskImage(mRoot / "content", mImage));
        fs::create_directories(mRoot / "Volumes");
    }
    ~StandInToolsTest() override
    {
        // With an error_code, a missing Volumes folder just ends the loop instead of throwing out
        // of a destructor.
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(mRoot / "Volumes", error))
            if (IsMounted(entry.path()))
                umount2(entry.path().c_str(), MNT_DETACH);
    }

    static int Run(const std::string& tool, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all{std::string(StandInFolder) + "/" + tool};
        all.insert(all.end(), arguments.begin(), arguments.end());
        Platform::ProcessOptions options;
        options.outputFile = "/dev/null";
        return Platform::ExitStatus(Platform::RunProcess(all, options));
    }

    Zandrel::Test::ScratchFolder mTemp;
    fs::path mRoot;
    fs::path mImage;
};

TEST_F(StandInToolsTest, HdiutilTakesOnlyTheAttachFormAndCreatesNothingOtherwise)
{
    const std::string point = (mRoot / "Volumes/m").string();
    // Each form breaks one rule: no verb, no -mountpoint, the wrong verb, an extra flag, no point
    // or a relative one, a plain file, a missing image, or a point whose parent folder is missing.
    const std::vector<std::vector<std::string>> refused{
        {},
        {"attach", mImage.string()},
        {"detach", point},
        {"attach", mImage.string(), "-readonly", point},
        {"attach", mImage.string(), "-mountpoint"},
        {"attach", mImage.string(), "-mountpoint", "relative/m"},
        {"attach", mImage.string(), "-mountpoint", point, "-nobrowse"},
        {"attach", (mRoot / "content/file.txt").string(), "-mountpoint", point},
        {"attach", (mRoot / "missing.dmg").string(), "-mountpoint", point},
        {"attach", mImage.string(), "-mountpoint", (mRoot / "missing/m").string()}};
    for (const std::vector<std::string>& arguments : refused)
    {
        // The argument count names which form failed.
        EXPECT_NE(Run("hdiutil", arguments), 0) << arguments.size();
        // symlink_status also counts a dangling link at point as something created.
        EXPECT_FALSE(fs::exists(fs::symlink_status(point)));
    }
}

TEST_F(StandInToolsTest, HdiutilNeverMountsThroughOrOverWhatExists)
{
    ZANDREL_REQUIRE_ROOT("mounting a disk image through a loop device");
    const fs::path linkedImage = mRoot / "Linked.dmg";
    fs::create_symlink(mImage, linkedImage);
    const fs::path existing = mRoot / "Volumes/existing";
    WriteFile(existing / "keep.txt", "keep");
    const fs::path elsewhere = mRoot / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path linkedPoint = mRoot / "Volumes/linked";
    fs::create_directory_symlink(elsewhere, linkedPoint);

    // An image reached through a symlink is refused before any mount folder is made.
    EXPECT_NE(Run("hdiutil", {"attach", linkedImage.string(), "-mountpoint", (mRoot / "Volumes/a").string()}),
              0);
    EXPECT_FALSE(fs::exists(mRoot / "Volumes/a"));
    EXPECT_NE(Run("hdiutil", {"attach", mImage.string(), "-mountpoint", existing.string()}), 0);
    EXPECT_FALSE(IsMounted(existing));
    EXPECT_EQ(ReadText(existing / "keep.txt"), "keep");
    EXPECT_NE(Run("hdiutil", {"attach", mImage.string(), "-mountpoint", linkedPoint.string()}), 0);
    EXPECT_FALSE(IsMounted(linkedPoint));
    EXPECT_FALSE(IsMounted(elsewhere));
    EXPECT_TRUE(fs::is_symlink(linkedPoint));
    // The refusals leave no loop device attached to the image.
    EXPECT_EQ(LoopDevicesBackedBy(mImage), 0);
}

TEST_F(StandInToolsTest, UmountRemovesOnlyTheEmptyMountFolderItUnmounted)
{
    ZANDREL_REQUIRE_ROOT("mounting a disk image through a loop device");
    const fs::path point = mRoot / "Volumes/m";
    ASSERT_EQ(Run("hdiutil", {"attach", mImage.string(), "-mountpoint", point.string()}), 0);
    ASSERT_TRUE(IsMounted(point));
    // An extra argument is refused without unmounting.
    EXPECT_NE(Run("umount", {"-f", point.string(), "extra"}), 0);
    EXPECT_TRUE(IsMounted(point));

    EXPECT_EQ(Run("umount", {"-f", point.string()}), 0);
    // A successful unmount also removes the mount folder it emptied.
    EXPECT_FALSE(fs::exists(point));

    // Not a mount point: refused, and the folder with its content stays.
    WriteFile(point / "keep.txt", "keep");
    EXPECT_NE(Run("umount", {"-f", point.string()}), 0);
    EXPECT_EQ(ReadText(point / "keep.txt"), "keep");
    fs::create_directory_symlink(point, mRoot / "Volumes/link");
    EXPECT_NE(Run("umount", {"-f", (mRoot / "Volumes/link").string()}), 0);
    EXPECT_TRUE(fs::is_symlink(mRoot / "Volumes/link"));
}

TEST_F(StandInToolsTest, OpenHandsThePathToTheHandlerAndReturnsItsStatus)
{
    const fs::path file = mRoot / "content/file.txt";
    const fs::path handler = mRoot / "handler.sh";
    WriteFile(handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + (mRoot / "got").string() + "'\nexit 3\n", 0755);
    {
        const ScopedEnvironment unset("ZANDREL_OPEN_HANDLER", std::nullopt);
        EXPECT_EQ(Run("open", {"-W", file.string()}), 1);
    }
    const ScopedEnvironment set("ZANDREL_OPEN_HANDLER", handler.string());
    // Each malformed call below returns 1 without reaching the handler, which is why "got" must
    // not exist yet.
    EXPECT_EQ(Run("open", {"-W"}), 1);
    EXPECT_EQ(Run("open", {file.string()}), 1);
    EXPECT_EQ(Run("open", {"-W", (mRoot / "missing").string()}), 1);
    EXPECT_FALSE(fs::exists(mRoot / "got"));

    EXPECT_EQ(Run("open", {"-W", file.string()}), 3);
    EXPECT_EQ(ReadText(mRoot / "got"), file.string());
}

} // namespace
} // namespace Zandrel::UpdateManager
