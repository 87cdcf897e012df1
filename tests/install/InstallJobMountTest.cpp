#include "updatemanager/src/install/InstallJobs.h"

#include "install/FakeHelper.h"
#include "support/HelperSandbox.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "support/RequireRoot.h"
#include "support/StatusTestSupport.h"
#include "updatemanager/src/install/InstallThread.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/RunInstaller.h"
#include "updatemanager/src/network/FileChecks.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <pwd.h>
#include <sys/mount.h>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;
using Zandrel::Test::FakeHelper;
using Zandrel::Test::HelperSandbox;

// The only file in the tar package that MakeImage builds. Finding it under the install root shows
// the package was installed, and its text names the image it came from.
const char* const kPackageFile = "Applications/Product.app/Contents/Info.plist";

// The commands the helper received after its version probes (a slow run may probe twice).
std::vector<std::string> Commands(const FakeHelper& helper)
{
    std::vector<std::string> commands;
    // GETVERSION probes are dropped wherever they fall; the other commands keep their order.
    for (const std::string& text : helper.Received())
        if (text != "GETVERSION")
            commands.push_back(text);
    return commands;
}

// The updater's world on this machine: the blessed stand-in helper with its install root, the
// root's Volumes folder, a download folder, HOME, and the user as the open tool's handler.
class InstallJobTest : public testing::Test
{
protected:
    // Members are built in declaration order, so mSandbox exists before mHome and mStandIns read
    // paths from it.
    InstallJobTest()
        : mLog(mLogFolder.GetPath(), {"install debug", "update_manager debug"}),
          mHome("HOME", mSandbox.Sub("home")), mStandIns("ZANDREL_TOOL_STANDINS", std::string(StandInFolder))
    {
        // root/Volumes is where the jobs mount images; home and downloads back HOME and the
        // installer files.
        for (const char* folder : {"home", "downloads", "root/Volumes"})
            fs::create_directories(mSandbox.Sub(folder));
        // The sandbox's helper bundle reports CurrentHelperVersion, the same version every
        // FakeHelper here answers with.
        mSandbox.UseBundle("Updater", std::string(Zandrel::Test::CurrentHelper),
                           Zandrel::Test::InfoPlistWithVersion(Zandrel::Test::CurrentHelperVersion));
    }

    ~InstallJobTest() override
    {
        // Runs first in the body, so the install thread is gone before mJobs is destroyed after
        // the body; QueueInstall took addresses into mJobs.
        InstallThread::DestroyInstance();
        // A test that failed half-way may leave a mount behind: detach it, never anything else.
        std::error_code error;
        // The error_code form keeps a missing or looping Volumes, as AFileSystemErrorEndsTheJob
        // leaves it, from throwing out of a destructor.
        for (const fs::directory_entry& entry : fs::directory_iterator(Volumes(), error))
            if (IsMounted(entry.path()))
                umount2(entry.path().c_str(), MNT_DETACH);
    }

    // SetUp runs after the constructor, so a skipped run has still built the sandbox.
    void SetUp() override { ZANDREL_REQUIRE_ROOT("mounting disk images and blessing the install helper"); }

    fs::path Volumes() const { return mSandbox.Sub("root/Volumes"); }
    // The first mount point a job tries. When it is taken the job moves on to -1, -2 and so on, as
    // TakesTheNextFreeMountPoint shows.
    fs::path MountBase() const { return Volumes() / "updatemanager"; }
    fs::path Downloads() const { return mSandbox.Sub("downloads"); }
    fs::path Root(const std::string& name) const { return mSandbox.Root(name); }

    // A disk image named name in the download folder holding Product.pkg: a tar package of one
    // file, or, when package is given, those bytes. No package at all when holdsPackage is false.
    fs::path MakeImage(const std::string& name, bool holdsPackage = true,
                       const std::optional<std::string>& package = std::nullopt)
    {
        // stage is the tree packed into the tar package; content is the image's top folder.
        const fs::path stage = mSandbox.Sub("stage-" + name);
        const fs::path content = mSandbox.Sub("image-" + name);
        fs::create_directories(content);
        // The text carries the image name, so a test can tell which image's package was installed.
        WriteFile(stage / kPackageFile, "<plist>" + name + "</plist>");
        if (holdsPackage && package)
        {
            // Given bytes replace the tar package; for example, "not a tar package" makes the
            // helper refuse it.
            WriteFile(content / "Product.pkg", *package);
        }
        else if (holdsPackage)
        {
            EXPECT_TRUE(MakeTarPackage(stage, content / "Product.pkg"));
        }
        WriteFile(content / "ReadMe.txt", "read me");
        const fs::path image = Downloads() / name;
        EXPECT_TRUE(MakeDiskImage(content, image));
        return image;
    }

