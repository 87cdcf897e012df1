/*
 * Checks ProductRecord defaults and the uninstaller lookup. FindUninstaller walks mUninstallers
 * and sets mHasUninstaller and mUninstallerIndex for the first path that exists, but only when the
 * record's version satisfies mUninstallerMinVersion. If nothing qualifies, it clears the flag and
 * sets the index to 0. GetUninstallerPath then reads the path at that index. Real files, folders
 * and symbolic links in a ScratchFolder drive the tests.
 */
#include "updatemanager/src/ProductRecord.h"

#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;
using Zandrel::Test::ScratchFolder;

TEST(ProductRecordTest, ConstructorsFillGivenValuesAndDefaults)
{
    // Both constructors, one taking a ProductKey and one taking separate SKU and type texts, must
    // give the same fields and defaults.
    const ProductRecord byKey(ProductKey("sku", "soft"), "Name", "1.2", "/opt/x");
    const ProductRecord byTexts("sku", "soft", "Name", "1.2", "/opt/x");
    for (const ProductRecord* record : {&byKey, &byTexts})
    {
        EXPECT_EQ(record->mKey, ProductKey("sku", "soft"));
        EXPECT_EQ(record->mName, "Name");
        EXPECT_EQ(record->mVersion, "1.2");
        EXPECT_EQ(record->mInstallFolder, "/opt/x");
        EXPECT_TRUE(record->mUninstallers.empty());
        EXPECT_FALSE(record->mHasUninstaller);
        EXPECT_TRUE(record->mUninstallerMinVersion.empty());
        EXPECT_EQ(record->mUninstallerIndex, 0u);
        EXPECT_TRUE(record->mGetResources);
        EXPECT_FALSE(record->mMacArmPatchNeeded);
        EXPECT_TRUE(record->mProperties.empty());
        EXPECT_TRUE(record->mPrefsPath.empty());
    }
}

// One real uninstaller file in a private folder; the version rules decide whether it is looked for.
struct VersionRuleCase
{
    std::string version;
    std::string minimum;
    bool found;
};

void PrintTo(const VersionRuleCase& c, std::ostream* os)
{
    *os << "version \"" << c.version << "\" minimum \"" << c.minimum << "\"";
}

class FindUninstallerVersionTest : public ::testing::TestWithParam<VersionRuleCase>
{
protected:
    ScratchFolder mFolder;
};

