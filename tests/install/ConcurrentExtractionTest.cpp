// Two extractions of one product at once: one destination is written by one extraction at a time,
// and a failed extraction removes and puts back only what is still its own.
#include "install/SecondName.h"
#include "install/ZipTestSupport.h"
#include "support/ChildProcess.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"
#include "updatemanager/src/install/ZipEntryWriter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <iterator>
#include <memory>
#include <optional>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

constexpr auto kBound = std::chrono::seconds(60);

// Whether the process is stopped (state T), as /proc/PID/stat says.
bool IsStopped(pid_t process)
{
    std::ifstream file("/proc/" + std::to_string(process) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The state follows the command's name, in parentheses that the name itself may hold.
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

// Every path below folder that is or lies in a kept-aside folder.
std::vector<std::string> KeptAsidePaths(const fs::path& folder)
{
    std::vector<std::string> paths;
    for (const std::string& path : ListTree(folder))
        if (path.find(".unzip-kept-") != std::string::npos)
            paths.push_back(path);
    return paths;
}

// Every file and link below folder but those kept aside.
std::vector<std::string> InstalledPaths(const fs::path& folder)
{
    std::vector<std::string> paths;
    for (const std::string& path : ListTree(folder))
        if (path.find(".unzip-kept-") == std::string::npos)
            paths.push_back(path);
    return paths;
}

// What is at path: a link's target or a file's bytes.
std::string Describe(const fs::path& path)
{
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(path, error)))
        return "link to " + fs::read_symlink(path, error).string();
    return fs::exists(path, error) ? "file " + ReadText(path) : "nothing";
}

// Past 64 KiB of it the first extraction stops itself.
RawZipEntry BigEntry()
{
    RawZipEntry big("big.bin", std::string(200 << 10, 'b'));
    big.mDeflate = true;
    return big;
}

class ConcurrentExtractionTest : public testing::Test
{
protected:
    ConcurrentExtractionTest()
        : mLog(mLogFolder.GetPath(), {"install debug"}), mRoot(mTemp.GetPath().string()),
          mTarget(mRoot / "target"), mFirstArchive(mRoot / "first.zip"), mSecondArchive(mRoot / "second.zip")
    {
    }

    ~ConcurrentExtractionTest() override
    {
        // A stopped child takes no SIGTERM: it is killed.
        if (mFirst && mFirst->IsRunning())
            kill(mFirst->GetId(), SIGKILL);
    }

    // Starts the first extraction, of mFirstArchive into destination, in a child that stops itself
    // at big.bin's 64th KiB, once the entries before it are written. Whether it stopped there.
    bool StartHeldHalfWay(const fs::path& destination)
    {
        mFirst = std::make_unique<ChildProcess>(
            std::vector<std::string>{ZANDREL_STOPPED_EXTRACTION, mFirstArchive.string(), destination.string(),
                                     std::to_string(64 << 10)},
            (mRoot / "first.log").string());
        WaitFor([this] { return IsStopped(mFirst->GetId()) || !mFirst->IsRunning(); }, kBound);
        return IsStopped(mFirst->GetId());
    }

    // The second extraction, of mSecondArchive into destination, on a thread of the test.
    std::future<bool> StartSecond(const fs::path& destination, std::chrono::milliseconds longestWait)
    {
        mSecondJob.SetTargetFolder(destination.string());
        return std::async(std::launch::async, [this, longestWait]
                          { return UnzipInstaller(mSecondJob, mSecondArchive.string(), longestWait); });
    }

    // The lines saying that an extraction into destination waits for another.
    std::size_t CountWaitLines(const fs::path& destination) const
    {
        std::size_t count = 0;
        for (const std::string& line : mLog.Find("another extraction holds it"))
            count += line.find("Unzip waits for the destination \"" + destination.string() + "\"") !=
                     std::string::npos;
        return count;
    }

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    fs::path mRoot;
    fs::path mTarget;
    fs::path mFirstArchive;
    fs::path mSecondArchive;
    std::unique_ptr<ChildProcess> mFirst;
    Installer mSecondJob;
};