    Installer& Job(const fs::path& path, bool silent)
    {
        // A deque keeps earlier elements in place on emplace_back, so references returned before,
        // and pointers passed to QueueInstall, stay valid.
        Installer& job = mJobs.emplace_back();
        job.mKey = ProductKey("SKU", "soft");
        job.mFilePath = path.string();
        // The checksum is taken from the file as written, so the checksum check passes unless a
        // test overrides it.
        job.mChecksum = ComputeFileMd5(path.string());
        job.SetSilent(silent);
        // Jobs start in InstallInProgress; the tests wait for the status to leave it.
        job.SetStatus(ProductStatus::InstallInProgress);
        return job;
    }

    // Nothing of the job's image is left: no mount, no mount folder, no loop device.
    void ExpectImageGone(const fs::path& image, const fs::path& mountPoint)
    {
        EXPECT_FALSE(IsMounted(mountPoint));
        EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint))) << mountPoint;
        // Loop devices may be released after the unmount returns, so this polls for up to 5 s.
        EXPECT_TRUE(WaitFor([&] { return LoopDevicesBackedBy(image) == 0; }, std::chrono::seconds(5)));
    }

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::LogLineRecorder mLog;
    HelperSandbox mSandbox;
    ScopedEnvironment mHome;
    ScopedEnvironment mStandIns;
    std::deque<Installer> mJobs;
};

TEST_F(InstallJobTest, InstallsTheImagesPackageSilentlyAndUnmountsBeforeReportingComplete)
{
    const OpenHandler user(mSandbox.Sub("user"));
    const fs::path image = MakeImage("Product.dmg");
    Installer& job = Job(image, true);
    // Absent here, so the check right after QueueInstall shows the folder appeared during
    // queueing.
    ASSERT_FALSE(fs::exists(Root("Library/Zandrel/Zandrel Hub")));

    ASSERT_TRUE(QueueInstall(&job));
    // Checked right after QueueInstall returns, before waiting on the job.
    EXPECT_TRUE(fs::is_directory(Root("Library/Zandrel/Zandrel Hub")));
    // Polls until the job leaves InstallInProgress, for at most 60 s.
    ASSERT_TRUE(WaitFor([&] { return job.GetStatus() != ProductStatus::InstallInProgress; },
                        std::chrono::seconds(60)));

    // Once the final state shows, the image is already gone and the job no longer busy.
    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallComplete);
    ExpectImageGone(image, MountBase());
    EXPECT_FALSE(job.IsBusy());
    EXPECT_EQ(job.GetErrorText(), "");
    EXPECT_EQ(ReadText(Root(kPackageFile)), "<plist>Product.dmg</plist>");
    // A silent install that works opens nothing for the user.
    EXPECT_EQ(user.Opened(), std::vector<std::string>{});
    EXPECT_EQ(mLog.Count("install", LogLevel::Debug,
                         "\"" + MountBase().string() + "\" has been succesfully mounted."),
              1u);
    EXPECT_EQ(mLog.Count("install", LogLevel::Notice,
                         "Open silent installer " + (MountBase() / "Product.pkg").string()),
              1u);
    EXPECT_EQ(mLog.Count("install", LogLevel::Notice,
                         "Silent install started (home: \"" + mSandbox.Sub("home") + "\" )"),
              1u);
    EXPECT_EQ(
        mLog.Count("install", LogLevel::Debug, "\"" + MountBase().string() + "\" unmounted succesfully"), 1u);
    // The finished job comes back through PopFinished, by address.
    EXPECT_EQ(InstallThread::GetInstance()->PopFinished(), &job);
}

