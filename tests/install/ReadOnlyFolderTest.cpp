// Updates of folders that their modes close to writing, made as the user who owns the product (not
// root, whom no mode stops).
#include "install/ZipTestSupport.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "support/OtherUserTestSupport.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

using CTree = std::map<std::string, std::string>;

class ReadOnlyFolderTest : public testing::Test
{
protected:
    ReadOnlyFolderTest()
        : mLog(mLogFolder.GetPath(), {"install debug"}), mRoot(mTemp.GetPath().string()),
          mTarget(mRoot / "target"), mArchive(mRoot / "Update.zip")
    {
        fs::create_directories(mTarget);
        mJob.SetTargetFolder(mTarget.string());
    }

    // Extracts the archive as the other user, the target given to that user first (folder, when
    // set, is left to its owner); empty when it succeeded, otherwise "failed:" and what it logged.
    std::string ExtractAsOtherUser(const std::optional<std::string>& leftToItsOwner = std::nullopt)
    {
        std::optional<struct stat> owner;
        if (leftToItsOwner)
        {
            owner.emplace();
            lstat((mTarget / *leftToItsOwner).c_str(), &*owner);
        }
        GiveToOtherUser(mTarget.string());
        if (owner)
            lchown((mTarget / *leftToItsOwner).c_str(), owner->st_uid, owner->st_gid);
        return RunAsOtherUser(
            [this] {
                return UnzipInstaller(mJob, mArchive.string()) ? std::string() : "failed: " + mLog.GetText();
            });
    }

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    fs::path mRoot;
    fs::path mTarget;
    fs::path mArchive;
    Installer mJob;
};

mode_t ModeOf(const fs::path& path)
{
    struct stat status = {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A read-only folder that two updates in a row write into.
struct ReadOnlyCase
{
    const char* mLabel;
    // The folder below the target ("" for the target itself).
    std::string mFolder;
    // Its mode when it is installed before the first update; none when the archive makes it.
    std::optional<mode_t> mInstalledMode;
    // The mode the archive gives it, when it lists it.
    std::optional<std::uint32_t> mArchiveMode;
    mode_t mExpectedMode;
};

void PrintTo(const ReadOnlyCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ReadOnlyFolderUpdateTest : public ReadOnlyFolderTest, public testing::WithParamInterface<ReadOnlyCase>
{
};

TEST_P(ReadOnlyFolderUpdateTest, SucceedsEveryTimeAndKeepsTheFoldersMode)
{
    const ReadOnlyCase& row = GetParam();
    const fs::path folder = mTarget / row.mFolder;
    const std::string prefix = row.mFolder.empty() ? "" : row.mFolder + "/";
    if (row.mInstalledMode)
    {
        WriteFile(folder / "data.txt", "installed");
        chmod(folder.c_str(), *row.mInstalledMode);
    }
    for (const char* version : {"1", "2"})
    {
        SCOPED_TRACE(std::string("version ") + version);
        std::vector<RawZipEntry> entries;
        if (row.mArchiveMode)
            entries.push_back({prefix, "", *row.mArchiveMode});
        entries.push_back({prefix + "data.txt", std::string("data ") + version});
        WriteZip(mArchive, entries);

        EXPECT_EQ(ExtractAsOtherUser(), "");

        EXPECT_EQ(ModeOf(folder), row.mExpectedMode);
        EXPECT_EQ(ListTree(folder), std::vector<std::string>{"data.txt"});
        EXPECT_EQ(ReadText(folder / "data.txt"), std::string("data ") + version);
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, ReadOnlyFolderUpdateTest,
                         testing::Values(ReadOnlyCase{"Installed0555", "app/res", 0555, std::nullopt, 0555},
                                         ReadOnlyCase{"Installed0500", "app/res", 0500, std::nullopt, 0500},
                                         ReadOnlyCase{"Listed040500", "app/res", std::nullopt, 040500u, 0500},
                                         // Readable, not searchable: opened for searching too.
                                         ReadOnlyCase{"Installed0400", "app/res", 0400, std::nullopt, 0400},
                                         ReadOnlyCase{"TheDestination0555", "", 0555, std::nullopt, 0555}),
                         [](const testing::TestParamInfo<ReadOnlyCase>& info)
                         { return std::string(info.param.mLabel); });

// A read-only folder that the update makes a file: on Linux, moving a folder aside needs a write
// to the folder moved, whose ".." changes.
TEST_F(ReadOnlyFolderTest, AReadOnlyFolderThatBecomesAFileIsReplaced)
{
    WriteFile(mTarget / "app/res/data.txt", "installed");
    chmod((mTarget / "app/res").c_str(), 0555);
    WriteZip(mArchive, {{"app/res", "a file now"}});

    EXPECT_EQ(ExtractAsOtherUser(), "");

    EXPECT_EQ(SnapshotTree(mTarget), (CTree{{"app", "folder 493"}, {"app/res", "file 420 a file now"}}));
}

// Updates of a read-only folder whose last entry fails.
struct FailedCase
{
    const char* mLabel;
    std::vector<RawZipEntry> mEntries;
};

void PrintTo(const FailedCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ReadOnlyFolderFailedUpdateTest : public ReadOnlyFolderTest,
                                       public testing::WithParamInterface<FailedCase>
{
};

TEST_P(ReadOnlyFolderFailedUpdateTest, LeavesTheFolderAsItWas)
{
    WriteFile(mTarget / "app/res/data.txt", "installed");
    WriteFile(mTarget / "app/res/sub/inner.txt", "inner");
    chmod((mTarget / "app/res").c_str(), 0555);
    std::vector<RawZipEntry> entries = GetParam().mEntries;
    entries.push_back(WithABadChecksum("z.txt"));
    WriteZip(mArchive, entries);
    const CTree installed = SnapshotTree(mTarget);

    const std::string report = ExtractAsOtherUser();

    // Got as far as the bad entry, past the read-only folder.
    EXPECT_NE(report.find("Unzip error for entry z.txt"), std::string::npos) << report;
    EXPECT_EQ(SnapshotTree(mTarget), installed);
}

INSTANTIATE_TEST_SUITE_P(Updates, ReadOnlyFolderFailedUpdateTest,
                         testing::Values(FailedCase{"WritingIntoIt", {{"app/res/data.txt", "new"}}},
                                         FailedCase{"MakingItAFile", {{"app/res", "a file now"}}},
                                         FailedCase{"MakingItsSubfolderAFile",
                                                    {{"app/res/sub", "a file now"}}}),
                         [](const testing::TestParamInfo<FailedCase>& info)
                         { return std::string(info.param.mLabel); });

// A read-only folder that is another user's (root's) is not the writer's to open.
TEST_F(ReadOnlyFolderTest, AnotherUsersReadOnlyFolderStillStopsTheUpdateClearly)
{
    WriteFile(mTarget / "app/res/data.txt", "installed");
    chmod((mTarget / "app/res").c_str(), 0555);
    WriteZip(mArchive, {{"app/res/data.txt", "new"}});

    const std::string report = ExtractAsOtherUser("app/res");

    EXPECT_NE(report.find("Unzip error for entry app/res/data.txt: cannot keep app/res/data.txt aside: "
                          "Permission denied"),
              std::string::npos)
        << report;
    EXPECT_EQ(ModeOf(mTarget / "app/res"), 0555u);
    EXPECT_EQ(ReadText(mTarget / "app/res/data.txt"), "installed");
    EXPECT_EQ(ListTree(mTarget / "app/res"), std::vector<std::string>{"data.txt"});
}

} // namespace
} // namespace Zandrel::UpdateManager