TEST_P(FindUninstallerVersionTest, SearchesOnlyWhenVersionAllows)
{
    const std::string existing = mFolder.Join("uninstall");
    // The temporary stream writes one byte and closes at the end of the statement, so the file
    // exists before the lookup.
    std::ofstream(existing).put('x');
    ProductRecord record("sku", "soft", "", GetParam().version, "");
    // The first path is missing, so a successful search lands on index 1.
    record.mUninstallers = {mFolder.Join("missing"), existing};
    record.mUninstallerMinVersion = GetParam().minimum;
    // Both results start out opposite to the expected ones (the flag inverted, the index 7), so
    // the test proves FindUninstaller writes them in every case.
    record.mHasUninstaller = !GetParam().found;
    record.mUninstallerIndex = 7;

    FindUninstaller(record);

    EXPECT_EQ(record.mHasUninstaller, GetParam().found);
    EXPECT_EQ(record.mUninstallerIndex, GetParam().found ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FindUninstallerVersionTest,
    ::testing::Values(VersionRuleCase{"not_installed", "", false}, VersionRuleCase{"1.4", "1.5", false},
                      VersionRuleCase{"1.5", "1.5", true}, VersionRuleCase{"2.0", "1.5", true},
                      VersionRuleCase{"unknown", "1.0", false}, VersionRuleCase{"unknown", "", true},
                      VersionRuleCase{"", "", true},
                      // A minimum that does not convert is 0: no lower limit.
                      VersionRuleCase{"unknown", "abc", true}));

class FindUninstallerFilesTest : public ::testing::Test
{
protected:
    ScratchFolder mFolder;
};

TEST_F(FindUninstallerFilesTest, TakesFirstExistingPathAndFollowsRemovals)
{
    const std::string second = mFolder.Join("second");
    const std::string third = mFolder.Join("third.app");
    std::ofstream(second).put('x');
    fs::create_directory(third);
    ProductRecord record("sku", "soft", "", "1.0", "");
    record.mUninstallers = {mFolder.Join("first"), second, third};

    // A second call on an unchanged folder gives the same answer.
    for (int call = 0; call < 2; ++call)
    {
        FindUninstaller(record);
        EXPECT_TRUE(record.mHasUninstaller);
        EXPECT_EQ(record.mUninstallerIndex, 1u);
        EXPECT_EQ(GetUninstallerPath(record), second);
    }

    // Once the file is gone, the next call moves on to the third entry, a directory, which still
    // counts as an uninstaller.
    fs::remove(second);
    FindUninstaller(record);
    EXPECT_TRUE(record.mHasUninstaller);
    EXPECT_EQ(record.mUninstallerIndex, 2u);
    EXPECT_EQ(GetUninstallerPath(record), third);

    // With no path left, the flag is cleared and the index falls back to 0.
    fs::remove(third);
    FindUninstaller(record);
    EXPECT_FALSE(record.mHasUninstaller);
    EXPECT_EQ(record.mUninstallerIndex, 0u);
}

TEST_F(FindUninstallerFilesTest, FollowsSymbolicLinks)
{
    const std::string target = mFolder.Join("target");
    const std::string dangling = mFolder.Join("dangling");
    const std::string link = mFolder.Join("link");
    // The dangling link is skipped, so existence is judged at the link's target. The path returned
    // is the link itself, not the resolved target.
    fs::create_symlink(mFolder.Join("nowhere"), dangling);
    std::ofstream(target).put('x');
    fs::create_symlink(target, link);
    ProductRecord record("sku", "soft", "", "1.0", "");
    record.mUninstallers = {dangling, link};

    FindUninstaller(record);

    EXPECT_TRUE(record.mHasUninstaller);
    EXPECT_EQ(GetUninstallerPath(record), link);
}

TEST_F(FindUninstallerFilesTest, PathThroughAFileCountsAsMissing)
{
    const std::string file = mFolder.Join("file");
    std::ofstream(file).put('x');
    ProductRecord record("sku", "soft", "", "1.0", "");
    // A path through a regular file and an empty path are both treated as missing.
    record.mUninstallers = {file + "/inside", ""};

    FindUninstaller(record);

    EXPECT_FALSE(record.mHasUninstaller);
    EXPECT_EQ(record.mUninstallerIndex, 0u);
}

TEST_F(FindUninstallerFilesTest, PathWhoseStatusCannotBeReadCountsAsMissing)
{
    // A symbolic-link loop and an over-long name: the status query fails for a reason other than absence.
    const std::string loopA = mFolder.Join("loopA");
    const std::string loopB = mFolder.Join("loopB");
    fs::create_symlink(loopB, loopA);
    fs::create_symlink(loopA, loopB);
    const std::string existing = mFolder.Join("uninstall");
    std::ofstream(existing).put('x');
    ProductRecord record("sku", "soft", "", "1.0", "");
    // A 300-character component is longer than common filesystems allow, so its status query
    // fails. Like the loop, it is skipped and the search reaches index 2.
    record.mUninstallers = {loopA, mFolder.Join(std::string(300, 'n')), existing};

    FindUninstaller(record);

    EXPECT_TRUE(record.mHasUninstaller);
    EXPECT_EQ(record.mUninstallerIndex, 2u);
}

TEST_F(FindUninstallerFilesTest, TouchesNothingButTheTwoResults)
{
    ProductRecord record("sku", "soft", "Name", "1.0", "/f");
    // The scratch folder itself is the only entry, so the search succeeds without making any file.
    record.mUninstallers = {mFolder.GetPath().string()};
    record.mProperties.put("k", "v");
    // A full copy taken before the call, compared field by field afterwards.
    const ProductRecord before = record;

    FindUninstaller(record);

    EXPECT_TRUE(record.mHasUninstaller);
    EXPECT_EQ(record.mUninstallers, before.mUninstallers);
    EXPECT_EQ(record.mName, before.mName);
    EXPECT_EQ(record.mVersion, before.mVersion);
    EXPECT_EQ(record.mProperties, before.mProperties);
}

TEST(GetUninstallerPathTest, HandlesEmptyListAndStaleIndex)
{
    ProductRecord record("sku", "soft", "", "1.0", "");
    // An empty list gives an empty path.
    EXPECT_EQ(GetUninstallerPath(record), "");

    record.mUninstallers = {"/a", "/b"};
    record.mUninstallerIndex = 1;
    EXPECT_EQ(GetUninstallerPath(record), "/b");
    record.mUninstallerIndex = 2;
    // An index past the end of a two-entry list gives the first path, "/a", instead of failing.
    EXPECT_EQ(GetUninstallerPath(record), "/a");
}

} // namespace
} // namespace Zandrel::UpdateManager
