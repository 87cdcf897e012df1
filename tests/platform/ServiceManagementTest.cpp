/*
 * Tests SMJobBless and SMJobRemove against a HelperSandbox that provides a bundle, a helper folder
 * and an install root. Each test first places a bundle with UseBundle, then blesses through
 * HelperSandbox::Bless or calls SMJobBless directly. It then checks the installed file under
 * helpers, the running job found through JobPid, and that job's process through /proc. The fixture
 * skips every test when the process is not root. The parameterised suites either break the sandbox
 * in one way per row or mount a small tmpfs on the helper folder, and they expect the bless to
 * fail with no job running; for the full disk they also expect the folder to be unchanged.
 */
#include "platform/ServiceManagement.h"
#include "platform/FileDescriptor.h"
#include "support/HelperSandbox.h"
#include "support/RequireRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace Zandrel::Test
{
namespace
{
using Platform::FileDescriptor;

// Blessing installs a root-owned helper into a root-owned folder: it needs root.
class JobBlessTest : public testing::Test
{
protected:
    // This runs before every test in this fixture and in its subclasses, so the failure and
    // full-disk suites also skip when the process is not root.
    void SetUp() override { ZANDREL_REQUIRE_ROOT("the blessed helper and its folder are owned by root"); }

    std::string InstalledHelper() const
    {
        // The helper is installed under helpers with the launch label as its file name, which is
        // the same name the failure rows use inside the bundle.
        return mSandbox.Sub("helpers/" + std::string(IPC::HelperLaunchLabel));
    }

    HelperSandbox mSandbox;
};

TEST_F(JobBlessTest, InstallsAndStartsTheBundledHelperAsRoot)
{
    // The second argument is the helper to put in the bundle; with nullopt the bundle has none, as
    // the BundleWithoutHelper row shows.
    mSandbox.UseBundle("Updater", CurrentHelper, std::nullopt);

    ASSERT_TRUE(HelperSandbox::Bless());

    struct stat info
    {
    };
    ASSERT_EQ(stat(InstalledHelper().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    // Only the permission bits are compared, with the file type masked off: 0544 is read and
    // execute for the owner, read only for group and others, and no setuid, setgid or sticky bit.
    EXPECT_EQ(info.st_mode & 07777, 0544u);
    const pid_t pid = mSandbox.JobPid();
    ASSERT_NE(pid, 0);
    // The job must be running the installed copy, not the file inside the bundle.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), InstalledHelper());
    // The environ file holds NUL-separated entries, so each expected entry is matched with its
    // trailing NUL to rule out a longer value that shares the prefix.
    const std::string variables = Zandrel::Test::ReadWholeFile("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(variables.find(std::string("ZANDREL_BLESSED_UID=") + std::to_string(getuid()) + '\0'),
              std::string::npos);
    EXPECT_NE(variables.find("ZANDREL_INSTALL_ROOT=" + mSandbox.Sub("root") + '\0'), std::string::npos);
}

TEST_F(JobBlessTest, StartsTheJobDetachedFromItsStarter)
{
    // The test holds this descriptor open across the bless; the loop at the end checks that the
    // job did not inherit it.
    const FileDescriptor inherited(open("/dev/zero", O_RDONLY));
    ASSERT_TRUE(inherited);
    mSandbox.UseBundle("Updater", CurrentHelper, std::nullopt);

    ASSERT_TRUE(HelperSandbox::Bless());

    const pid_t pid = mSandbox.JobPid();
    ASSERT_NE(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = ReadWholeFile(proc + "/stat");
    // The command name in stat sits in parentheses and may itself contain spaces or parentheses.
    // Parsing therefore starts two characters past the last ')', at the state field, which is
    // followed by the parent pid, the process group and the session.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    fields >> state >> parent >> group >> session;
    // A session id equal to the pid means the job leads its own session.
    EXPECT_EQ(session, pid);
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), "/dev/null");
    // The job closes its ready descriptor after it has written the byte, perhaps while this
    // walks the list: one gone by the time it is read was not the inherited one, which stays.
    for (const fs::directory_entry& descriptor : fs::directory_iterator(proc + "/fd"))
    {
        std::error_code gone;
        const fs::path target = fs::read_symlink(descriptor.path(), gone);
        // The race described above only allows an entry to vanish; any other error fails the test.
        EXPECT_TRUE(!gone || gone == std::errc::no_such_file_or_directory) << gone.message();
        EXPECT_NE(target, "/dev/zero") << descriptor.path();
    }
}

TEST_F(JobBlessTest, ReplacesARunningOlderHelper)
{
    mSandbox.UseBundle("Old", OldHelper, std::nullopt);
    ASSERT_TRUE(HelperSandbox::Bless());
    const pid_t old = mSandbox.JobPid();
    mSandbox.UseBundle("New", CurrentHelper, std::nullopt);

    ASSERT_TRUE(HelperSandbox::Bless());

    EXPECT_NE(mSandbox.JobPid(), 0);
    EXPECT_NE(mSandbox.JobPid(), old);
    // kill with signal 0 sends nothing and only probes the pid, so a failure means the old job is
    // gone.
    EXPECT_NE(kill(old, 0), 0);
    // The installed copy is recognised as the new helper by its size matching CurrentHelper's.
    EXPECT_EQ(fs::file_size(InstalledHelper()), fs::file_size(CurrentHelper));
}

TEST_F(JobBlessTest, StopsTheJobOnRemoval)
{
    mSandbox.UseBundle("Updater", CurrentHelper, std::nullopt);
    ASSERT_TRUE(HelperSandbox::Bless());
    const pid_t pid = mSandbox.JobPid();

    // Removal stops the job but leaves the installed file, and a second removal of the same label
    // fails.
    EXPECT_TRUE(SMJobRemove(kSMDomainSystemLaunchd, HelperSandbox::Label().Get(), nullptr, true, nullptr));

    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(mSandbox.JobPid(), 0);
    EXPECT_TRUE(fs::exists(InstalledHelper()));
    EXPECT_FALSE(SMJobRemove(kSMDomainSystemLaunchd, HelperSandbox::Label().Get(), nullptr, true, nullptr));
}

TEST_F(JobBlessTest, RefusesWithoutTheRight)
{
    mSandbox.UseBundle("Updater", CurrentHelper, std::nullopt);
    AuthorizationRef authorization = nullptr;
    // A fresh authorization that was never granted the bless right.
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization), 0);

    EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, HelperSandbox::Label().Get(), authorization, nullptr));
    // A null authorization is refused in the same way as one without the right.
    EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, HelperSandbox::Label().Get(), nullptr, nullptr));

    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    // Neither refused call installs the helper or starts a job.
    EXPECT_FALSE(fs::exists(InstalledHelper()));
    EXPECT_EQ(mSandbox.JobPid(), 0);
}

