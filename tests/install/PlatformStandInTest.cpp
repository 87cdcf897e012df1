/*
 * Tests CoreFoundation bundle lookup, Authorization rights, and the SMJobBless and SMJobRemove
 * calls as they behave in this build, each against a HelperSandbox that sets up the bundle and the
 * helpers folder. The CoreFoundation tests read paths out of URLs and run a probe copied in and
 * out of a bundle. The Authorization tests ask for the bless right with different flags, and one
 * forks a child that becomes user 65534. The JobBless tests bless a bundle's helper and then
 * inspect the installed file and the running job through /proc.
 */
#include "install/HelperSandbox.h"
#include "platform/Security_internal.h"
#include "tools/HelperProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace Zandrel::UpdateManager
{
namespace
{
// Takes ownership of url and releases it, so callers pass the result of a Copy call straight in; a
// null URL gives "none".
std::string PathOf(CFURLRef url)
{
    if (!url)
        return "none";
    const CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    char buffer[1024] = "";
    CFStringGetCString(path, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(path);
    CFRelease(url);
    return buffer;
}

// Path of InstallHelper-Info.plist among the main bundle's resources, or "none" when there is
// none.
std::string HelperPlistPath()
{
    return PathOf(CFBundleCopyResourceURL(CFBundleGetMainBundle(), CFSTR("InstallHelper-Info.plist"), nullptr,
                                          nullptr));
}

// Output of a program run without a shell.
std::string RunAndRead(const std::string& program)
{
    InstallHelper::TestProcess process({program}, {}, false);
    // Waits for the program to end before its output is read.
    process.Wait();
    return process.Output();
}

// Runs the body in a child process that has become the user nobody; its exit status.
template <typename Body>
int RunAsNobody(Body body)
{
    // The child sets its group before its user, because after setuid to an unprivileged user it
    // could no longer change its group. The child exits 99 if either call fails, and the parent
    // returns -1 if the child did not exit normally.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(setgid(65534) == 0 && setuid(65534) == 0 ? body() : 99);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks only for the bless right; flags decide whether the request may prompt and extend rights.
OSStatus AskBlessRight(AuthorizationRef authorization, AuthorizationFlags flags)
{
    AuthorizationItem right{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
    AuthorizationRights rights{1, &right};
    return AuthorizationCopyRights(authorization, &rights, nullptr, flags, nullptr);
}

class CoreFoundationTest : public testing::Test
{
protected:
    HelperSandbox mSandbox;
};

TEST_F(CoreFoundationTest, FindsResourcesOfTheMainBundle)
{
    // UseBundle returns the bundle's path, and the main bundle resolves to that path.
    const std::string bundle = mSandbox.UseBundle("Updater", std::nullopt, InfoPlistWithVersion("1.0.0"));

    EXPECT_EQ(PathOf(CFBundleCopyBundleURL(CFBundleGetMainBundle())), bundle);
    EXPECT_EQ(HelperPlistPath(), bundle + "/Contents/Resources/InstallHelper-Info.plist");
    EXPECT_EQ(
        PathOf(CFBundleCopyResourceURL(CFBundleGetMainBundle(), CFSTR("Missing.plist"), nullptr, nullptr)),
        "none");
}

TEST_F(CoreFoundationTest, TakesTheAppAroundTheRunningExecutableAsMainBundle)
{
    const std::string bundle = mSandbox.UseBundle("Probe", std::nullopt, InfoPlistWithVersion("1.0.0"));
    // With the variable cleared, the probe has to place its main bundle from its executable.
    // Inside Contents/MacOS it reports the bundle and its plist; a copy outside reports its own
    // folder and "none".
    unsetenv("ZANDREL_MAIN_BUNDLE");
    const std::string inside = bundle + "/Contents/MacOS/probe";
    fs::copy_file(ZANDREL_BUNDLE_PROBE, inside);
    const std::string outside = mSandbox.Sub("probe");
    fs::copy_file(ZANDREL_BUNDLE_PROBE, outside);

    EXPECT_EQ(RunAndRead(inside), bundle + "\n" + bundle + "/Contents/Resources/InstallHelper-Info.plist\n");
    EXPECT_EQ(RunAndRead(outside), mSandbox.Sub("") + "\nnone\n");
}

TEST_F(CoreFoundationTest, RefusesAPathThatDoesNotFitTheBuffer)
{
    const CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, "abc", kCFStringEncodingUTF8);
    // "abc" needs four bytes with its terminator, so three bytes are refused and four fit exactly.
    char small[3];
    char exact[4];
    EXPECT_FALSE(CFStringGetCString(text, small, sizeof small, kCFStringEncodingUTF8));
    EXPECT_TRUE(CFStringGetCString(text, exact, sizeof exact, kCFStringEncodingUTF8));
    EXPECT_STREQ(exact, "abc");
    CFRelease(text);
}

TEST(AuthorizationTest, GrantsTheBlessRightToAnAdministrator)
{
    AuthorizationRef authorization = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization),
              errAuthorizationSuccess);
    // With default flags the first request cannot prompt, so it is denied and the right is not
    // held. Once an interactive request grants it, a default request succeeds as well.
    EXPECT_EQ(AskBlessRight(authorization, kAuthorizationFlagDefaults), errAuthorizationDenied);
    EXPECT_FALSE(AuthorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper));

    EXPECT_EQ(
        AskBlessRight(authorization, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights),
        errAuthorizationSuccess);
    EXPECT_TRUE(AuthorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper));
    EXPECT_EQ(AskBlessRight(authorization, kAuthorizationFlagDefaults), errAuthorizationSuccess);
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
}