TEST_F(InstallJobTest, SendsTheHelperExactlyTheInstallTextAndNothingForAPresentSharedFolder)
{
    // Made before queueing, so it is listening when the job connects.
    const FakeHelper helper({Zandrel::Test::CurrentHelperVersion});
    const fs::path image = MakeImage("Product.dmg");
    Installer& job = Job(image, true);
    fs::create_directories(Root("Library/Zandrel/Zandrel Hub"));

    ASSERT_TRUE(QueueInstall(&job));
    // Right after queueing nothing has been sent, not even a version probe, because the shared
    // folder already exists.
    EXPECT_EQ(helper.Received(), std::vector<std::string>{});
    ASSERT_TRUE(WaitFor([&] { return job.GetStatus() != ProductStatus::InstallInProgress; },
                        std::chrono::seconds(30)));

    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallComplete);
    // Exactly one command besides the version probes: the install text, carrying the sandbox HOME
    // and the package inside the mount point.
    EXPECT_EQ(Commands(helper),
              (std::vector<std::string>{"INSTALL \"" + mSandbox.Sub("home") + "\"  COMMAND \"" +
                                        (MountBase() / "Product.pkg").string() + "\""}));
    ExpectImageGone(image, MountBase());
}

// The shared folder as QueueInstall finds it, and what it sends the helper.
struct SharedFolderCase
{
    const char* mLabel;
    // Shapes the Library folder before queueing.
    std::function<void(const fs::path& library)> mPrepare;
    // The FakeHelper's reply to any command other than GETVERSION.
    std::string mReply;
    std::vector<std::string> mSent;
    // A log line expected exactly once; empty when none is expected.
    std::string mLine;
};

void PrintTo(const SharedFolderCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class SharedFolderTest : public InstallJobTest, public testing::WithParamInterface<SharedFolderCase>
{
};

TEST_P(SharedFolderTest, AsksForTheFolderOnlyWhenItIsNotThereAndQueuesTheJobAnyway)
{
    const SharedFolderCase& row = GetParam();
    const FakeHelper helper({Zandrel::Test::CurrentHelperVersion, std::chrono::milliseconds(0), row.mReply});
    row.mPrepare(Root("Library"));
    // The job is given no installer; the test checks only the folder step, then waits for the job
    // to come back finished.
    Installer& job = mJobs.emplace_back();
    job.SetStatus(ProductStatus::UpToDate);

    EXPECT_TRUE(QueueInstall(&job));

    EXPECT_EQ(Commands(helper), row.mSent);
    // With nothing to send, the helper must not even be probed for its version.
    if (row.mSent.empty())
    {
        EXPECT_EQ(helper.Received(), std::vector<std::string>{});
    }
    if (!row.mLine.empty())
    {
        EXPECT_EQ(mLog.Count("install", Zandrel::Test::LogLineRecorder::AnyLevel, row.mLine), 1u)
            << mLog.GetText();
    }
    EXPECT_TRUE(WaitFor([&] { return InstallThread::GetInstance()->PopFinished() == &job; }));
}

// CannotBeExamined makes Library a link to itself, so checking the folder fails and the job asks
// for the folder anyway. HelperFails gets "error: no" back and logs the failure. QueueInstall
// returns true in every case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedFolderTest,
    testing::Values(
        SharedFolderCase{"Present",
                         [](const fs::path& library)
                         { fs::create_directories(library / "Zandrel/Zandrel Hub"); },
                         "ok",
                         {},
                         ""},
        SharedFolderCase{"Missing", [](const fs::path&) {}, "ok", {"CREAQVX"}, ""},
        SharedFolderCase{"CannotBeExamined",
                         [](const fs::path& library) { fs::create_symlink(library, library); },
                         "ok",
                         {"CREAQVX"},
                         "Cannot check folder "},
        SharedFolderCase{
            "HelperFails", [](const fs::path&) {}, "error: no", {"CREAQVX"}, "Failed to create folder "}),
    [](const testing::TestParamInfo<SharedFolderCase>& info) { return std::string(info.param.mLabel); });

