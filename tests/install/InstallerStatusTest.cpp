/*
 * Table-drives the status logic of Installer. ComputeStatus turns the stored state, the local and
 * latest versions and the files on disk (installer, confirm file) into a new state and size.
 * AddComponent rates each component by comparing hashes, and UsesComponents decides whether a job
 * installs component by component. Each row carries a label that PrintTo and the name generator
 * use in place of its fields. Log lines are part of what is checked: ComputeStatus always writes
 * an opening line with the old state and versions, and writes a closing line with download flags
 * only when it inspects the download. A three-component fixture then checks component mode in
 * ComputeStatus, and a last test covers Init.
 */
#include "updatemanager/src/install/Installer.h"

#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "support/StatusTestSupport.h"

#include <gtest/gtest.h>

#include <array>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

enum class OnDisk
{
    Nothing,
    InstallerOnly,
    WithValidConfirm,
    WithWrongSizeConfirm,
};

struct StatusCase
{
    const char* mLabel;
    // The state set before ComputeStatus runs; some states are kept as they are, others are
    // recomputed.
    ProductStatus mBefore;
    // Version strings passed to ComputeStatus; the local version may be not_installed, and the
    // latest may be empty or not a number.
    std::string mLocal;
    std::string mLatest;
    // Which files the test creates next to the installer path before the call.
    OnDisk mDisk;
    // The state the job must have after ComputeStatus.
    ProductStatus mAfter;
    // -1: the installer file's size.
    std::int64_t mSize;
    // The flags of the closing line; no closing line when empty.
    std::string mFlags;
};

// Printing only the label makes gtest name the failing row instead of dumping all its fields.
void PrintTo(const StatusCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ComputeStatusTest : public testing::TestWithParam<StatusCase>
{
protected:
    ComputeStatusTest() : mLog(mTemp.GetPath(), {"update_manager debug", "install debug"}) {}

    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
};

TEST_P(ComputeStatusTest, SetsTheStateAndSizeFromVersionsAndFiles)
{
    const StatusCase& row = GetParam();
    Installer job;
    job.mKey = ProductKey("SKU", "soft");
    job.mFilePath = mTemp.Join("Product.dmg");
    // 1000 bytes sets the real installer size apart from the preset 77 and from the 999 written in
    // the wrong-size confirm file.
    const std::string installer(1000, 'x');
    if (row.mDisk != OnDisk::Nothing)
        WriteFile(job.mFilePath, installer);
    if (row.mDisk == OnDisk::WithValidConfirm)
    {
        // A confirm file written by Installer itself is the kind ComputeStatus accepts as valid.
        ASSERT_TRUE(job.WriteConfirmFile("c", ".dmg"));
    }
    if (row.mDisk == OnDisk::WithWrongSizeConfirm)
        WriteFile(job.GetConfirmFilePath(), "{\"size\": \"999\"}");
    job.SetStatus(row.mBefore);
    // 77 marks an untouched size. Rows expecting 77 show mSize was left alone, rows expecting 0
    // show it was cleared, and rows expecting -1 show it was set to the installer file's size.
    job.mSize = 77;

    job.ComputeStatus(row.mLocal, row.mLatest);

    EXPECT_EQ(job.GetStatus(), row.mAfter);
    // For rows with -1 this resolves to 1000, the bytes written above.
    EXPECT_EQ(job.mSize, row.mSize == -1 ? static_cast<std::int64_t>(installer.size()) : row.mSize);
    // The opening line appears for every row, including rows that stop early as Unknown.
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info,
                         "Installer computing status " + GetStatusName(row.mBefore) +
                             " localVersion:" + row.mLocal + " latestVersion:" + row.mLatest),
              1u);
    // Rows that finish before the download is inspected (unknown latest, kept states, up to date)
    // write no closing line.
    if (row.mFlags.empty())
    {
        EXPECT_EQ(mLog.Find("Download computing status").size(), 0u);
    }
    else
    {
        EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info,
                             "Download computing status " + GetStatusName(row.mAfter) + " " + row.mFlags),
                  1u)
            << mLog.GetText();
    }
    if (row.mDisk == OnDisk::WithWrongSizeConfirm)
    {
        // After a size mismatch the confirm file must be gone, so the next computation does not
        // trust it again.
        EXPECT_FALSE(fs::exists(job.GetConfirmFilePath()));
    }
}

// Closing-line flags for the three download outcomes: nothing on disk, a file without a valid
// confirm, and a confirmed file.
const char* const kNone = "download_has_paused:0 download_has_complete:0";
const char* const kPaused = "download_has_paused:1 download_has_complete:0";
const char* const kComplete = "download_has_paused:0 download_has_complete:1";