TEST(AuthorizationTest, RefusesWhenTheUserCancels)
{
    // With this variable set, the interactive request comes back as canceled instead of granted.
    setenv("ZANDREL_AUTHORIZATION_REFUSE", "1", 1);
    AuthorizationRef authorization = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization),
              errAuthorizationSuccess);
    EXPECT_EQ(
        AskBlessRight(authorization, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights),
        errAuthorizationCanceled);
    EXPECT_FALSE(AuthorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper));
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    unsetenv("ZANDREL_AUTHORIZATION_REFUSE");
}

TEST(AuthorizationTest, NeverGrantsAnOrdinaryUser)
{
    // The body returns 0 only when the interactive request is denied, the silent one is refused
    // for needing interaction, and the right is not held. It returns 1 if creation fails and 2
    // otherwise.
    const int status = RunAsNobody(
        []
        {
            AuthorizationRef authorization = nullptr;
            if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != 0)
                return 1;
            const OSStatus interactive = AskBlessRight(authorization, kAuthorizationFlagInteractionAllowed |
                                                                          kAuthorizationFlagExtendRights);
            const OSStatus silent = AskBlessRight(authorization, kAuthorizationFlagExtendRights);
            const bool holds = AuthorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper);
            AuthorizationFree(authorization, kAuthorizationFlagDefaults);
            return interactive == errAuthorizationDenied && silent == errAuthorizationInteractionNotAllowed &&
                           !holds
                       ? 0
                       : 2;
        });
    EXPECT_EQ(status, 0);
}

class JobBlessTest : public testing::Test
{
protected:
    // Where a blessing installs the helper inside the sandbox.
    std::string InstalledHelper() const { return mSandbox.Sub("helpers/com.Zandrel.InstallHelper"); }

    HelperSandbox mSandbox;
};

