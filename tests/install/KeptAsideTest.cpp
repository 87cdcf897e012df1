// What an extraction keeps aside, and what is left of it when the extraction is killed half way.
#include "install/SecondName.h"
#include "install/ZipTestSupport.h"
#include "platform/FileDescriptor.h"
#include "platform/Process.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/KeptAsideRecords.h"
#include "updatemanager/src/install/UnzipInstaller.h"
#include "updatemanager/src/install/ZipEntryWriter.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

class KeptAsideTest : public testing::Test
{
protected:
    KeptAsideTest()
        : mLog(mLogFolder.GetPath(), {"install debug"}), mRoot(mTemp.GetPath().string()),
          mTarget(mRoot / "target"), mArchive(mRoot / "Update.zip")
    {
        mJob.SetTargetFolder(mTarget.string());
    }

    bool ExtractUntilKilled();

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    fs::path mRoot;
    fs::path mTarget;
    fs::path mArchive;
    Installer mJob;
};

// Every path below folder, folders and their contents included, that lies in or is a folder
// whose name holds what a kept-aside folder's does.
std::vector<std::string> KeptAsidePaths(const fs::path& folder)
{
    std::vector<std::string> paths;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(folder))
    {
        const std::string relative = item.path().lexically_relative(folder).string();
        if (relative.find("unzip-kept-") != std::string::npos)
            paths.push_back(relative);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

const std::string kResources = "Product.app/Contents/Resources/";

// The update: new bytes for every installed file, with a file of 200 KiB among them.
std::vector<RawZipEntry> UpdateEntries()
{
    std::vector<RawZipEntry> entries{{"Product.app/Contents/Info.plist", "<plist version=\"2\"/>"},
                                     {"Product.app/Contents/MacOS/run", "#!/bin/sh\nexit 0\n", 0100755u},
                                     {"Product.app/Contents/MacOS/tool", "tool 2", 0100755u}};
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        entries.emplace_back(kResources + name, std::string("new ") + name);
    // A link that the update replaces: what is kept aside of it is a link.
    entries.emplace_back(kResources + "current.txt", "c.txt", 0120777u);
    RawZipEntry big(kResources + "big.bin", std::string(200 << 10, 'b'));
    big.mDeflate = true;
    entries.push_back(big);
    entries.emplace_back(kResources + "z.txt", "new z.txt");
    entries.emplace_back("Product.app/Contents/Frameworks/kit.txt", "kit 2");
    return entries;
}

bool IsLinkEntry(const RawZipEntry& entry)
{
    return entry.mUnixMode && (*entry.mUnixMode & S_IFMT) == S_IFLNK;
}

void InstallFirstVersion(const fs::path& target)
{
    for (const RawZipEntry& entry : UpdateEntries())
        if (IsLinkEntry(entry))
            fs::create_symlink("a.txt", target / entry.mName);
        else
            WriteFile(target / entry.mName, "old " + entry.mName);
}

// Folders that look like what an extraction keeps aside but are not, and must stay as they are.
struct ForeignCase
{
    const char* mLabel;
    // Below the destination.
    std::string mPath;
    std::function<void(const fs::path& folder)> mMake;
};

void WithAFile(const fs::path& folder)
{
    WriteFile(folder / "Info.plist", "someone else's");
}

const std::vector<ForeignCase> kForeign{
    {"SevenDigits", kResources + ".unzip-kept-1234567", WithAFile},
    {"NineDigits", kResources + ".unzip-kept-123456789", WithAFile},
    {"UpperCaseDigits", kResources + ".unzip-kept-0000ABCD", WithAFile},
    {"LettersPastF", kResources + ".unzip-kept-zzzzzzzz", WithAFile},
    {"ALetterPastF", kResources + ".unzip-kept-0000abcg", WithAFile},
    {"NoLeadingDot", kResources + "unzip-kept-0000abcd", WithAFile},
    {"ASuffix", kResources + ".unzip-kept-0000abcd.old", WithAFile},
    {"OpenToOthers", kResources + ".unzip-kept-0000abce",
     [](const fs::path& folder)
     {
         WithAFile(folder);
         chmod(folder.c_str(), 0755);
     }},
    {"OpenToItsGroup", kResources + ".unzip-kept-0000abd3",
     [](const fs::path& folder)
     {
         WithAFile(folder);
         chmod(folder.c_str(), 0750);
     }},
    // Closed to its group, open to others.
    {"OthersMayEnter", kResources + ".unzip-kept-0000abd5",
     [](const fs::path& folder)
     {
         WithAFile(folder);
         chmod(folder.c_str(), 0701);
     }},
    {"OthersMayList", kResources + ".unzip-kept-0000abd6",
     [](const fs::path& folder)
     {
         WithAFile(folder);
         chmod(folder.c_str(), 0705);
     }},
    {"HoldingAFolder", kResources + ".unzip-kept-0000abcf",
     [](const fs::path& folder) { WithAFile(folder / "inner"); }},
    {"HoldingAFileAndAFolder", kResources + ".unzip-kept-0000abd0",
     [](const fs::path& folder)
     {
         WithAFile(folder);
         fs::create_directories(folder / "inner");
     }},
    {"HoldingAFifo", kResources + ".unzip-kept-0000abd1",
     [](const fs::path& folder)
     {
         fs::create_directories(folder);
         mkfifo((folder / "pipe").c_str(), 0600);
     }},
    // A folder that no entry writes into is no path of the extraction, nor is one that entries
    // only pass through, the destination included.
    {"WhereNothingIsWritten", "Product.app/Contents/PlugIns/.unzip-kept-0000abd2", WithAFile},
    {"WhereEntriesPassThrough", "Product.app/.unzip-kept-0000abd7", WithAFile},
    {"AtTheDestination", ".unzip-kept-0000abd8", WithAFile},
};

// With them, when this user can give a folder away, one of another user's.
std::vector<ForeignCase> ForeignCases()
{
    std::vector<ForeignCase> rows = kForeign;
    if (geteuid() == 0)
        rows.push_back({"OfAnotherUser", kResources + ".unzip-kept-0000abd4",
                        [](const fs::path& folder)
                        {
                            WithAFile(folder);
                            lchown(folder.c_str(), 65534, 65534);
                        }});
    return rows;
}

// Makes the foreign folders, each made to stay only its owner's (as the writer makes its own)
// unless it says otherwise.
void MakeForeign(const fs::path& target)
{
    for (const ForeignCase& row : ForeignCases())
    {
        const fs::path folder = target / row.mPath;
        fs::create_directories(folder);
        chmod(folder.c_str(), 0700);
        row.mMake(folder);
    }
}

// The foreign folders' paths and what they hold.
std::vector<std::string> ForeignPaths(const fs::path& target)
{
    std::vector<std::string> paths;
    for (const ForeignCase& row : ForeignCases())
    {
        paths.push_back(row.mPath);
        for (const fs::directory_entry& item : fs::recursive_directory_iterator(target / row.mPath))
            paths.push_back(item.path().lexically_relative(target).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Waits up to 60 s for the child to stop; true when it did, false when it ended or is still
// running.
bool WaitUntilStopped(int child)
{
    for (int waited = 0; waited < 6000; ++waited)
    {
        int status = 0;
        const pid_t answered = waitpid(child, &status, WNOHANG | WUNTRACED);
        if (answered == child)
            return WIFSTOPPED(status);
        if (answered < 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Extracts the archive in a child that stops itself when it writes byte 64 Ki of a file, once it
// has replaced (and kept aside) what the entries before it replace, and kills it there. Whether it
// stopped there; the child's output is in child.log.
bool KeptAsideTest::ExtractUntilKilled()
{
    const int child = Platform::StartProcess(
        {ZANDREL_STOPPED_EXTRACTION, mArchive.string(), mTarget.string(), std::to_string(64 << 10)},
        [this]
        {
            Platform::ProcessOptions options;
            options.outputFile = (mRoot / "child.log").string();
            return options;
        }());
    if (child <= 0)
        return false;
    const bool stopped = WaitUntilStopped(child);
    kill(child, SIGKILL);
    Platform::WaitForProcess(child);
    return stopped;
}

TEST_F(KeptAsideTest, AnExtractionAfterAKilledOneLeavesNoKeptAsideFolder)
{
    InstallFirstVersion(mTarget);
    WriteZip(mArchive, UpdateEntries());
    // Killed in big.bin.
    ASSERT_TRUE(ExtractUntilKilled()) << ReadText(mRoot / "child.log");
    const std::vector<std::string> killedLeft = KeptAsidePaths(mTarget);
    // In Contents, MacOS and Resources: a folder each and what it holds.
    ASSERT_GE(killedLeft.size(), 6u);
    for (const std::string& path : killedLeft)
        EXPECT_EQ(path.find("Frameworks"), std::string::npos) << path;
    // Among them the link that it replaced.
    ASSERT_EQ(std::count_if(killedLeft.begin(), killedLeft.end(),
                            [](const std::string& path)
                            { return fs::path(path).filename() == "current.txt"; }),
              1);
    MakeForeign(mTarget);
    const std::vector<std::string> foreign = ForeignPaths(mTarget);

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    for (const RawZipEntry& entry : UpdateEntries())
        if (IsLinkEntry(entry))
            EXPECT_EQ(fs::read_symlink(mTarget / entry.mName), entry.mContent) << entry.mName;
        else
            EXPECT_EQ(ReadText(mTarget / entry.mName), entry.mContent) << entry.mName;
    EXPECT_EQ(KeptAsidePaths(mTarget), foreign);
    EXPECT_EQ(ReadText(mTarget / kResources / ".unzip-kept-0000abd0/Info.plist"), "someone else's");
    EXPECT_EQ(mLog.Count("install", LogLevel::Error), 0u) << mLog.GetText();
}

TEST_F(KeptAsideTest, ASecondExtractionLeavesAWriterAtWorkItsKeptCopies)
{
    WriteFile(mTarget / "a/old.txt", "old");
    fs::create_symlink("old.txt", mTarget / "a/link");
    ZipEntryWriter atWork(mTarget.string());
    ASSERT_EQ(atWork.Write(nullptr, LinkEntry("a/link", "new.txt")), "");
    const std::vector<std::string> keptByTheOther = KeptAsidePaths(mTarget);
    ASSERT_EQ(keptByTheOther.size(), 2u);
    WriteStoredZip(mArchive, {{"a/old.txt", "new", std::nullopt}});

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ(ReadText(mTarget / "a/old.txt"), "new");
    EXPECT_EQ(KeptAsidePaths(mTarget), keptByTheOther);
    atWork.RemoveWritten();
    EXPECT_EQ(fs::read_symlink(mTarget / "a/link"), "old.txt");
    EXPECT_EQ(KeptAsidePaths(mTarget), std::vector<std::string>{});
}

// The product's own folder, named as a kept-aside folder is and made only its owner's, and what
// it holds: no leftover, whatever its name.
const std::string kOwnLookAlike = ".unzip-kept-0badf00d";

std::vector<RawZipEntry> WithOwnLookAlike(const std::string& version)
{
    return {{"a.txt", "a " + version},
            {kOwnLookAlike + "/", "", 040700u},
            {kOwnLookAlike + "/data.txt", "data " + version}};
}

TEST_F(KeptAsideTest, AFailedUpdateLeavesTheProductsOwnLookAlikeAsItWas)
{
    WriteZip(mArchive, WithOwnLookAlike("1"));
    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();
    const std::map<std::string, std::string> installed = SnapshotTree(mTarget);
    ASSERT_EQ(installed.at(kOwnLookAlike), "folder 448");
    std::vector<RawZipEntry> update = WithOwnLookAlike("2");
    update.push_back(WithABadChecksum("z.txt"));
    WriteZip(mArchive, update);

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(SnapshotTree(mTarget), installed);
}

TEST_F(KeptAsideTest, AnUpdateThatWritesIntoTheProductsOwnLookAlikeKeepsIt)
{
    WriteZip(mArchive, WithOwnLookAlike("1"));
    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();
    WriteZip(mArchive, {{kOwnLookAlike + "/extra.txt", "extra 2"}, {"a.txt", "a 2"}});

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ((std::map<std::string, std::string>{{"a.txt", "file 420 a 2"},
                                                  {kOwnLookAlike, "folder 448"},
                                                  {kOwnLookAlike + "/data.txt", "file 420 data 1"},
                                                  {kOwnLookAlike + "/extra.txt", "file 420 extra 2"}}),
              SnapshotTree(mTarget));
}

// A writer at work in one folder while a second extraction, in the same process or another,
// writes into a folder where the first has kept something aside.
struct LiveWriterCase
{
    const char* mLabel;
    // Below the target: where the writer at work writes, and where the second extraction does.
    std::string mWriterAt;
    std::string mSecondAt;
    // What the second extraction writes, below its destination.
    std::string mSecondWrites;
    // Whether the second extraction reaches its destination through a mount of it elsewhere, as
    // through a firmlink: the way up from there never meets the writer at work's destination.
    bool mThroughAnotherMount = false;
};

void PrintTo(const LiveWriterCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class LiveWriterTest : public KeptAsideTest, public testing::WithParamInterface<LiveWriterCase>
{
};

TEST_P(LiveWriterTest, ASecondExtractionLeavesItsKeptCopies)
{
    const LiveWriterCase& row = GetParam();
    WriteFile(mTarget / "D/sub/old.txt", "old");
    fs::create_symlink("old.txt", mTarget / "D/sub/link");
    const fs::path writerAt = row.mWriterAt.empty() ? mTarget : mTarget / row.mWriterAt;
    ZipEntryWriter atWork(writerAt.string());
    ASSERT_EQ(atWork.Write(nullptr, LinkEntry((mTarget / "D/sub/link").lexically_relative(writerAt).string(),
                                              "new.txt")),
              "");
    const std::vector<std::string> keptByTheOther = KeptAsidePaths(mTarget);
    ASSERT_EQ(keptByTheOther.size(), 2u);
    WriteStoredZip(mArchive, {{row.mSecondWrites, "second", std::nullopt}});
    std::optional<CSecondName> elsewhere;
    if (row.mThroughAnotherMount)
    {
        elsewhere.emplace(mTarget / row.mSecondAt, mRoot / "elsewhere");
        if (!elsewhere->GetError().empty())
            GTEST_SKIP() << elsewhere->GetError();
        mJob.SetTargetFolder((mRoot / "elsewhere").string());
    }
    else
        mJob.SetTargetFolder((mTarget / row.mSecondAt).string());

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ(ReadText(mTarget / row.mSecondAt / row.mSecondWrites), "second");
    EXPECT_EQ(KeptAsidePaths(mTarget), keptByTheOther);
    atWork.RemoveWritten();
    EXPECT_EQ(fs::read_symlink(mTarget / "D/sub/link"), "old.txt");
    EXPECT_EQ(KeptAsidePaths(mTarget), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Destinations, LiveWriterTest,
                         testing::Values(LiveWriterCase{"AFolderInside", "D", "D/sub", "other.txt"},
                                         LiveWriterCase{"AParent", "D/sub", "D", "sub/other.txt"},
                                         LiveWriterCase{"AFolderInsideThroughAnotherMount", "", "D",
                                                        "sub/other.txt", true}),
                         [](const testing::TestParamInfo<LiveWriterCase>& info)
                         { return std::string(info.param.mLabel); });

// A folder reached under two names, as on a volume that ignores case: what the extraction keeps
// aside through one name is its own through the other too.
TEST_F(KeptAsideTest, AFailedUpdatePutsBackWhatItKeptAsideThroughAnotherNameOfTheFolder)
{
    WriteFile(mTarget / "Dir/x", "old x");
    const CSecondName dir(mTarget / "Dir", mTarget / "dir");
    if (!dir.GetError().empty())
        GTEST_SKIP() << dir.GetError();
    WriteZip(mArchive, {{"Dir/x", "new x"}, {"dir/y", "new y"}, WithABadChecksum("z.txt")});

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(ListTree(mTarget / "Dir"), std::vector<std::string>{"x"});
    EXPECT_EQ(ReadText(mTarget / "Dir/x"), "old x");
}

// An update that replaces files through both names of one folder: through the second name, the
// kept-aside folder's name is already taken by the one made through the first.
struct TwoNamesCase
{
    const char* mLabel;
    // Whether a bad entry after both fails the update.
    bool mFails;
};

void PrintTo(const TwoNamesCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class TwoNamesTest : public KeptAsideTest, public testing::WithParamInterface<TwoNamesCase>
{
};

TEST_P(TwoNamesTest, AnUpdateReplacingFilesThroughBothNamesOfAFolderGoesOn)
{
    WriteFile(mTarget / "Dir/x", "old x");
    WriteFile(mTarget / "Dir/y", "old y");
    const CSecondName dir(mTarget / "Dir", mTarget / "dir");
    if (!dir.GetError().empty())
        GTEST_SKIP() << dir.GetError();
    std::vector<RawZipEntry> entries{{"Dir/x", "new x"}, {"dir/y", "new y"}};
    if (GetParam().mFails)
        entries.push_back(WithABadChecksum("z.txt"));
    WriteZip(mArchive, entries);

    EXPECT_EQ(UnzipInstaller(mJob, mArchive.string()), !GetParam().mFails) << mLog.GetText();

    const std::string version = GetParam().mFails ? "old" : "new";
    EXPECT_EQ(SnapshotTree(mTarget / "Dir"),
              (std::map<std::string, std::string>{{"x", "file 420 " + version + " x"},
                                                  {"y", "file 420 " + version + " y"}}));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, TwoNamesTest,
                         testing::Values(TwoNamesCase{"Succeeds", false},
                                         TwoNamesCase{"FailsAfterBoth", true}),
                         [](const testing::TestParamInfo<TwoNamesCase>& info)
                         { return std::string(info.param.mLabel); });

// Makes folders F0, F1 ... below target, each with a link that the writer at work replaces, keeping
// the old one aside, and gives the entries of a second archive that writes a file into each of
// them. Empty when every link was replaced, otherwise why not.
std::string ReplaceLinksInFolders(const fs::path& target, ZipEntryWriter& atWork, int count,
                                  std::vector<ZipEntry>& second)
{
    for (int index = 0; index < count; ++index)
    {
        const std::string folder = "F" + std::to_string(index);
        fs::create_directories(target / folder);
        fs::create_symlink("old.txt", target / folder / "link");
        second.push_back({folder + "/other.txt", "second", std::nullopt});
        std::string error = atWork.Write(nullptr, LinkEntry(folder + "/link", "new.txt"));
        if (!error.empty())
            return folder + ": " + error;
    }
    return {};
}

// A writer at work that has kept something aside in many folders, all of which a second extraction
// writes into: each of them is its writer's, however many there are.
TEST_F(KeptAsideTest, ASecondExtractionLeavesAWriterAtWorkItsKeptCopiesInEveryFolder)
{
    constexpr int kFolders = 60;
    std::vector<ZipEntry> second;
    ZipEntryWriter atWork(mTarget.string());
    ASSERT_EQ(ReplaceLinksInFolders(mTarget, atWork, kFolders, second), "");
    const std::vector<std::string> keptByTheOther = KeptAsidePaths(mTarget);
    ASSERT_EQ(keptByTheOther.size(), 2u * kFolders);
    WriteStoredZip(mArchive, second);

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ(KeptAsidePaths(mTarget), keptByTheOther);
    atWork.RemoveWritten();
    for (int index = 0; index < kFolders; ++index)
        EXPECT_EQ(fs::read_symlink(mTarget / ("F" + std::to_string(index)) / "link"), "old.txt");
    EXPECT_EQ(KeptAsidePaths(mTarget), std::vector<std::string>{});
}

// Counts the opens of one file. Its closes are watched too: the system merges an event into the
// one before it when the two are alike and unread, so only opens that alternate with closes are
// all told.
class COpenCounter
{
public:
    explicit COpenCounter(const fs::path& file) : mNotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (!mNotify || inotify_add_watch(mNotify.Get(), file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0)
            mError = "cannot watch " + file.string() + ": " + std::strerror(errno);
    }

    // Why the file cannot be watched; empty when it is.
    const std::string& GetError() const { return mError; }

    // The opens since the last call.
    int TakeOpens()
    {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = read(mNotify.Get(), buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < got;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return opens;
    }

private:
    Platform::FileDescriptor mNotify;
    std::string mError;
};

// A live writer's token is judged once in a sweep, with whatever retries that takes, however many
// of the folders swept hold what it keeps aside.
TEST_F(KeptAsideTest, ASweepJudgesAWriterAtWorksTokenOnceInEveryFolderItMeetsItIn)
{
    std::vector<ZipEntry> second;
    ZipEntryWriter atWork(mTarget.string());
    ASSERT_EQ(ReplaceLinksInFolders(mTarget, atWork, 60, second), "");
    const std::string kept = fs::path(KeptAsidePaths(mTarget).front()).filename().string();
    const std::string token = kept.substr(std::string(".unzip-kept-").size());
    COpenCounter record(fs::path(GetKeptAsideRecordFolder()) / token);
    ASSERT_EQ(record.GetError(), "");
    ASSERT_FALSE(CKeptAsideJudge(GetKeptAsideRecordFolder()).IsLeftBehind(token));
    const int judgedOnce = record.TakeOpens();
    ASSERT_GE(judgedOnce, 1);
    WriteStoredZip(mArchive, second);

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ(record.TakeOpens(), judgedOnce);
    EXPECT_EQ(KeptAsidePaths(mTarget).size(), 2u * second.size());
}

// However many folders a writer keeps something aside in, it does so under one token, with one
// record held.
TEST_F(KeptAsideTest, AWriterHoldsOneRecordHoweverManyFoldersItKeepsSomethingAsideIn)
{
    constexpr int kFolders = 60;
    const fs::path records = mRoot / "records";
    std::vector<ZipEntry> second;
    ZipEntryWriter atWork(mTarget.string(), records.string());

    ASSERT_EQ(ReplaceLinksInFolders(mTarget, atWork, kFolders, second), "");

    const std::vector<std::string> held = ListTree(records);
    ASSERT_EQ(held.size(), 1u);
    for (int index = 0; index < kFolders; ++index)
    {
        const fs::path folder = mTarget / ("F" + std::to_string(index));
        EXPECT_TRUE(fs::is_symlink(folder / (".unzip-kept-" + held.front()) / "link")) << folder;
    }
    atWork.RemoveWritten();
    EXPECT_EQ(ListTree(records), std::vector<std::string>{});
}

// What a writer killed between keeping files aside and making the new ones left: a kept file or
// link whose name is free is the only copy of it, and goes back, even when another archive (a
// plug-in's) is the next to write into its folder.
TEST_F(KeptAsideTest, AKilledWritersKeptFileWhoseNameIsFreeGoesBack)
{
    const fs::path kit = mTarget / "PlugIns/kit";
    WriteFile(kit / "present.txt", "new present");
    const fs::path left = kit / ".unzip-kept-0000beef";
    WriteFile(left / "gone.txt", "the only copy");
    chmod((left / "gone.txt").c_str(), 0600);
    fs::create_symlink("gone.txt", left / "gone-link");
    WriteFile(left / "present.txt", "old present");
    chmod(left.c_str(), 0700);
    WriteStoredZip(mArchive, {{"PlugIns/kit/other.txt", "other", std::nullopt}});

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ(SnapshotTree(kit),
              (std::map<std::string, std::string>{{"gone-link", "link to gone.txt"},
                                                  {"gone.txt", "file 384 the only copy"},
                                                  {"other.txt", "file 420 other"},
                                                  {"present.txt", "file 420 new present"}}));
}

// A writer killed after it kept a whole folder aside: what it left is not only files and links, so
// no sweep can tell it from a folder of someone else's, and it stays whole for its owner to see.
TEST_F(KeptAsideTest, WhatAKilledWriterKeptOfAFolderStaysWhole)
{
    WriteFile(mTarget / "data/x.txt", "old x");
    WriteFile(mTarget / "big.bin", "old big");
    RawZipEntry big("big.bin", std::string(200 << 10, 'b'));
    big.mDeflate = true;
    WriteZip(mArchive, {{"data", "data is a file now"}, big});
    // Killed in big.bin.
    ASSERT_TRUE(ExtractUntilKilled()) << ReadText(mRoot / "child.log");
    const std::vector<std::string> killedLeft = KeptAsidePaths(mTarget);
    ASSERT_EQ(killedLeft.size(), 4u);
    ASSERT_EQ(ReadText(mTarget / killedLeft[0] / "data/x.txt"), "old x");

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ(ReadText(mTarget / "data"), "data is a file now");
    EXPECT_EQ(ReadText(mTarget / "big.bin"), big.mContent);
    EXPECT_EQ(KeptAsidePaths(mTarget), killedLeft);
    EXPECT_EQ(ReadText(mTarget / killedLeft[0] / "data/x.txt"), "old x");
}

} // namespace
} // namespace Zandrel::UpdateManager