// Some states settle before the latest version is read: InstallComplete becomes UpToDate and
// InstallError is kept, even with an empty latest. An empty or non-numeric latest otherwise gives
// Unknown. DownloadInProgress is kept but its size is cleared. A local version at or above latest
// (2.0.0 against 2.0) is UpToDate. Otherwise the files decide, with DownloadInterrupted surviving
// a partial file and InstallerStart recomputed like UpdateNeeded.
INSTANTIATE_TEST_SUITE_P(
    Table, ComputeStatusTest,
    testing::Values(StatusCase{"EmptyLatestIsUnknown", ProductStatus::UpdateNeeded, "1.0", "",
                               OnDisk::Nothing, ProductStatus::Unknown, 0, ""},
                    StatusCase{"LatestNotANumberIsUnknown", ProductStatus::UpToDate, "1.0", "abc",
                               OnDisk::Nothing, ProductStatus::Unknown, 0, ""},
                    StatusCase{"CompleteBecomesUpToDateDespiteANewerVersion", ProductStatus::InstallComplete,
                               "1.0", "2.0", OnDisk::Nothing, ProductStatus::UpToDate, 0, ""},
                    StatusCase{"CompleteWithoutLatestBecomesUpToDate", ProductStatus::InstallComplete, "1.0",
                               "", OnDisk::Nothing, ProductStatus::UpToDate, 0, ""},
                    StatusCase{"InstallErrorKeepsStateAndSize", ProductStatus::InstallError, "1.0", "",
                               OnDisk::InstallerOnly, ProductStatus::InstallError, 77, ""},
                    StatusCase{"DownloadInProgressKeepsStateClearsSize", ProductStatus::DownloadInProgress,
                               "1.0", "2.0", OnDisk::InstallerOnly, ProductStatus::DownloadInProgress, 0, ""},
                    StatusCase{"SameOrNewerLocalIsUpToDate", ProductStatus::UpdateNeeded, "2.0.0", "2.0",
                               OnDisk::Nothing, ProductStatus::UpToDate, 0, ""},
                    StatusCase{"NotInstalledWithoutFileNeedsUpdate", ProductStatus::Unknown, "not_installed",
                               "2.0", OnDisk::Nothing, ProductStatus::UpdateNeeded, 0, kNone},
                    StatusCase{"InstallerWithoutConfirmIsPaused", ProductStatus::UpdateNeeded, "1.0", "2.0",
                               OnDisk::InstallerOnly, ProductStatus::DownloadPaused, -1, kPaused},
                    StatusCase{"InterruptedStaysInterrupted", ProductStatus::DownloadInterrupted, "1.0",
                               "2.0", OnDisk::InstallerOnly, ProductStatus::DownloadInterrupted, -1, kPaused},
                    StatusCase{"WrongSizeConfirmIsRemovedAndPaused", ProductStatus::UpdateNeeded, "1.0",
                               "2.0", OnDisk::WithWrongSizeConfirm, ProductStatus::DownloadPaused, -1,
                               kPaused},
                    StatusCase{"ValidConfirmIsAvailable", ProductStatus::UpdateNeeded, "1.0", "2.0",
                               OnDisk::WithValidConfirm, ProductStatus::InstallerAvailable, 0, kComplete},
                    StatusCase{"InstallerStartIsRecomputed", ProductStatus::InstallerStart, "1.0", "2.0",
                               OnDisk::WithValidConfirm, ProductStatus::InstallerAvailable, 0, kComplete}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.mLabel); });

struct ComponentCase
{
    const char* mLabel;
    // Download URL and target file path of the component; together they decide whether a component
    // with a new hash can be downloaded.
    std::string mUrl;
    std::string mFilePath;
    // Hash installed now and hash on offer; the component is current when they match.
    std::string mInstalledHash;
    std::string mHash;
    ProductStatus mState;
};