bool IsDone(const std::future<bool>& result)
{
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Two updates of one product: the first, held half way once it has replaced one path, ends after
// the second has been started; the second replaces that path too.
struct TwoUpdatesCase
{
    const char* mLabel;
    // Below the target folder: where each extracts into, and the path that both replace (a file,
    // or a link when mLink is set).
    std::string mFirstAt;
    std::string mSecondAt;
    std::string mReplaced;
    bool mLink = false;
    // Whether an older version is installed; otherwise the first makes the target folder.
    bool mInstalled = true;
    // Whether the second reaches its destination by another name, a bind mount of it.
    bool mSecondByAnotherName = false;
    // Whether the first is killed half way; otherwise it goes on, and fails at big.bin.
    bool mFirstKilled = false;
    // Whether the second waits for the first; otherwise it is done before the first goes on.
    bool mSecondWaits = true;
    // Whether the copy that the first kept aside of the replaced path stays kept aside.
    bool mOldStaysKeptAside = false;
};

void PrintTo(const TwoUpdatesCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class TwoUpdatesTest : public ConcurrentExtractionTest, public testing::WithParamInterface<TwoUpdatesCase>
{
protected:
    fs::path Below(const std::string& at) const { return at.empty() ? mTarget : mTarget / at; }
};

// The path below the folder at (below the target).
std::string Inside(const std::string& at, const std::string& path)
{
    return at.empty() ? path : fs::path(path).lexically_relative(at).string();
}

TEST_P(TwoUpdatesTest, EndWithTheSecondsFilesUnderItsSuccess)
{
    const TwoUpdatesCase& row = GetParam();
    const fs::path replaced = mTarget / row.mReplaced;
    const std::string extra = (fs::path(row.mReplaced).parent_path() / "second.txt").string();
    auto entry = [&row](const std::string& name, const std::string& version)
    { return row.mLink ? RawZipEntry(name, version + ".txt", 0120777u) : RawZipEntry(name, version); };
    if (row.mInstalled && row.mLink)
    {
        fs::create_directories(replaced.parent_path());
        fs::create_symlink("old.txt", replaced);
    }
    else if (row.mInstalled)
        WriteFile(replaced, "old");
    const std::string old = Describe(replaced);
    WriteZip(mFirstArchive, {entry(Inside(row.mFirstAt, row.mReplaced), "first"), BigEntry()});
    WriteZip(mSecondArchive, {entry(Inside(row.mSecondAt, row.mReplaced), "second"),
                              {Inside(row.mSecondAt, extra), "second's own"}});
    ASSERT_TRUE(StartHeldHalfWay(Below(row.mFirstAt))) << ReadText(mRoot / "first.log");
    ASSERT_EQ(Describe(replaced), row.mLink ? "link to first.txt" : "file first");
    fs::path secondAt = Below(row.mSecondAt);
    std::optional<CSecondName> anotherName;
    if (row.mSecondByAnotherName)
    {
        secondAt = mRoot / "elsewhere";
        anotherName.emplace(Below(row.mSecondAt), secondAt);
        if (!anotherName->GetError().empty())
            GTEST_SKIP() << anotherName->GetError();
    }

    std::future<bool> second = StartSecond(secondAt, kBound);
    if (row.mSecondWaits)
        EXPECT_TRUE(WaitFor([&] { return CountWaitLines(secondAt) > 0 || IsDone(second); }, kBound));
    else
        ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(CountWaitLines(secondAt), row.mSecondWaits ? 1u : 0u) << mLog.GetText();
    if (row.mFirstKilled)
        kill(mFirst->GetId(), SIGKILL);
    else
        kill(mFirst->GetId(), SIGCONT);
    EXPECT_EQ(mFirst->Wait(kBound), row.mFirstKilled ? -1 : 1);
    ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);

    EXPECT_TRUE(second.get()) << mLog.GetText();
    EXPECT_EQ(Describe(replaced), row.mLink ? "link to second.txt" : "file second");
    EXPECT_EQ(ReadText(mTarget / extra), "second's own");
    // A killed extraction leaves what it wrote; one that failed, nothing.
    std::vector<std::string> installed{row.mReplaced, extra};
    if (row.mFirstKilled)
        installed.push_back("big.bin");
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(InstalledPaths(mTarget), installed);
    const std::vector<std::string> kept = KeptAsidePaths(mTarget);
    if (!row.mOldStaysKeptAside)
        EXPECT_EQ(kept, std::vector<std::string>{});
    else
    {
        // Never over the second's, and nothing lost: a later sweep takes it.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(fs::path(kept[0]).parent_path().parent_path(), fs::path(row.mReplaced).parent_path());
        EXPECT_EQ(Describe(mTarget / kept[0]), old);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Updates, TwoUpdatesTest,
    testing::Values(TwoUpdatesCase{"OneDestination", "", "", "app/x.txt"},
                    TwoUpdatesCase{"OneDestinationWhoseFirstIsKilled", "", "", "app/x.txt", false, true,
                                   false,
                                   /*mFirstKilled=*/true},
                    TwoUpdatesCase{"OneDestinationByAnotherName", "", "", "app/x.txt", false, true,
                                   /*mSecondByAnotherName=*/true},
                    TwoUpdatesCase{"ADestinationThatTheFirstMade", "", "", "app/x.txt", false,
                                   /*mInstalled=*/false},
                    // Two folders, so two holds: the first comes upon the second's link.
                    TwoUpdatesCase{"ADestinationInsideTheOther", "", "a", "a/link", /*mLink=*/true, true,
                                   false, false, /*mSecondWaits=*/false, /*mOldStaysKeptAside=*/true}),
    [](const testing::TestParamInfo<TwoUpdatesCase>& info) { return std::string(info.param.mLabel); });

TEST_F(ConcurrentExtractionTest, ASecondExtractionHeldOffPastItsLongestWaitFailsAndWritesNothing)
{
    WriteFile(mTarget / "app/x.txt", "old");
    WriteZip(mFirstArchive, {{"app/x.txt", "first"}, BigEntry()});
    WriteZip(mSecondArchive, {{"app/x.txt", "second"}, {"app/second.txt", "second's own"}});
    ASSERT_TRUE(StartHeldHalfWay(mTarget)) << ReadText(mRoot / "first.log");
    const std::vector<std::string> halfWay = ListTree(mTarget);

    std::future<bool> second = StartSecond(mTarget, std::chrono::milliseconds(200));

    ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(second.get());
    EXPECT_EQ(mLog.Find("Unzip error in archive " + mSecondArchive.string() +
                        ": another extraction has held the destination " + mTarget.string() +
                        " for more than 200 ms")
                  .size(),
              1u)
        << mLog.GetText();
    EXPECT_EQ(ListTree(mTarget), halfWay);
    EXPECT_EQ(Describe(mTarget / "app/x.txt"), "file first");
}

// A failed writer that another process (which holds nothing) has overtaken: what the other put in
// the place of a link it wrote, or of a folder it made, stays, and the copy of the link that it
// replaced stays kept aside, not renamed over the other's file. What is still its own goes.
TEST_F(ConcurrentExtractionTest, AFailedWriterLeavesWhatAnotherPutInThePlaceOfItsOwn)
{
    fs::create_directories(mTarget / "a");
    fs::create_symlink("old.txt", mTarget / "a/link");
    fs::create_symlink("old.txt", mTarget / "a/other");
    WriteFile(mRoot / "theirs.txt", "theirs");
    {
        ZipEntryWriter writer(mTarget.string());
        for (const char* name : {"a/link", "a/other", "made/link"})
            ASSERT_EQ(writer.Write(nullptr, LinkEntry(name, "mine.txt")), "") << name;
        ASSERT_TRUE(
            RunTool({"/bin/mv", "-f", (mRoot / "theirs.txt").string(), (mTarget / "a/link").string()}));
        // Nor does a later entry of the same path replace theirs.
        EXPECT_NE(writer.Write(nullptr, LinkEntry("a/link", "again.txt")).find("another writer"),
                  std::string::npos);
        // Theirs is made before the writer's goes, so that it cannot be given the same inode.
        ASSERT_TRUE(
            RunTool({"/bin/sh", "-c", "mkdir \"$1.theirs\" && rm -r \"$1\" && mv \"$1.theirs\" \"$1\"", "sh",
                     (mTarget / "made").string()}));

        writer.RemoveWritten();
    }

    EXPECT_EQ(Describe(mTarget / "a/link"), "file theirs");
    EXPECT_EQ(Describe(mTarget / "a/other"), "link to old.txt");
    EXPECT_TRUE(fs::is_directory(mTarget / "made"));
    const std::vector<std::string> kept = KeptAsidePaths(mTarget);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::path(kept[0]).filename(), "link");
    EXPECT_EQ(Describe(mTarget / kept[0]), "link to old.txt");
}

} // namespace
} // namespace Zandrel::UpdateManager