TEST_F(InstallJobTest, AHomeHoldingAQuoteIsLeftOutOfTheInstallText)
{
    const FakeHelper helper({Zandrel::Test::CurrentHelperVersion});
    // Overrides the sandbox HOME, for this test only, with one holding a quote.
    const ScopedEnvironment home("HOME", std::string("/tmp/a\" COMMAND \"/etc/evil"));
    const std::string package = mSandbox.Sub("Product.pkg");
    WriteFile(package, "package");

    EXPECT_TRUE(RunInstaller(package, true));

    // The home is dropped, so the text has an empty home slot.
    EXPECT_EQ(Commands(helper), (std::vector<std::string>{"INSTALL  COMMAND \"" + package + "\""}));
    EXPECT_EQ(mLog.Count("install", LogLevel::Warning, "HOME holds a double quote"), 1u);
    // The notice shows an empty home as well.
    EXPECT_EQ(mLog.Count("install", LogLevel::Notice, "Silent install started (home: )"), 1u);
}

TEST_F(InstallJobTest, TakesTheNextFreeMountPointAndLeavesTakenOnesAlone)
{
    const OpenHandler user(mSandbox.Sub("user"));
    WriteFile(MountBase() / "keep.txt", "mine");
    fs::create_directories(MountBase().string() + "-1");
    const fs::path image = MakeImage("Product.dmg");
    Installer& job = Job(image, true);

    // Runs the job on this thread; it returns once the job has ended.
    RunInstallJob(job);

    const fs::path used = MountBase().string() + "-2";
    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallComplete);
    EXPECT_EQ(
        mLog.Count("install", LogLevel::Debug, "\"" + used.string() + "\" has been succesfully mounted."),
        1u);
    ExpectImageGone(image, used);
    // The taken mount points are left as they were.
    EXPECT_EQ(ReadText(MountBase() / "keep.txt"), "mine");
    EXPECT_TRUE(fs::is_directory(MountBase().string() + "-1"));
}

// Images the job cannot install as they are.
struct ImageRoad
{
    const char* mLabel;
    bool mHoldsPackage;
    // When set, these bytes stand in for the tar package.
    std::optional<std::string> mPackageBytes;
    bool mSilent;
    // The exit status that OpenHandler gives for the open.
    int mOpenStatus;
    ProductStatus mState;
    // The image itself is handed to the user.
    bool mOpened;
    // A log line expected exactly once.
    std::string mLine;
};

void PrintTo(const ImageRoad& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ImageRoadTest : public InstallJobTest, public testing::WithParamInterface<ImageRoad>
{
};

TEST_P(ImageRoadTest, EndsAsTheRoadSaysAndUnmounts)
{
    const ImageRoad& row = GetParam();
    const OpenHandler user(mSandbox.Sub("user"), row.mOpenStatus);
    const fs::path image = MakeImage("Product.dmg", row.mHoldsPackage, row.mPackageBytes);
    Installer& job = Job(image, row.mSilent);

    RunInstallJob(job);

    EXPECT_EQ(job.GetStatus(), row.mState);
    EXPECT_FALSE(job.IsBusy());
    EXPECT_EQ(user.Opened(),
              row.mOpened ? std::vector<std::string>{image.string()} : std::vector<std::string>{});
    EXPECT_EQ(mLog.Count("install", Zandrel::Test::LogLineRecorder::AnyLevel, row.mLine), 1u)
        << mLog.GetText();
    EXPECT_EQ(mLog.Count("install", LogLevel::Debug,
                         "\"" + MountBase().string() + "\" has been succesfully mounted."),
              1u);
    ExpectImageGone(image, MountBase());
    // No road installs the package's file.
    EXPECT_FALSE(fs::exists(Root(kPackageFile)));
}

// Bytes that are not a tar package make the helper's INSTALL fail. A silent job then opens the
// image for the user: it completes when that open returns 0 and ends in InstallError when it
// returns 1. A job that is not silent fails without opening anything.
INSTANTIATE_TEST_SUITE_P(
    Roads, ImageRoadTest,
    testing::Values(ImageRoad{"NoPackageSilentIsOpenedForTheUser", false, std::nullopt, true, 0,
                              ProductStatus::InstallComplete, true,
                              "Install firstly failed with silent install then succeed for installer "},
                    ImageRoad{"NoPackageNotSilentFails", false, std::nullopt, false, 0,
                              ProductStatus::InstallError, false, "Error during install of "},
                    ImageRoad{"RefusedByTheHelperIsOpenedForTheUser", true, std::string("not a tar package"),
                              true, 0, ProductStatus::InstallComplete, true,
                              "Install firstly failed with silent install then succeed for installer "},
                    ImageRoad{"RefusedByTheHelperAndAFailedOpenFails", true, std::string("not a tar package"),
                              true, 1, ProductStatus::InstallError, true, "Error during install of "}),
    [](const testing::TestParamInfo<ImageRoad>& info) { return std::string(info.param.mLabel); });

TEST_F(InstallJobTest, IsInProgressWhileTheUserHasTheInstallerOpenAndCompleteAfterwards)
{
    // The open is held until Release, so the test can look at the job in the meantime.
    const OpenHandler user(mSandbox.Sub("user"), 0, true);
    const fs::path image = MakeImage("Product.dmg", true, std::string("not a tar package"));
    Installer& job = Job(image, true);

    // The job runs on another thread, because it blocks while the open is held.
    std::future<void> running = std::async(std::launch::async, [&] { RunInstallJob(job); });
    ASSERT_TRUE(WaitFor([&] { return user.Opened().size() == 1; }, std::chrono::seconds(30)));
    // While the user has the installer open, the job stays in progress and busy, even though the
    // helper's INSTALL has already failed.
    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallInProgress);
    EXPECT_TRUE(job.IsBusy());
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Failed to execute INSTALL "), 1u);
    user.Release();
    // A bounded wait, so a job that never ends fails the test here.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallComplete);
    EXPECT_EQ(user.Opened(), std::vector<std::string>{image.string()});
    ExpectImageGone(image, MountBase());
}

