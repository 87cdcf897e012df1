// The records that tell a live writer's kept-aside folders from a killed writer's, and the folder
// that holds them.
#include "updatemanager/src/install/KeptAsideRecords.h"
#include "install/ZipTestSupport.h"
#include "support/InstallTestSupport.h"
#include "updatemanager/src/install/ZipEntryWriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

class KeptAsideRecordsTest : public testing::Test
{
protected:
    KeptAsideRecordsTest() : mRoot(mTemp.GetPath().string()), mRecords(mRoot / "records") {}

    mode_t ModeOf(const fs::path& path) const
    {
        struct stat status = {};
        lstat(path.c_str(), &status);
        return status.st_mode & 07777;
    }

    Zandrel::Test::ScratchFolder mTemp;
    fs::path mRoot;
    fs::path mRecords;
};

TEST_F(KeptAsideRecordsTest, AWritersTokenIsNeverLeftBehindWhileItHoldsIt)
{
    KeptAsideRecords writer(mRecords.string());
    std::string error;
    const std::string token = writer.MakeToken(error);
    ASSERT_EQ(token.size(), 8u) << error;
    EXPECT_EQ(ModeOf(mRecords), 0700u);
    {
        CKeptAsideJudge judge(mRecords.string());
        EXPECT_FALSE(judge.IsLeftBehind(token));
        // Judged once: asked again, the answer stands.
        EXPECT_FALSE(judge.IsLeftBehind(token));
    }
    EXPECT_TRUE(fs::exists(mRecords / token));
    writer.Release();
    EXPECT_FALSE(fs::exists(mRecords / token));
    CKeptAsideJudge judge(mRecords.string());
    EXPECT_TRUE(judge.IsLeftBehind(token));
}

TEST_F(KeptAsideRecordsTest, AJudgedTokenCannotBeTakenUpUntilTheSweepEnds)
{
    fs::create_directories(mRecords);
    chmod(mRecords.c_str(), 0700);
    // A killed writer's record, which no one holds any more.
    WriteFile(mRecords / "0000beef", "");
    {
        CKeptAsideJudge judge(mRecords.string());
        ASSERT_TRUE(judge.IsLeftBehind("0000beef"));
        // A token without a record: no writer has it, and the record made for it keeps one from
        // taking it up.
        ASSERT_TRUE(judge.IsLeftBehind("0000cafe"));
        CKeptAsideJudge another(mRecords.string());
        EXPECT_TRUE(another.IsLeftBehind("0000beef"));
    }
    EXPECT_EQ(ListTree(mRecords), std::vector<std::string>{});
}

// The records' folder as a writer may find it.
struct RecordFolderCase
{
    const char* mLabel;
    std::function<void(const fs::path& records, const fs::path& elsewhere)> mMake;
    // Empty when a writer can keep something aside; otherwise what its refusal holds.
    std::string mRefusal;
    bool mNeedsRoot = false;
};

void PrintTo(const RecordFolderCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class RecordFolderTest : public KeptAsideRecordsTest, public testing::WithParamInterface<RecordFolderCase>
{
};

TEST_P(RecordFolderTest, IsOnlyEverThisUsersAndClosedToOthers)
{
    const RecordFolderCase& row = GetParam();
    if (row.mNeedsRoot && geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder away";
    row.mMake(mRecords, mRoot / "elsewhere");
    const fs::path target = mRoot / "target";
    WriteFile(target / "a.txt", "installed");
    ZipEntryInfo entry;
    entry.mName = "a.txt";
    entry.mParts = {"a.txt"};
    entry.mKind = ZipEntryInfo::Kind::Link;
    entry.mLinkTarget = "b.txt";

    {
        ZipEntryWriter writer(target.string(), mRecords.string());
        const std::string written = writer.Write(nullptr, entry);
        if (row.mRefusal.empty())
        {
            EXPECT_EQ(written, "");
            EXPECT_EQ(ModeOf(mRecords), 0700u);
        }
        else
            EXPECT_NE(written.find(row.mRefusal), std::string::npos) << written;
    }

    // The writer went without Finish: what it replaced is back, whether or not it could.
    EXPECT_EQ(SnapshotTree(target), (std::map<std::string, std::string>{{"a.txt", "file 420 installed"}}));
    EXPECT_EQ(ListTree(mRoot / "elsewhere"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RecordFolderTest,
    testing::Values(RecordFolderCase{"Missing",
                                     [](const fs::path&, const fs::path& elsewhere)
                                     { fs::create_directories(elsewhere); },
                                     ""},
                    RecordFolderCase{"OpenToOthers",
                                     [](const fs::path& records, const fs::path& elsewhere)
                                     {
                                         fs::create_directories(elsewhere);
                                         fs::create_directories(records);
                                         chmod(records.c_str(), 0777);
                                     },
                                     ""},
                    RecordFolderCase{"ALink",
                                     [](const fs::path& records, const fs::path& elsewhere)
                                     {
                                         fs::create_directories(elsewhere);
                                         fs::create_symlink(elsewhere, records);
                                     },
                                     "cannot keep a.txt aside: cannot open"},
                    RecordFolderCase{"AFile",
                                     [](const fs::path& records, const fs::path& elsewhere)
                                     {
                                         fs::create_directories(elsewhere);
                                         WriteFile(records, "");
                                     },
                                     "cannot keep a.txt aside: cannot open"},
                    RecordFolderCase{"AnotherUsers",
                                     [](const fs::path& records, const fs::path& elsewhere)
                                     {
                                         fs::create_directories(elsewhere);
                                         fs::create_directories(records);
                                         lchown(records.c_str(), 65534, 65534);
                                     },
                                     "is another user's", true}),
    [](const testing::TestParamInfo<RecordFolderCase>& info) { return std::string(info.param.mLabel); });

} // namespace
} // namespace Zandrel::UpdateManager
