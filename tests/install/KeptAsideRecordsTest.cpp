// The records that tell a live writer's kept-aside folders from a killed writer's, and the folder
// that holds them.
#include "updatemanager/src/install/KeptAsideRecords.h"
#include "install/ZipTestSupport.h"
#include "platform/FileDescriptor.h"
#include "support/InstallTestSupport.h"
#include "updatemanager/src/install/ZipEntryWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>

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

// Whether someone holds a lock on the record at path that keeps an exclusive one off.
bool IsHeld(const fs::path& path)
{
    const Platform::FileDescriptor record(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return record && flock(record.Get(), LOCK_EX | LOCK_NB) != 0;
}

TEST_F(KeptAsideRecordsTest, ASweepThatEndsLeavesTheRecordsThatAnotherSweepStillHolds)
{
    fs::create_directories(mRecords);
    chmod(mRecords.c_str(), 0700);
    // A killed writer's record, and a token that never had one.
    WriteFile(mRecords / "0000beef", "");
    const std::vector<std::string> tokens{"0000beef", "0000cafe"};
    std::optional<CKeptAsideJudge> first(std::in_place, mRecords.string());
    CKeptAsideJudge second(mRecords.string());
    for (const std::string& token : tokens)
    {
        ASSERT_TRUE(first->IsLeftBehind(token)) << token;
        ASSERT_TRUE(second.IsLeftBehind(token)) << token;
    }

    first.reset();

    // The second sweep's verdict stands: no writer may make these records anew and take the
    // tokens up while it works with them.
    for (const std::string& token : tokens)
    {
        EXPECT_TRUE(fs::is_regular_file(mRecords / token)) << token;
        EXPECT_TRUE(IsHeld(mRecords / token)) << token;
    }
}

// Descriptors that this process has open.
std::size_t OpenDescriptorCount()
{
    std::size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
        ++count;
    return count;
}

TEST_F(KeptAsideRecordsTest, ASweepThroughManyKilledWritersHoldsABoundedNumberOfRecords)
{
    constexpr unsigned kTokens = 300;
    constexpr std::size_t kMostHeld = 64;
    const std::size_t before = OpenDescriptorCount();
    {
        CKeptAsideJudge judge(mRecords.string());
        unsigned leftBehind = 0;
        for (unsigned index = 0; index < kTokens; ++index)
        {
            char token[9];
            std::snprintf(token, sizeof token, "%08x", index);
            leftBehind += judge.IsLeftBehind(token) ? 1 : 0;
        }
        EXPECT_GE(leftBehind, 1u);
        // The records' folder, and a record for each token held.
        EXPECT_LE(OpenDescriptorCount(), before + 1 + kMostHeld);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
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
protected:
    void SetUp() override
    {
        if (GetParam().mNeedsRoot && geteuid() != 0)
            GTEST_SKIP() << "only root can give a folder away";
        GetParam().mMake(mRecords, mRoot / "elsewhere");
    }
};

TEST_P(RecordFolderTest, IsOnlyEverThisUsersAndClosedToOthers)
{
    const RecordFolderCase& row = GetParam();
    const fs::path target = mRoot / "target";
    WriteFile(target / "a.txt", "installed");

    {
        ZipEntryWriter writer(target.string(), mRecords.string());
        const std::string written = writer.Write(nullptr, LinkEntry("a.txt", "b.txt"));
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

// A killed writer's leftover, where an extraction that keeps nothing aside writes: a sweep that
// cannot use the records' folder cannot tell a live writer's from it, and takes nothing.
TEST_P(RecordFolderTest, ASweepTakesALeftoverOnlyWhenItCanTellThatItsWriterIsGone)
{
    const bool canTell = GetParam().mRefusal.empty();
    const fs::path target = mRoot / "target";
    WriteFile(target / "sub/present.txt", "new present");
    const fs::path left = target / "sub/.unzip-kept-0000beef";
    WriteFile(left / "gone.txt", "the only copy");
    WriteFile(left / "present.txt", "old present");
    chmod(left.c_str(), 0700);
    std::map<std::string, std::string> expected = SnapshotTree(target / "sub");
    expected["link"] = "link to present.txt";
    if (canTell)
        expected = {{"gone.txt", "file 420 the only copy"},
                    {"link", "link to present.txt"},
                    {"present.txt", "file 420 new present"}};

    ZipEntryWriter writer(target.string(), mRecords.string());
    ASSERT_EQ(writer.Write(nullptr, LinkEntry("sub/link", "present.txt")), "");
    ASSERT_EQ(writer.Finish(), "");

    EXPECT_EQ(SnapshotTree(target / "sub"), expected);
    EXPECT_EQ(ListTree(mRoot / "elsewhere"), std::vector<std::string>{});
}

// A records' folder of this user's found open to others or its group.
RecordFolderCase OpenedTo(const char* label, mode_t mode)
{
    return {label,
            [mode](const fs::path& records, const fs::path& elsewhere)
            {
                fs::create_directories(elsewhere);
                fs::create_directories(records);
                chmod(records.c_str(), mode);
            },
            ""};
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RecordFolderTest,
    testing::Values(RecordFolderCase{"Missing",
                                     [](const fs::path&, const fs::path& elsewhere)
                                     { fs::create_directories(elsewhere); },
                                     ""},
                    OpenedTo("OpenToOthers", 0777), OpenedTo("OpenToItsGroup", 0770),
                    OpenedTo("ItsGroupMayList", 0750), OpenedTo("ItsGroupMayEnter", 0710),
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