// One way of breaking the sandbox: a label that names the row, and a function applied after the
// working bundle is in place.
struct BlessFailure
{
    const char* mLabel;
    void (*mBreak)(HelperSandbox& sandbox);
};

// Lets googletest print a row by its label instead of its raw bytes.
void PrintTo(const BlessFailure& row, std::ostream* out)
{
    *out << row.mLabel;
}

class JobBlessFailureTest : public JobBlessTest, public testing::WithParamInterface<BlessFailure>
{
};

TEST_P(JobBlessFailureTest, FailsWithoutStartingAnything)
{
    mSandbox.UseBundle("Updater", CurrentHelper, std::nullopt);
    // The break runs after the working bundle exists, so a row alters that bundle or the helper
    // folder, or sets up another bundle with UseBundle.
    GetParam().mBreak(mSandbox);

    EXPECT_FALSE(HelperSandbox::Bless());

    EXPECT_EQ(mSandbox.JobPid(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, JobBlessFailureTest,
    testing::Values(
        BlessFailure{"BundleWithoutHelper",
                     [](HelperSandbox& sandbox) { sandbox.UseBundle("Empty", std::nullopt, std::nullopt); }},
        BlessFailure{"HelperNotExecutable",
                     [](HelperSandbox& sandbox)
                     {
                         const std::string bundle = sandbox.UseBundle("Plain", std::nullopt, std::nullopt);
                         // The helper file exists but has no execute bit, because ofstream creates
                         // it without one.
                         std::ofstream(bundle + "/Contents/Library/LaunchServices/" + IPC::HelperLaunchLabel)
                             << "data";
                     }},
        BlessFailure{"HelperFolderWritableByOthers",
                     [](HelperSandbox& sandbox) { chmod(sandbox.Sub("helpers").c_str(), 0777); }},
        BlessFailure{
            "HelperFolderOwnedByAnotherUser", [](HelperSandbox& sandbox)
            { [[maybe_unused]] const int changed = chown(sandbox.Sub("helpers").c_str(), 65534, 65534); }},
        BlessFailure{"HelperThatNeverServes",
                     [](HelperSandbox& sandbox)
                     {
                         const std::string bundle = sandbox.UseBundle("Broken", std::nullopt, std::nullopt);
                         const std::string helper =
                             bundle + "/Contents/Library/LaunchServices/" + IPC::HelperLaunchLabel;
                         // A script that runs but exits at once with status 3, so the job starts
                         // yet never serves.
                         std::ofstream(helper) << "#!/bin/sh\nexit 3\n";
                         chmod(helper.c_str(), 0755);
                     }}),
    [](const testing::TestParamInfo<BlessFailure>& info) { return std::string(info.param.mLabel); });

// Where the bless finds the helper folder on a disk with room for less than the helper's copy: a
// tmpfs of that size mounted on it, unmounted when the test ends.
struct FullDiskCase
{
    const char* mLabel;
    // The executable installed before, if any; the disk holds it and half of the new copy.
    const char* mInstalled;
};

void PrintTo(const FullDiskCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class JobBlessOnAFullDiskTest : public JobBlessTest, public testing::WithParamInterface<FullDiskCase>
{
protected:
    ~JobBlessOnAFullDiskTest() override
    {
        // Detached, so that the unmount cannot wait on anything the test left open there.
        if (mMounted)
            umount2(mSandbox.Sub("helpers").c_str(), MNT_DETACH);
    }

    // Mounts a tmpfs of size bytes (rounded up to pages) that only root may write, as the bless
    // requires; 0 when mounted, else the error.
    int MountHelperFolder(std::uintmax_t size)
    {
        // The size is the tmpfs limit in bytes; MS_NOSUID and MS_NODEV make the mount ignore
        // setuid bits and device files.
        const std::string options = "size=" + std::to_string(size) + ",mode=0755";
        if (mount("tmpfs", mSandbox.Sub("helpers").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0)
            return errno;
        // Recorded so that the destructor unmounts only what this fixture mounted.
        mMounted = true;
        return 0;
    }

    bool mMounted = false;
};

// Every entry of folder with its size and a hash of its bytes: a failure then names what changed
// without printing an executable.
std::map<std::string, std::string> SummariseFolder(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& item : fs::directory_iterator(folder))
    {
        const std::string bytes = ReadWholeFile(item.path().string());
        // Entries are keyed by file name, so comparing two summaries also catches a file that was
        // added or removed, such as a leftover partial copy.
        files[item.path().filename().string()] =
            std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
    }
    return files;
}

TEST_P(JobBlessOnAFullDiskTest, FailsAndInstallsNoShortExecutable)
{
    const char* installed = GetParam().mInstalled;
    // The room is the old executable's size plus half of the new one. For example, with nothing
    // installed and a 1000-byte helper, room = 0 + 1000 / 2 = 500 bytes, so no complete new copy
    // fits alongside whatever was there before.
    const std::uintmax_t room = (installed ? fs::file_size(installed) : 0) + fs::file_size(CurrentHelper) / 2;
    const int error = MountHelperFolder(room);
    // When this process may not mount, the test is skipped rather than failed.
    if (error == EPERM)
        GTEST_SKIP() << "this process may not mount the tmpfs that stands for a full disk";
    ASSERT_EQ(error, 0) << std::strerror(error);
    if (installed)
    {
        // The older executable is placed as an earlier bless would leave it, with the same 0544
        // mode.
        fs::copy_file(installed, InstalledHelper());
        ASSERT_EQ(chmod(InstalledHelper().c_str(), 0544), 0);
    }
    const std::map<std::string, std::string> before = SummariseFolder(mSandbox.Sub("helpers"));
    mSandbox.UseBundle("Updater", CurrentHelper, std::nullopt);

    EXPECT_FALSE(HelperSandbox::Bless());

    // Every file must match its earlier size and hash: no partial new copy is left, and an older
    // helper stays intact.
    EXPECT_EQ(SummariseFolder(mSandbox.Sub("helpers")), before);
    EXPECT_EQ(mSandbox.JobPid(), 0);
}

// One row starts with an empty folder and the other with OldHelper already installed.
INSTANTIATE_TEST_SUITE_P(Cases, JobBlessOnAFullDiskTest,
                         testing::Values(FullDiskCase{"NothingInstalledBefore", nullptr},
                                         FullDiskCase{"AnOlderHelperInstalled", OldHelper}),
                         [](const testing::TestParamInfo<FullDiskCase>& info)
                         { return std::string(info.param.mLabel); });
} // namespace
} // namespace Zandrel::Test
