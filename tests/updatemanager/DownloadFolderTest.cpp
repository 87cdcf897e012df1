/*
 * Checks PrepareDownloadFolder against a table of things that can sit at the folder's place:
 * nothing, folders of ours with various modes, links, a plain file and another user's folder. Each
 * row sets up its scene in a fresh scratch folder, runs the check with creation allowed, and
 * compares the result, the reason text and, when asked, the mode left behind. The row test also
 * checks that a sibling folder stays empty, so nothing is made through a link. Separate tests
 * cover a missing parent, creation turned off, and the path-text helpers IsDirectlyInside,
 * JoinPath and SamePath, including a name holding a zero byte.
 */
#include "updatemanager/src/DownloadFolder.h"

#include "support/ScratchFolder.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace Zandrel::UpdateManager
{
namespace
{
namespace fs = boost::filesystem;
using Result = DownloadFolderCheck::Result;

// Used as both owner and group in chown so that the folder belongs to a user other than the
// test's; that chown only works as root, which is why its row sets needsRoot.
constexpr uid_t kNobody = 65534;

// lstat looks at a link itself rather than its target, and the 07777 mask keeps the setuid, setgid
// and sticky bits, so 01777 reads differently from 0777; a failed lstat reads as 0.
mode_t ModeOf(const fs::path& path)
{
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// What lies at the download folder's place before the check, and what the check must make of it.
struct FolderCase
{
    const char* label;
    // Receives the folder's path and an existing empty folder that link rows point at.
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> layOut;
    // Rows that set this are skipped unless the effective user is root.
    bool needsRoot;
    Result result;
    std::string reason;
    mode_t modeAfter; // 0: not looked at
};

// Names the row in test listings.
void PrintTo(const FolderCase& row, std::ostream* out)
{
    *out << row.label;
}

// A folder of ours with the mode, whatever the umask.
std::function<void(const fs::path&, const fs::path&)> OwnFolderWithMode(mode_t mode)
{
    return [mode](const fs::path& folder, const fs::path&)
    {
        // An ASSERT inside the lambda only returns from the lambda, so a failed setup is recorded
        // but the test body still runs the check.
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    };
}

class DownloadFolderRulesTest : public testing::TestWithParam<FolderCase>
{
protected:
    // Each test gets its own scratch folder, so rows never see each other's leftovers.
    Zandrel::Test::ScratchFolder mTemp{"zandrel-folder"};
};

TEST_P(DownloadFolderRulesTest, PreparesOrRefusesTheFolder)
{
    const FolderCase& row = GetParam();
    // Skipping happens before any setup, so a skipped row leaves nothing behind.
    if (row.needsRoot && ::geteuid() != 0)
    {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    const fs::path folder = mTemp.GetPath() / "Zandrel";
    // Made before the setup so link rows have a real target; its emptiness at the end is the
    // evidence that nothing went through the link.
    const fs::path elsewhere = mTemp.MakeFolder("elsewhere");
    row.layOut(folder, elsewhere);

    // True lets the check make the folder when nothing is there.
    const DownloadFolderCheck check = PrepareDownloadFolder(folder.string(), true);

    EXPECT_EQ(check.mResult, row.result);
    EXPECT_EQ(check.mReason, row.reason);
    // Link and file rows leave this at 0, since the mode of what is there says nothing about the
    // folder rules.
    if (row.modeAfter != 0)
    {
        EXPECT_EQ(ModeOf(folder), row.modeAfter);
    }
    // Nothing is ever made or changed through a link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Only write access for group or others triggers tightening: 0755 stays, while 0720 and 01777 both
// end as 0700, the sticky bit cleared as well. Another user's 0777 folder is refused and keeps its
// mode untouched.
INSTANTIATE_TEST_SUITE_P(
    Rows, DownloadFolderRulesTest,
    testing::Values(FolderCase{"MissingIsMadePrivate", [](const fs::path&, const fs::path&) {}, false,
                               Result::Ready, "", 0700},
                    FolderCase{"OwnPrivateFolderStays",
                               [](const fs::path& f, const fs::path&) { ::mkdir(f.c_str(), 0700); }, false,
                               Result::Ready, "", 0700},
                    FolderCase{"OwnReadableFolderStays",
                               [](const fs::path& f, const fs::path&)
                               {
                                   ::mkdir(f.c_str(), 0755);
                                   ::chmod(f.c_str(), 0755);
                               },
                               false, Result::Ready, "", 0755},
                    FolderCase{"OwnFolderOthersCanWriteIsTightened",
                               [](const fs::path& f, const fs::path&)
                               {
                                   ::mkdir(f.c_str(), 0777);
                                   ::chmod(f.c_str(), 01777);
                               },
                               false, Result::Ready, "", 0700},
                    // What its group can write, a member of the group could plant there too.
                    FolderCase{"OwnFolderItsGroupCanWriteIsTightened", OwnFolderWithMode(0770), false,
                               Result::Ready, "", 0700},
                    FolderCase{"OwnReadableFolderItsGroupCanWriteIsTightened", OwnFolderWithMode(0775), false,
                               Result::Ready, "", 0700},
                    FolderCase{"OwnFolderOnlyItsGroupCanWriteIsTightened", OwnFolderWithMode(0720), false,
                               Result::Ready, "", 0700},
                    FolderCase{"LinkToAFolderIsRefused",
                               [](const fs::path& f, const fs::path& e)
                               { fs::create_directory_symlink(e, f); },
                               false, Result::Refused, "it is a symbolic link", 0},
                    FolderCase{"DanglingLinkIsRefused",
                               [](const fs::path& f, const fs::path& e)
                               { fs::create_symlink(e / "missing", f); },
                               false, Result::Refused, "it is a symbolic link", 0},
                    FolderCase{"FileInItsPlaceIsRefused",
                               [](const fs::path& f, const fs::path&) { std::ofstream(f.string()) << "x"; },
                               false, Result::Refused, "it is not a folder", 0},
                    FolderCase{"FolderOfAnotherUserIsRefused",
                               [](const fs::path& f, const fs::path&)
                               {
                                   ::mkdir(f.c_str(), 0777);
                                   ::chmod(f.c_str(), 0777);
                                   // This succeeds only as root, matching the row's needsRoot.
                                   ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
                               },
                               true, Result::Refused, "it is owned by another user", 0777}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.label); });

// Creation makes only the last folder, never its parents, so a missing parent gives Missing and
// stays absent.
TEST(DownloadFolderTest, AFolderWhoseParentIsMissingIsNotMade)
{
    Zandrel::Test::ScratchFolder temp("zandrel-folder");
    const fs::path folder = temp.GetPath() / "missing" / "Zandrel";

    EXPECT_EQ(PrepareDownloadFolder(folder.string(), true).mResult, Result::Missing);
    EXPECT_FALSE(fs::exists(folder.parent_path()));
}

// With creation off, a missing folder is reported and not made.
TEST(DownloadFolderTest, WithoutCreateAMissingFolderStaysMissing)
{
    Zandrel::Test::ScratchFolder temp("zandrel-folder");
    const fs::path folder = temp.GetPath() / "Zandrel";

    EXPECT_EQ(PrepareDownloadFolder(folder.string(), false).mResult, Result::Missing);
    EXPECT_FALSE(fs::exists(folder));
}

// A path, a folder, and whether the path should count as a name directly inside that folder.
struct InsideCase
{
    const char* path;
    const char* folder;
    bool inside;
};

// Names the row in test listings.
void PrintTo(const InsideCase& row, std::ostream* out)
{
    *out << row.path;
}

class DirectlyInsideTest : public testing::TestWithParam<InsideCase>
{
};

TEST_P(DirectlyInsideTest, AcceptsOnlyAProperNameRightInsideTheFolder)
{
    EXPECT_EQ(IsDirectlyInside(GetParam().path, GetParam().folder), GetParam().inside)
        << GetParam().path << " in " << GetParam().folder;
}

// A doubled slash in the path or a trailing slash on the folder is still accepted, and "?" may
// appear in a name; the folder itself, ".", "..", anything two levels down, another folder and a
// relative path are all refused.
INSTANTIATE_TEST_SUITE_P(Rows, DirectlyInsideTest,
                         testing::Values(InsideCase{"/tmp/Zandrel/Product.dmg", "/tmp/Zandrel", true},
                                         InsideCase{"/tmp/Zandrel//Product.dmg", "/tmp/Zandrel/", true},
                                         InsideCase{"/tmp/Zandrel/file?x=1", "/tmp/Zandrel", true},
                                         InsideCase{"/tmp/Zandrel", "/tmp/Zandrel", false},
                                         InsideCase{"/tmp/Zandrel/", "/tmp/Zandrel", false},
                                         InsideCase{"/tmp/Zandrel/.", "/tmp/Zandrel", false},
                                         InsideCase{"/tmp/Zandrel/..", "/tmp/Zandrel", false},
                                         InsideCase{"/tmp/Zandrel/a/b", "/tmp/Zandrel", false},
                                         InsideCase{"/tmp/Other/a", "/tmp/Zandrel", false},
                                         InsideCase{"tmp/Zandrel/a", "/tmp/Zandrel", false}));

TEST(DownloadPathTextTest, JoinsAndComparesLikePaths)
{
    // A trailing slash on the folder is not doubled, an empty name leaves the folder as it is, and
    // an empty folder yields the name alone.
    EXPECT_EQ(JoinPath("/tmp/Zandrel", "a.dmg"), "/tmp/Zandrel/a.dmg");
    EXPECT_EQ(JoinPath("/tmp/Zandrel/", "a.dmg"), "/tmp/Zandrel/a.dmg");
    EXPECT_EQ(JoinPath("/tmp/Zandrel", ""), "/tmp/Zandrel");
    EXPECT_EQ(JoinPath("", "Install"), "Install");
    // Repeated and trailing slashes compare equal, but "." is not resolved and a relative path
    // never matches an absolute one.
    EXPECT_TRUE(SamePath("/tmp//Zandrel/a", "/tmp/Zandrel/a/"));
    EXPECT_FALSE(SamePath("/tmp/Zandrel/a", "tmp/Zandrel/a"));
    EXPECT_FALSE(SamePath("/tmp/Zandrel/./a", "/tmp/Zandrel/a"));
}

TEST(DownloadFolderTest, ANameHoldingAZeroByteIsNeverInside)
{
    // The explicit length of 16 keeps the zero byte and the "b" after it in the string, which a
    // plain C string would have cut off at the zero.
    EXPECT_FALSE(IsDirectlyInside(std::string("/tmp/Zandrel/a\0b", 16), "/tmp/Zandrel"));
}

} // namespace
} // namespace Zandrel::UpdateManager