void PrintTo(const ComponentCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ComponentStatusTest : public testing::TestWithParam<ComponentCase>
{
};

TEST_P(ComponentStatusTest, ComparesHashesThenLooksForADownload)
{
    const ComponentCase& row = GetParam();
    Installer job;
    // Registering counted as installed makes a component offering that hash current, even though
    // its own installed hash differs.
    job.AddInstalledHash("counted");
    // state is an in/out value: AddComponent writes the component's status into it, and the test
    // reads it back through AsStatus.
    int state = 16;
    job.AddComponent(row.mUrl, "", row.mFilePath, row.mInstalledHash, row.mHash, state, false, "k", "n", "1");
    EXPECT_EQ(AsStatus(state), row.mState);
    ASSERT_EQ(job.mComponents.size(), 1u);
    // The same status must also be stored on the component itself.
    EXPECT_EQ(job.mComponents[0].GetStatus(), row.mState);
}

// Matching hashes (two empty ones included), or an offered hash already counted as installed, give
// UpToDate whatever the URL or path. A new hash needs both a URL and a file path to be
// UpdateNeeded, and otherwise is Unknown.
INSTANTIATE_TEST_SUITE_P(
    Table, ComponentStatusTest,
    testing::Values(
        ComponentCase{"SameHashWithoutUrl", "", "", "h1", "h1", ProductStatus::UpToDate},
        ComponentCase{"BothHashesEmpty", "u", "p", "", "", ProductStatus::UpToDate},
        ComponentCase{"HashCountedAsInstalled", "u", "p", "old", "counted", ProductStatus::UpToDate},
        ComponentCase{"NewHashWithUrlAndPath", "u", "p", "old", "new", ProductStatus::UpdateNeeded},
        ComponentCase{"NewHashWithoutPath", "u", "", "old", "new", ProductStatus::Unknown},
        ComponentCase{"NewHashWithNeither", "", "", "old", "new", ProductStatus::Unknown}),
    [](const testing::TestParamInfo<ComponentCase>& info) { return std::string(info.param.mLabel); });

struct ModeCase
{
    const char* mLabel;
    std::string mType;
    bool mSilent;
    // url, installed hash, hash of each component.
    std::vector<std::array<std::string, 3>> mComponents;
    // Expected result of UsesComponents for the row.
    bool mComponentMode;
    // Non-empty when the row expects the empty-URL error line.
    std::string mErrorLine;
    // The exact notice expected; empty means no force-patch line at all.
    std::string mNoticeLine;
};

void PrintTo(const ModeCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class UsesComponentsTest : public testing::TestWithParam<ModeCase>
{
protected:
    UsesComponentsTest() : mLog(mTemp.GetPath(), {"install debug"}) {}

    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
};

TEST_P(UsesComponentsTest, DecidesComponentModeInOrder)
{
    const ModeCase& row = GetParam();
    Installer job;
    job.mKey = ProductKey("SKU", row.mType);
    job.SetSilent(row.mSilent);
    for (const auto& [url, installed, hash] : row.mComponents)
    {
        int state = 0;
        // The file path, key and name of each component come from its hash, which keeps components
        // within a row distinct.
        job.AddComponent(url, "", mTemp.Join(hash), installed, hash, state, false, hash, hash, "1");
    }
    // UsesComponents decides and logs in the same call, so its lines are checked right after it
    // returns.
    EXPECT_EQ(job.UsesComponents(), row.mComponentMode);
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Some of the components have empty download URL"),
              row.mErrorLine.empty() ? 0u : 1u);
    if (row.mNoticeLine.empty())
    {
        EXPECT_EQ(mLog.Find("Force patch").size(), 0u);
    }
    else
    {
        EXPECT_EQ(mLog.Count("install", LogLevel::Notice, row.mNoticeLine), 1u);
    }
}

// Each triple is URL, installed hash, offered hash. kCurrent has matching hashes and is up to
// date, the rest are pending, and kNoUrl has no URL.
const std::array<std::string, 3> kPending{"u1", "old", "new1"};
const std::array<std::string, 3> kPending2{"u2", "old", "new2"};
const std::array<std::string, 3> kCurrent{"u3", "same", "same"};
const std::array<std::string, 3> kUnused{"u4", "old", "unused"};
const std::array<std::string, 3> kForce{"u5", "old", "force"};
const std::array<std::string, 3> kNoUrl{"", "old", "new6"};

// Only type soft can use components, and a soft job with no components, or with every component
// pending, stays one installer. A current component switches to components only when silent, and
// kUnused or kForce do so when silent too, kForce adding a notice. An empty URL beats kForce,
// giving an error and no component mode.
INSTANTIATE_TEST_SUITE_P(
    Table, UsesComponentsTest,
    testing::Values(ModeCase{"OtherTypeNever", "plugin", true, {kPending, kCurrent}, false, "", ""},
                    ModeCase{"NoComponents", "soft", true, {}, false, "", ""},
                    ModeCase{"AllPendingIsOneInstaller", "soft", true, {kPending, kPending2}, false, "", ""},
                    ModeCase{"SomeCurrentAndSilent", "soft", true, {kPending, kCurrent}, true, "", ""},
                    ModeCase{"SomeCurrentButNotSilent", "soft", false, {kPending, kCurrent}, false, "", ""},
                    ModeCase{"UnusedAndSilent", "soft", true, {kPending, kUnused}, true, "", ""},
                    ModeCase{"ForceNotSilentHasNoLine", "soft", false, {kPending, kForce}, false, "", ""},
                    ModeCase{"ForceSilent",
                             "soft",
                             true,
                             {kPending, kForce},
                             true,
                             "",
                             "Force patch install in silent mode for product SKU"},
                    ModeCase{"EmptyUrlWinsOverForce", "soft", true, {kForce, kNoUrl}, false, "error", ""}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.mLabel); });