TEST_F(InstallJobTest, AnImageThatDoesNotMountIsOpenedForTheUser)
{
    const OpenHandler user(mSandbox.Sub("user"));
    const fs::path image = Downloads() / "Broken.dmg";
    // These bytes are not a disk image, so mounting fails.
    WriteFile(image, "not a disk image");
    Installer& job = Job(image, false);

    RunInstallJob(job);

    // Handing the image to the user counts as complete, even for a job that is not silent.
    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallComplete);
    EXPECT_EQ(user.Opened(), std::vector<std::string>{image.string()});
    EXPECT_EQ(mLog.Count("install", LogLevel::Info,
                         "\"" + MountBase().string() +
                             "\" has not been mounted. Opening the dmg so that the user can install anyway."),
              1u);
    // The mount folder made for the attempt is removed again.
    EXPECT_FALSE(fs::exists(MountBase()));
}

TEST_F(InstallJobTest, AFileSystemErrorEndsTheJobWithItsTextAndLeavesNothingMounted)
{
    const OpenHandler user(mSandbox.Sub("user"));
    const fs::path image = MakeImage("Product.dmg");
    // A Volumes folder that is a link to itself: looking for a free mount point fails.
    fs::remove(Volumes());
    fs::create_symlink(Volumes(), Volumes());
    Installer& job = Job(image, true);

    RunInstallJob(job);

    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallError);
    EXPECT_FALSE(job.IsBusy());
    // rfind(..., 0) == 0 checks that the error text starts with this prefix.
    EXPECT_EQ(job.GetErrorText().rfind("Failed to run installer " + image.string() + " ", 0), 0u)
        << job.GetErrorText();
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Failed to run installer: "), 1u) << mLog.GetText();
    // No loop device is left for the image.
    EXPECT_EQ(LoopDevicesBackedBy(image), 0);
    EXPECT_EQ(user.Opened(), std::vector<std::string>{});
}

// Jobs that end before anything is mounted or sent.
struct EarlyEnd
{
    const char* mLabel;
    // Prepares the installer file (an image) and returns the job's path.
    std::function<fs::path(const fs::path& image, const fs::path& downloads)> mPrepare;
    // When true, the job's checksum is replaced with one that does not match the file.
    bool mWrongChecksum;
    // The start of the error text; the path and a line feed follow it.
    std::string mErrorStart;
};

void PrintTo(const EarlyEnd& row, std::ostream* out)
{
    *out << row.mLabel;
}

class EarlyEndTest : public InstallJobTest, public testing::WithParamInterface<EarlyEnd>
{
};

