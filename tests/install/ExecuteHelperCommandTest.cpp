/*
 * Tests ExecuteHelperCommand, which asks a privileged helper for its version, blesses a new helper
 * when the bundle's Info.plist version differs or cannot be used, then sends a command and expects
 * the reply ok. HelperSandbox supplies the updater bundle, the installed helper, a root folder and
 * the job's pid. FakeHelper answers with a chosen version, delay and reply, and records every
 * message it receives. Every test requires root. Parameterised tables cover which bundles lead to
 * blessing and which replies count as success. The last tests send real install and uninstall
 * commands built by BuildInstallCommand and BuildUninstallCommand.
 */
#include "updatemanager/src/install/HelperCommand.h"

#include "install/FakeHelper.h"
#include "support/HelperSandbox.h"
#include "support/LogLineRecorder.h"
#include "support/PackageTestSupport.h"
#include "support/RequireRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace Zandrel::UpdateManager
{
namespace
{
using Test::CurrentHelper;
using Test::FakeHelper;
using Test::HelperSandbox;
using Test::InfoPlistWithVersion;
using Test::OldHelper;

// One such log line appears per blessing, so counting it tells whether ExecuteHelperCommand
// decided to bless.
const char* const kNeedBless = "Need to InstallHelper";
const char* const kBlessFailed = "Failed to InstallHelper";
// Tests look for this folder under the sandbox root after CREAQVX to show that the command reached
// the helper.
const char* const kSharedFolder = "Library/Zandrel/Zandrel Hub";

// What the helper received after its version was asked for, once or more: a probe answered later
// than its short time-out (a loaded machine) is asked again.
std::vector<std::string> ReceivedAfterTheProbe(const FakeHelper& helper)
{
    // find_if stops at the first message that is not GETVERSION, so every leading probe is dropped
    // however many retries there were; the test fails if there were none.
    std::vector<std::string> received = helper.Received();
    const auto probes = std::find_if(received.begin(), received.end(),
                                     [](const std::string& text) { return text != "GETVERSION"; });
    EXPECT_NE(probes, received.begin()) << "the version was never asked for";
    received.erase(received.begin(), probes);
    return received;
}

class ExecuteHelperCommandTest : public testing::Test
{
protected:
    // The log lives in the sandbox folder; mSandbox is declared before mLog, so it exists when the
    // recorder is built.
    ExecuteHelperCommandTest() : mLog(boost::filesystem::path(mSandbox.Sub("")), {"install debug"}) {}

    // The helper serves a root-owned folder and blessing installs it owned by root.
    void SetUp() override { ZANDREL_REQUIRE_ROOT("the helper and its folders are owned by root"); }

    // The bundle an updater of the current version carries.
    void UseCurrentBundle() { mSandbox.UseBundle("Updater", CurrentHelper, InfoPlistWithVersion("1.0.0")); }

    // A helper of that kind, blessed and running before the test's call.
    void InstallHelper(const char* helper)
    {
        mSandbox.UseBundle("Installed", std::string(helper), std::nullopt);
        ASSERT_TRUE(HelperSandbox::Bless());
        // A running job has a nonzero pid; tests compare pids to tell whether blessing replaced
        // the helper.
        ASSERT_NE(mSandbox.JobPid(), 0);
    }

    HelperSandbox mSandbox;
    Zandrel::Test::LogLineRecorder mLog;
};

TEST_F(ExecuteHelperCommandTest, BlessesAMissingHelperThenSendsTheCommand)
{
    UseCurrentBundle();

    EXPECT_TRUE(ExecuteHelperCommand("CREAQVX"));

    EXPECT_EQ(mLog.Find(kNeedBless).size(), 1u);
    EXPECT_NE(mSandbox.JobPid(), 0);
    EXPECT_TRUE(fs::is_directory(mSandbox.Root(kSharedFolder)));
}

TEST_F(ExecuteHelperCommandTest, TalksToAMatchingHelperWithoutBlessing)
{
    UseCurrentBundle();
    ASSERT_TRUE(ExecuteHelperCommand("CREAQVX"));
    const pid_t pid = mSandbox.JobPid();
    // Removing Library shows that the second call creates the shared folder again by sending the
    // command, while the bless line stays at one and the pid is unchanged.
    fs::remove_all(mSandbox.Root("Library"));

    EXPECT_TRUE(ExecuteHelperCommand("CREAQVX"));

    EXPECT_EQ(mLog.Find(kNeedBless).size(), 1u);
    EXPECT_EQ(mSandbox.JobPid(), pid);
    EXPECT_TRUE(fs::is_directory(mSandbox.Root(kSharedFolder)));
}

// What the bundle says about the helper, against a helper that already runs.
struct BlessCase
{
    const char* mLabel;
    const char* mInstalledHelper;
    std::string mBundleName;
    std::optional<std::string> mPlist;
    // Whether blessing is expected, seen both as one bless line and as a changed job pid.
    bool mBlesses;
};

void PrintTo(const BlessCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class BlessDecisionTest : public ExecuteHelperCommandTest, public testing::WithParamInterface<BlessCase>
{
};

TEST_P(BlessDecisionTest, BlessesOnlyWhenTheVersionsDiffer)
{
    const BlessCase& row = GetParam();
    InstallHelper(row.mInstalledHelper);
    const pid_t before = mSandbox.JobPid();
    // Swaps in the row's updater bundle while the already installed helper keeps running.
    mSandbox.UseBundle(row.mBundleName, CurrentHelper, row.mPlist);

    EXPECT_TRUE(ExecuteHelperCommand("CREAQVX"));

    EXPECT_EQ(mLog.Find(kNeedBless).size(), row.mBlesses ? 1u : 0u);
    EXPECT_EQ(mSandbox.JobPid() != before, row.mBlesses);
    EXPECT_TRUE(fs::is_directory(mSandbox.Root(kSharedFolder)));
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, BlessDecisionTest,
    testing::Values(
        BlessCase{"SameVersion", CurrentHelper, "Updater", InfoPlistWithVersion("1.0.0"), false},
        BlessCase{"SameVersionWrittenDifferently", CurrentHelper, "Updater", InfoPlistWithVersion("01.0.00"),
                  false},
        BlessCase{"OlderHelperRunning", OldHelper, "Updater", InfoPlistWithVersion("1.0.0"), true},
        BlessCase{"TwoNumbersInTheBundle", CurrentHelper, "Updater", InfoPlistWithVersion("1.0"), true},
        BlessCase{"FourNumbersInTheBundle", CurrentHelper, "Updater", InfoPlistWithVersion("1.0.0.0"), true},
        BlessCase{"PlistWithoutDictionary", CurrentHelper, "Updater",
                  std::string("<plist version=\"1.0\"></plist>"), true},
        BlessCase{"PlistMissing", CurrentHelper, "Updater", std::nullopt, true},
        BlessCase{"PlistPathTooLongForItsBuffer", CurrentHelper, std::string(200, 'u'),
                  InfoPlistWithVersion("1.0.0"), true}),
    [](const testing::TestParamInfo<BlessCase>& info) { return std::string(info.param.mLabel); });

TEST_F(ExecuteHelperCommandTest, NewlyBlessedHelperIsNotBlessedAgain)
{
    InstallHelper(OldHelper);
    UseCurrentBundle();
    ASSERT_TRUE(ExecuteHelperCommand("CREAQVX"));
    const pid_t blessed = mSandbox.JobPid();

    // After the first call blessed the current helper, the versions match, so this call must not
    // bless again.
    EXPECT_TRUE(ExecuteHelperCommand("CREAQVX"));

    EXPECT_EQ(mLog.Find(kNeedBless).size(), 1u);
    EXPECT_EQ(mSandbox.JobPid(), blessed);
}

TEST_F(ExecuteHelperCommandTest, RefusedAuthorisationSendsNothing)
{
    InstallHelper(OldHelper);
    const pid_t old = mSandbox.JobPid();
    UseCurrentBundle();
    // Makes authorisation fail, so blessing fails, no command is sent, the old helper keeps
    // running and Library is never created.
    setenv("ZANDREL_AUTHORIZATION_REFUSE", "1", 1);

    EXPECT_FALSE(ExecuteHelperCommand("CREAQVX"));

    EXPECT_EQ(mLog.Find(kNeedBless).size(), 1u);
    EXPECT_EQ(mLog.Find(kBlessFailed).size(), 1u);
    EXPECT_EQ(mLog.Find("Failed to execute").size(), 0u);
    EXPECT_EQ(mSandbox.JobPid(), old);
    EXPECT_FALSE(fs::exists(mSandbox.Root("Library")));
}

TEST_F(ExecuteHelperCommandTest, RefusedAuthorisationLeavesAMissingHelperMissing)
{
    UseCurrentBundle();
    setenv("ZANDREL_AUTHORIZATION_REFUSE", "1", 1);

    EXPECT_FALSE(ExecuteHelperCommand("CREAQVX"));

    EXPECT_EQ(mLog.Find(kBlessFailed).size(), 1u);
    EXPECT_EQ(mSandbox.JobPid(), 0);
    // Nothing is installed into the helpers folder when authorisation is refused.
    EXPECT_FALSE(fs::exists(mSandbox.Sub("helpers/com.Zandrel.InstallHelper")));
}

TEST_F(ExecuteHelperCommandTest, ProbesFiveTimesAHelperThatAnswersTooLate)
{
    UseCurrentBundle();
    setenv("ZANDREL_AUTHORIZATION_REFUSE", "1", 1);
    // The fake helper answers only after 100 ms, later than the probe waits, so the version is
    // asked five times before blessing is tried and refused.
    FakeHelper helper({"1.0.0", std::chrono::milliseconds(100)});

    EXPECT_FALSE(ExecuteHelperCommand("CREAQVX"));

    EXPECT_EQ(helper.Received(), std::vector<std::string>(5, "GETVERSION"));
    EXPECT_EQ(mLog.Find(kBlessFailed).size(), 1u);
}

TEST_F(ExecuteHelperCommandTest, SendsTheCommandAgainWhenItsReplyIsLost)
{
    UseCurrentBundle();
    // The reply ok is lost twice, so the command is sent three times and no blessing happens,
    // because the version matches.
    FakeHelper helper({"1.0.0", std::chrono::milliseconds(0), "ok", 2});

    EXPECT_TRUE(ExecuteHelperCommand("CREAQVX"));

    EXPECT_EQ(ReceivedAfterTheProbe(helper), (std::vector<std::string>{"CREAQVX", "CREAQVX", "CREAQVX"}));
    EXPECT_EQ(mLog.Find(kNeedBless).size(), 0u);
}

TEST_F(ExecuteHelperCommandTest, GivesUpAfterFiveLostReplies)
{
    UseCurrentBundle();
    // All five replies are lost, so there are five sends and then the failure line.
    FakeHelper helper({"1.0.0", std::chrono::milliseconds(0), "ok", 5});

    EXPECT_FALSE(ExecuteHelperCommand("CREAQVX"));

    EXPECT_EQ(ReceivedAfterTheProbe(helper), std::vector<std::string>(5, "CREAQVX"));
    EXPECT_EQ(mLog.Find("Failed to execute CREAQVX").size(), 1u);
}

class ReplyTest : public ExecuteHelperCommandTest,
                  public testing::WithParamInterface<std::pair<std::string, bool>>
{
};

TEST_P(ReplyTest, SucceedsOnlyOnExactlyOk)
{
    UseCurrentBundle();
    FakeHelper helper({"1.0.0", std::chrono::milliseconds(0), GetParam().first});

    EXPECT_EQ(ExecuteHelperCommand("CREAQVX"), GetParam().second);

    EXPECT_EQ(mLog.Find("Failed to execute CREAQVX").size(), GetParam().second ? 0u : 1u);
    EXPECT_EQ(ReceivedAfterTheProbe(helper), std::vector<std::string>{"CREAQVX"});
}

// Only the exact text ok succeeds; a different case, a trailing newline, a leading space, an empty
// reply and an error text all fail after a single send.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest,
                         testing::Values(std::make_pair(std::string("ok"), true),
                                         std::make_pair(std::string("OK"), false),
                                         std::make_pair(std::string("ok\n"), false),
                                         std::make_pair(std::string(" ok"), false),
                                         std::make_pair(std::string(""), false),
                                         std::make_pair(std::string("error: cannot create"), false)));

TEST_F(ExecuteHelperCommandTest, InstallsAPackageWithoutHome)
{
    UseCurrentBundle();
    const std::string package = mSandbox.Sub("Product Installer.pkg");
    ASSERT_TRUE(Zandrel::Test::MakePackage(mSandbox.Sub("stage"), package,
                                           {{"Applications/Product/run", "#!/bin/sh\n", 0755}}));
    // HOME is removed to show that the install still works without it.
    unsetenv("HOME");
    const std::string command = BuildInstallCommand(package);
    // The path contains a space and is quoted; note the two spaces after INSTALL.
    ASSERT_EQ(command, "INSTALL  COMMAND \"" + package + "\"");

    EXPECT_TRUE(ExecuteHelperCommand(command));

    EXPECT_EQ(Zandrel::Test::ReadWholeFile(mSandbox.Root("Applications/Product/run")), "#!/bin/sh\n");
}

TEST_F(ExecuteHelperCommandTest, RunsAnUninstaller)
{
    UseCurrentBundle();
    const std::string uninstaller = mSandbox.Sub("Un install");
    // The script touches a marker file; the path of the uninstaller, which contains a space,
    // checks that quoting carries through.
    std::ofstream(uninstaller) << "#!/bin/sh\ntouch '" << mSandbox.Sub("uninstalled") << "'\n";
    chmod(uninstaller.c_str(), 0755);

    EXPECT_TRUE(ExecuteHelperCommand(BuildUninstallCommand(uninstaller)));

    EXPECT_TRUE(fs::exists(mSandbox.Sub("uninstalled")));
}
} // namespace
} // namespace Zandrel::UpdateManager