// A silent job with one current and two pending components, as the status computation sees it.
class ComponentModeStatusTest : public testing::Test
{
protected:
    ComponentModeStatusTest() : mLog(mTemp.GetPath(), {"update_manager debug", "install debug"})
    {
        mJob.mKey = ProductKey("SKU", "soft");
        mJob.mFilePath = mTemp.Join("Product.dmg");
        mJob.SetSilent(true);
        int state = 0;
        // Equal hashes make current up to date while first and second are pending, so with silent
        // on UsesComponents picks component mode.
        mJob.AddComponent("u0", "", mTemp.Join("current.zip"), "h0", "h0", state, false, "current", "C", "1");
        mJob.AddComponent("u1", "", mTemp.Join("first.zip"), "old", "h1", state, false, "first", "F", "1");
        mJob.AddComponent("u2", "", mTemp.Join("second.dmg"), "old", "h2", state, false, "second", "S", "1");
        mJob.SetStatus(ProductStatus::UpdateNeeded);
    }

    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    Installer mJob;
};

TEST_F(ComponentModeStatusTest, NoComponentFileNeedsAnUpdate)
{
    mJob.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(mJob.GetStatus(), ProductStatus::UpdateNeeded);
    // With no component file on disk, nothing counts as downloaded and the size stays 0.
    EXPECT_EQ(mJob.mSize, 0);
}

TEST_F(ComponentModeStatusTest, PartlyDownloadedComponentsArePausedWithTheSumOfTheirSizes)
{
    WriteFile(mTemp.Join("first.zip"), std::string(300, 'a'));
    WriteFile(mTemp.Join("second.dmg"), std::string(200, 'b'));
    // Only first.zip gets a confirm file; the third argument names the component file being
    // confirmed.
    ASSERT_TRUE(mJob.WriteConfirmFile("", ".zip", mTemp.Join("first.zip")));

    mJob.ComputeStatus("1.0", "2.0");

    EXPECT_EQ(mJob.GetStatus(), ProductStatus::DownloadPaused);
    // 500 = 300 (first, confirmed) + 200 (second, unconfirmed): the size sums the pending
    // component files on disk, whether confirmed or not.
    EXPECT_EQ(mJob.mSize, 500);
    // The confirmed component is available on its own while the whole job is paused. Second has a
    // file but no confirm, so it reads UpdateNeeded.
    EXPECT_EQ(mJob.mComponents[1].GetStatus(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(mJob.mComponents[2].GetStatus(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info,
                         std::string("Download computing status download paused ") + kPaused),
              1u);
}

TEST_F(ComponentModeStatusTest, EveryPendingComponentConfirmedMakesTheJobAvailable)
{
    for (const char* name : {"first.zip", "second.dmg"})
    {
        WriteFile(mTemp.Join(name), "component");
        ASSERT_TRUE(mJob.WriteConfirmFile("", "", mTemp.Join(name)));
    }

    mJob.ComputeStatus("1.0", "2.0");

    // With every pending component confirmed, the job is available and its size is cleared, as
    // when a single installer has a valid confirm.
    EXPECT_EQ(mJob.GetStatus(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(mJob.mSize, 0);
    // The component that was current keeps UpToDate and takes no part in the download.
    EXPECT_EQ(mJob.mComponents[0].GetStatus(), ProductStatus::UpToDate);
    EXPECT_EQ(mJob.mComponents[1].GetStatus(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(mJob.mComponents[2].GetStatus(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info,
                         std::string("Download computing status installer available ") + kComplete),
              1u);
}

TEST(InstallerTest, InitStoresTheJobAndComputesItsStatus)
{
    Zandrel::Test::ScratchFolder temp;
    Installer job;
    // Init takes the local and latest versions last and then computes the status, so with no file
    // at the path the job comes out UpdateNeeded.
    job.Init(ProductKey("SKU", "soft"), "https://host/P.dmg", "abc", temp.Join("P.dmg"), "/u", 0, "1.0",
             "2.0");
    EXPECT_TRUE(job.IsInitialised());
    EXPECT_EQ(job.GetKey(), ProductKey("SKU", "soft"));
    EXPECT_EQ(job.GetUrl(), "https://host/P.dmg");
    EXPECT_EQ(job.GetChecksum(), "abc");
    EXPECT_EQ(job.GetUninstallerPath(), "/u");
    EXPECT_EQ(job.GetStatus(), ProductStatus::UpdateNeeded);
    // The confirm file sits beside the installer, at its path with .confirm appended.
    EXPECT_EQ(job.GetConfirmFilePath(), temp.Join("P.dmg") + ".confirm");
}

} // namespace
} // namespace Zandrel::UpdateManager