TEST_P(EarlyEndTest, EndsInInstallErrorWithItsTextAndMountsNothing)
{
    const EarlyEnd& row = GetParam();
    const FakeHelper helper({Zandrel::Test::CurrentHelperVersion});
    const OpenHandler user(mSandbox.Sub("user"));
    const fs::path image = MakeImage("Product.dmg");
    const fs::path path = row.mPrepare(image, Downloads());
    Installer& job = Job(path, true);
    if (row.mWrongChecksum)
        job.mChecksum = "00000000000000000000000000000000";

    RunInstallJob(job);

    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallError);
    EXPECT_FALSE(job.IsBusy());
    EXPECT_EQ(job.GetErrorText().rfind(row.mErrorStart + path.string() + "\n", 0), 0u) << job.GetErrorText();
    // No "Mounting installer." line appears, so the job ended before the mount step.
    EXPECT_EQ(mLog.Find("Mounting installer.").size(), 0u);
    // Nothing reached the helper, not even a version probe.
    EXPECT_EQ(helper.Received(), std::vector<std::string>{});
    EXPECT_EQ(user.Opened(), std::vector<std::string>{});
    EXPECT_EQ(LoopDevicesBackedBy(image), 0);
}

// MissingInstaller names a file that was never written, LinkedInstaller a symbolic link to the
// image, InstallerOfAnotherUser an image owned by nobody, and FolderOthersCanWrite a copy in a
// folder anyone may write to. The last three are refused before mounting.
INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyEndTest,
    testing::Values(EarlyEnd{"MissingInstaller",
                             [](const fs::path&, const fs::path& downloads)
                             { return downloads / "Missing.dmg"; },
                             false, "Installer file does not exist on disk:\n"},
                    EarlyEnd{"ChecksumMismatch", [](const fs::path& image, const fs::path&) { return image; },
                             true, "Checksum failed "},
                    EarlyEnd{"LinkedInstaller",
                             [](const fs::path& image, const fs::path& downloads)
                             {
                                 fs::create_symlink(image, downloads / "Linked.dmg");
                                 return downloads / "Linked.dmg";
                             },
                             false, "Installer file refused:\n"},
                    EarlyEnd{"InstallerOfAnotherUser",
                             [](const fs::path& image, const fs::path&)
                             {
                                 const passwd* nobody = getpwnam("nobody");
                                 // uid 65534 is used when the system has no entry for nobody.
                                 EXPECT_EQ(chown(image.c_str(), nobody ? nobody->pw_uid : 65534, 0), 0);
                                 return image;
                             },
                             false, "Installer file refused:\n"},
                    EarlyEnd{"FolderOthersCanWrite",
                             [](const fs::path& image, const fs::path& downloads)
                             {
                                 const fs::path open = downloads / "open";
                                 fs::create_directories(open);
                                 // 01777 gives read, write and search to everyone, with the sticky
                                 // bit set.
                                 chmod(open.c_str(), 01777);
                                 fs::copy_file(image, open / "Product.dmg");
                                 return open / "Product.dmg";
                             },
                             false, "Installer file refused:\n"}),
    [](const testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.mLabel); });

// A silent job with one component that is current and two downloaded ones: a zip archive and an
// image holding a package.
class ComponentJobTest : public InstallJobTest
{
protected:
    Installer& ComponentJob(bool imageHoldsPackage)
    {
        // The zip component's tree: one plist, to be extracted under the target folder.
        const fs::path stage = mSandbox.Sub("zip-stage");
        WriteFile(stage / "Plugins/Effect.bundle/Info.plist", "<plist>effect</plist>");
        const fs::path archive = Downloads() / "Effects.zip";
        EXPECT_TRUE(ZipFolder(stage, archive));
        const fs::path image = MakeImage("Content.dmg", imageHoldsPackage);
        // The job's own single installer, Product.dmg, is not made here;
        // AProductDownloadedAsOneInstallerIsInstalledAsOne makes it and resets the checksum.
        Installer& job = Job(Downloads() / "Product.dmg", true);
        // Components install under Shared in the install root, where the tests read them back.
        job.SetTargetFolder(Root("Shared"));
        int state = 0;
        job.AddComponent("https://host/Core.zip", "", (Downloads() / "Core.zip").string(), "h0", "h0", state,
                         false, "core", "Core", "1");
        job.AddComponent("https://host/Effects.zip", ComputeFileMd5(archive.string()), archive.string(),
                         "old", "h1", state, false, "effects", "Effects", "2");
        job.AddComponent("https://host/Content.dmg", ComputeFileMd5(image.string()), image.string(), "old",
                         "h2", state, false, "content", "Content", "3");
        // What the update manager sets once both downloads are complete.
        job.mComponents[1].SetStatus(ProductStatus::InstallerAvailable);
        job.mComponents[2].SetStatus(ProductStatus::InstallerAvailable);
        return job;
    }
};

