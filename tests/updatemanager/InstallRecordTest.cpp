/*
 * Checks the install-record helpers. ReadInstalledHash should return the second line of a record
 * file with every carriage return removed, or "" when that line is missing, a line is too long, or
 * the path is not a readable regular file. Further tests pin down which kind names IsRecordKind
 * accepts, how GetInstallRecordPath joins a folder with Install/<kind>.info, and that
 * FindRecordEntry counts any directory entry as present. Files are made in a ScratchFolder.
 */
#include "updatemanager/src/InstallRecord.h"

#include "support/ScratchFolder.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>

#include <sys/stat.h>

namespace Zandrel::UpdateManager
{
namespace
{
namespace fs = boost::filesystem;

struct HashCase
{
    const char* label;
    std::string content;
    std::string hash;
};

// Names the row in test listings.
void PrintTo(const HashCase& row, std::ostream* out)
{
    *out << row.label;
}

class InstalledHashTest : public testing::TestWithParam<HashCase>
{
protected:
    // gtest builds a new fixture for each test, so every row reads from a fresh scratch folder.
    Zandrel::Test::ScratchFolder mTemp{"zandrel-record"};
};

TEST_P(InstalledHashTest, IsTheSecondLineWithoutCarriageReturns)
{
    const fs::path record = mTemp.WriteFile("Install/fonts.info", GetParam().content);
    EXPECT_EQ(ReadInstalledHash(record.string()), GetParam().hash);
}

// One byte over the limit. The rows expect "" when either the first or the second line is this
// long, while a second line exactly at MaxInstallRecordLine comes back whole.
const std::string kLong(MaxInstallRecordLine + 1, 'h');

// "a\rb\rc" giving "abc" shows that every carriage return is dropped, not only a trailing one;
// "OneLineWithoutLineFeed" shows that a lone first line is never taken as the hash.
INSTANTIATE_TEST_SUITE_P(
    Rows, InstalledHashTest,
    testing::Values(HashCase{"TwoLines", "1.0\nabc123\n", "abc123"},
                    HashCase{"CrLf", "1.0\r\nabc123\r\n", "abc123"},
                    HashCase{"CarriageReturnsInside", "1.0\na\rb\rc", "abc"},
                    HashCase{"NoFinalLineFeed", "1.0\nabc123", "abc123"},
                    HashCase{"MoreLinesAreIgnored", "1.0\nabc\ndef\n", "abc"},
                    HashCase{"OneLine", "1.0\n", ""}, HashCase{"OneLineWithoutLineFeed", "abc123", ""},
                    HashCase{"Empty", "", ""},
                    HashCase{"SecondLineAtTheLimit", "1.0\n" + std::string(MaxInstallRecordLine, 'h') + "\n",
                             std::string(MaxInstallRecordLine, 'h')},
                    HashCase{"SecondLineTooLong", "1.0\n" + kLong + "\n", ""},
                    HashCase{"FirstLineTooLong", kLong + "\nabc\n", ""}),
    [](const testing::TestParamInfo<HashCase>& info) { return std::string(info.param.label); });

TEST(InstallRecordTest, AMissingFileAFolderAndAFifoGiveNoHashWithoutBlocking)
{
    Zandrel::Test::ScratchFolder temp("zandrel-record");
    const fs::path folder = temp.MakeFolder("Install/folder.info");
    const std::string fifo = temp.Join("Install/fifo.info");
    // ASSERT stops the test if the FIFO cannot be created, so the read below always meets a real
    // FIFO.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // On a thread of its own, so that a read that blocks fails the test instead of hanging it.
    auto reads = std::async(std::launch::async,
                            [&]
                            {
                                // The three results are concatenated, so an empty string
                                // afterwards means each call returned "".
                                return ReadInstalledHash(temp.Join("Install/missing.info")) +
                                       ReadInstalledHash(folder.string()) + ReadInstalledHash(fifo);
                            });
    // Five seconds bounds the wait; a read that never opens or returns leaves the future not ready
    // and fails the test with this message.
    ASSERT_EQ(reads.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "reading a FIFO record blocked";
    EXPECT_EQ(reads.get(), "");
}

TEST(InstallRecordTest, KindsThatCouldLeaveTheInstallFolderNameNoRecord)
{
    // Dots inside or leading a name are allowed; only the exact names "." and "..", an empty name,
    // a slash or a NUL are refused in these checks.
    for (const char* kind : {"fonts", "QVX", "a.b", "..a"})
    {
        EXPECT_TRUE(IsRecordKind(kind)) << kind;
    }
    // std::string("a\0b", 3) keeps the embedded NUL, which a plain literal would cut off at the
    // zero byte.
    for (const std::string& kind : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("/etc/passwd"), std::string("a\0b", 3)})
    {
        EXPECT_FALSE(IsRecordKind(kind)) << kind;
    }
}

TEST(InstallRecordTest, RecordPathsJoinBelowTheFolder)
{
    EXPECT_EQ(GetInstallRecordPath("/Users/me/Prefs", "fonts"), "/Users/me/Prefs/Install/fonts.info");
    // An empty folder gives a relative path with no leading slash.
    EXPECT_EQ(GetInstallRecordPath("", "fonts"), "Install/fonts.info");
}

TEST(InstallRecordTest, PresenceCountsAnyKindOfEntry)
{
    Zandrel::Test::ScratchFolder temp("zandrel-record");
    temp.MakeFolder("Install/folder.info");
    // The link points nowhere, yet it is reported Present, so presence is judged from the entry
    // itself and not from its target.
    fs::create_symlink(temp.Join("nowhere"), temp.Join("Install/link.info"));
    int error = 0;
    EXPECT_EQ(FindRecordEntry(temp.Join("Install/folder.info"), error), RecordPresence::Present);
    EXPECT_EQ(FindRecordEntry(temp.Join("Install/link.info"), error), RecordPresence::Present);
    EXPECT_EQ(FindRecordEntry(temp.Join("Install/none.info"), error), RecordPresence::Absent);
    // A missing parent folder also gives Absent. The error out-value is not checked in this test.
    EXPECT_EQ(FindRecordEntry(temp.Join("Missing/Install/none.info"), error), RecordPresence::Absent);
}

} // namespace
} // namespace Zandrel::UpdateManager