TEST_F(JobBlessTest, InstallsAndStartsTheBundledHelperAsRoot)
{
    mSandbox.UseBundle("Updater", CurrentHelper, std::nullopt);

    ASSERT_TRUE(HelperSandbox::Bless());

    struct stat info
    {
    };
    // The installed copy must be owned by root with mode 0544.
    ASSERT_EQ(stat(InstalledHelper().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0544u);
    const pid_t pid = mSandbox.JobPid();
    ASSERT_NE(pid, 0);
    // The running job executes the installed copy, not the one inside the bundle.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), InstalledHelper());
    const std::string variables = Zandrel::Test::ReadWholeFile("/proc/" + std::to_string(pid) + "/environ");
    // Entries in /proc environ end with a NUL, so the trailing '\0' makes the value match whole;
    // uid 100 does not match 1000.
    EXPECT_NE(variables.find(std::string("ZANDREL_BLESSED_UID=") + std::to_string(getuid()) + '\0'),
              std::string::npos);
    EXPECT_NE(variables.find("ZANDREL_INSTALL_ROOT=" + mSandbox.Sub("root") + '\0'), std::string::npos);
}

TEST_F(JobBlessTest, ReplacesARunningOlderHelper)
{
    mSandbox.UseBundle("Old", OldHelper, std::nullopt);
    ASSERT_TRUE(HelperSandbox::Bless());
    const pid_t old = mSandbox.JobPid();
    mSandbox.UseBundle("New", CurrentHelper, std::nullopt);

    // Blessing the new bundle replaces the old job: there is a new pid, the old process is gone,
    // and the installed file has the current helper's size.
    ASSERT_TRUE(HelperSandbox::Bless());

    EXPECT_NE(mSandbox.JobPid(), 0);
    EXPECT_NE(mSandbox.JobPid(), old);
    EXPECT_NE(kill(old, 0), 0);
    EXPECT_EQ(fs::file_size(InstalledHelper()), fs::file_size(CurrentHelper));
}

TEST_F(JobBlessTest, StopsTheJobOnRemoval)
{
    mSandbox.UseBundle("Updater", CurrentHelper, std::nullopt);
    ASSERT_TRUE(HelperSandbox::Bless());
    const pid_t pid = mSandbox.JobPid();

    // Removal stops the job but leaves the installed file; a second removal fails because no job
    // is left.
    EXPECT_TRUE(
        SMJobRemove(kSMDomainSystemLaunchd, CFSTR("com.Zandrel.InstallHelper"), nullptr, true, nullptr));

    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(mSandbox.JobPid(), 0);
    EXPECT_TRUE(fs::exists(InstalledHelper()));
    EXPECT_FALSE(
        SMJobRemove(kSMDomainSystemLaunchd, CFSTR("com.Zandrel.InstallHelper"), nullptr, true, nullptr));
}

TEST_F(JobBlessTest, RefusesWithoutTheRight)
{
    mSandbox.UseBundle("Updater", CurrentHelper, std::nullopt);
    AuthorizationRef authorization = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization), 0);

    // Both a fresh authorization that lacks the right and a null one are refused, and nothing is
    // installed or started.
    EXPECT_FALSE(
        SMJobBless(kSMDomainSystemLaunchd, CFSTR("com.Zandrel.InstallHelper"), authorization, nullptr));
    EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, CFSTR("com.Zandrel.InstallHelper"), nullptr, nullptr));

    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    EXPECT_FALSE(fs::exists(InstalledHelper()));
    EXPECT_EQ(mSandbox.JobPid(), 0);
}

// mBreak spoils a sandbox that already holds a working bundle, so each row changes one thing.
struct BlessFailure
{
    const char* mLabel;
    void (*mBreak)(HelperSandbox& sandbox);
};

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
                         // The helper is written as plain data without an execute bit.
                         const std::string bundle = sandbox.UseBundle("Plain", std::nullopt, std::nullopt);
                         std::ofstream(bundle + "/Contents/Library/LaunchServices/com.Zandrel.InstallHelper")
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
                         // The helper runs but exits with status 3 at once, so it never serves.
                         const std::string bundle = sandbox.UseBundle("Broken", std::nullopt, std::nullopt);
                         const std::string helper =
                             bundle + "/Contents/Library/LaunchServices/com.Zandrel.InstallHelper";
                         std::ofstream(helper) << "#!/bin/sh\nexit 3\n";
                         chmod(helper.c_str(), 0755);
                     }}),
    [](const testing::TestParamInfo<BlessFailure>& info) { return std::string(info.param.mLabel); });
} // namespace
} // namespace Zandrel::UpdateManager