TEST_F(ComponentJobTest, InstallsEveryDownloadedComponent)
{
    const OpenHandler user(mSandbox.Sub("user"));
    Installer& job = ComponentJob(true);

    RunInstallJob(job);

    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallComplete);
    // The current component is left as it was.
    EXPECT_EQ(job.mComponents[0].GetStatus(), ProductStatus::UpToDate);
    EXPECT_EQ(job.mComponents[1].GetStatus(), ProductStatus::InstallComplete);
    EXPECT_EQ(job.mComponents[2].GetStatus(), ProductStatus::InstallComplete);
    // The zip was extracted under the target folder.
    EXPECT_EQ(ReadText(Root("Shared/Plugins/Effect.bundle/Info.plist")), "<plist>effect</plist>");
    EXPECT_EQ(ReadText(Root(kPackageFile)), "<plist>Content.dmg</plist>");
    EXPECT_EQ(mLog.Count("install", LogLevel::Notice,
                         "Install ok for installer \"" + (MountBase() / "Product.pkg").string() + "\""),
              1u);
    // Only the component image was mounted, and it is gone.
    ExpectImageGone(job.mComponents[2].mFilePath, MountBase());
    EXPECT_EQ(user.Opened(), std::vector<std::string>{});
}

TEST_F(ComponentJobTest, AComponentImageWithoutPackageFailsTheJobAndIsUnmounted)
{
    const OpenHandler user(mSandbox.Sub("user"));
    Installer& job = ComponentJob(false);

    RunInstallJob(job);

    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallError);
    EXPECT_FALSE(job.IsBusy());
    // Effects comes before Content in the list and was already installed when Content failed.
    EXPECT_EQ(job.mComponents[1].GetStatus(), ProductStatus::InstallComplete);
    // The install file name is empty, because the image holds no package.
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Cannot find install file \"\""), 1u) << mLog.GetText();
    EXPECT_EQ(mLog.Count("install", LogLevel::Error,
                         "Failed to run installer: \"" + job.mComponents[2].mFilePath + "\""),
              1u);
    ExpectImageGone(job.mComponents[2].mFilePath, MountBase());
}

TEST_F(ComponentJobTest, AProductDownloadedAsOneInstallerIsInstalledAsOne)
{
    const OpenHandler user(mSandbox.Sub("user"));
    Installer& job = ComponentJob(true);
    // Downloaded with the silent flag clear: no component was marked available, the single
    // installer was fetched instead.
    job.mComponents[1].SetStatus(ProductStatus::UpdateNeeded);
    job.mComponents[2].SetStatus(ProductStatus::UpdateNeeded);
    const fs::path single = MakeImage("Product.dmg");
    job.mChecksum = ComputeFileMd5(single.string());
    // The job still has components, yet with none of them InstallerAvailable it installs the
    // single image.
    ASSERT_TRUE(job.UsesComponents());

    RunInstallJob(job);

    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallComplete);
    EXPECT_EQ(ReadText(Root(kPackageFile)), "<plist>Product.dmg</plist>");
    // No component was installed, so Shared was never made.
    EXPECT_FALSE(fs::exists(Root("Shared")));
    ExpectImageGone(single, MountBase());
}

TEST_F(ComponentJobTest, AComponentProductGoesFromDownloadToInstallInComponentMode)
{
    const OpenHandler user(mSandbox.Sub("user"));
    Installer& job = ComponentJob(true);
    const std::string effects = job.mComponents[1].mFilePath;
    const std::string content = job.mComponents[2].mFilePath;
    const std::string effectsBytes = ReadText(effects);
    const std::string contentBytes = ReadText(content);
    // Removed so that the first ComputeStatus finds no component downloaded.
    fs::remove(effects);
    fs::remove(content);
    job.SetStatus(ProductStatus::Unknown);

    // Before the download: component mode, two components to fetch.
    job.ComputeStatus("1.0", "2.0");
    // Two components are still to fetch, so the job needs an update.
    EXPECT_EQ(job.GetStatus(), ProductStatus::UpdateNeeded);
    EXPECT_TRUE(job.UsesComponents());
    // One component arrived, and the update manager confirmed it: the download counts as paused.
    WriteFile(effects, effectsBytes);
    ASSERT_TRUE(job.WriteConfirmFile("", ".zip", effects));
    job.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(job.GetStatus(), ProductStatus::DownloadPaused);
    EXPECT_EQ(job.mComponents[1].GetStatus(), ProductStatus::InstallerAvailable);
    // Both arrived and confirmed: the job is ready to install.
    WriteFile(content, contentBytes);
    ASSERT_TRUE(job.WriteConfirmFile("", ".dmg", content));
    job.ComputeStatus("1.0", "2.0");
    ASSERT_EQ(job.GetStatus(), ProductStatus::InstallerAvailable);

    // Set as the other tests start a job, then run on this thread.
    job.SetStatus(ProductStatus::InstallInProgress);
    RunInstallJob(job);

    EXPECT_EQ(job.GetStatus(), ProductStatus::InstallComplete);
    EXPECT_EQ(ReadText(Root("Shared/Plugins/Effect.bundle/Info.plist")), "<plist>effect</plist>");
    EXPECT_EQ(ReadText(Root(kPackageFile)), "<plist>Content.dmg</plist>");
    ExpectImageGone(content, MountBase());
}

// Uninstallers the helper runs, by how they end.
class UninstallJobTest : public InstallJobTest,
                         public testing::WithParamInterface<std::pair<int, ProductStatus>>
{
};

TEST_P(UninstallJobTest, CompletesOnlyWhenTheUninstallerSucceeds)
{
    // A name with a blank, which the UNINSTA command must carry inside its quotes.
    const std::string uninstaller = mSandbox.Sub("Product Uninstaller");
    WriteFile(uninstaller,
              "#!/bin/sh\ntouch '" + mSandbox.Sub("ran") + "'\nexit " + std::to_string(GetParam().first) +
                  "\n",
              0755);
    // A job of its own, kept outside mJobs, since RunUninstallJob runs on this thread.
    Installer job;
    job.SetUninstallerPath(uninstaller);
    job.SetStatus(ProductStatus::UninstallInProgress);

    RunUninstallJob(job);

    // Exit 0 gives UninstallComplete; exit 1 leaves the job in UninstallInProgress.
    EXPECT_EQ(job.GetStatus(), GetParam().second);
    EXPECT_FALSE(job.IsBusy());
    // The mark shows the script ran in both cases.
    EXPECT_TRUE(fs::exists(mSandbox.Sub("ran")));
    EXPECT_EQ(mLog.Count("install", LogLevel::Notice, "Open uninstaller " + uninstaller), 1u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, UninstallJobTest,
                         testing::Values(std::make_pair(0, ProductStatus::UninstallComplete),
                                         std::make_pair(1, ProductStatus::UninstallInProgress)),
                         [](const testing::TestParamInfo<std::pair<int, ProductStatus>>& info)
                         { return "Exit" + std::to_string(info.param.first); });

TEST_F(InstallJobTest, AnUninstallerPathWithAQuoteInsideIsNotSent)
{
    const FakeHelper helper({Zandrel::Test::CurrentHelperVersion});
    Installer job;
    // Inside one enclosing pair, this would read as two paths.
    job.SetUninstallerPath("/opt/a\" \"/bin/evil");
    job.SetStatus(ProductStatus::UninstallInProgress);

    RunUninstallJob(job);

    // Nothing ran, so the status stays as it was set.
    EXPECT_EQ(job.GetStatus(), ProductStatus::UninstallInProgress);
    // Refused before any connection: not even a version probe was sent.
    EXPECT_EQ(helper.Received(), std::vector<std::string>{});
    EXPECT_EQ(
        mLog.Count("install", LogLevel::Error, "Cannot send an uninstaller path holding a double quote: "),
        1u);
}

} // namespace
} // namespace Zandrel::UpdateManager
