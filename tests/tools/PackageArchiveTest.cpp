#include "tools/install_helper/PackageArchive.h"

#include "support/ScratchFolder.h"
#include "tools/PackageFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;
using Zandrel::Test::ReadWholeFile;

namespace Zandrel::InstallHelper
{
namespace
{
class PackageArchiveTest : public testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(Stage());
        fs::create_directories(Root());
    }

    fs::path Stage() const { return fs::path(mTemp.Join("stage")); }
    fs::path Root() const { return fs::path(mTemp.Join("root")); }
    fs::path Archive() const { return fs::path(mTemp.Join("package.pkg")); }

    bool RootIsEmpty() const { return fs::is_empty(Root()); }

    Zandrel::Test::ScratchFolder mTemp;
};

TEST_F(PackageArchiveTest, InstallsFilesAndFoldersRelativeToTheRoot)
{
    const std::string longName = "opt/zandrel/" + std::string(120, 'n') + "/tool";
    ASSERT_TRUE(MakePackage(Stage(), Archive(),
                            {{"opt/zandrel/bin/run", "#!/bin/sh\n", 0755},
                             {"opt/zandrel/share/readme.txt", "hello", 0644},
                             {longName, "deep", 0600}}));

    EXPECT_EQ(PackageArchive::Install(Archive().string(), Root().string()), "");

    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/opt/zandrel/bin/run")), "#!/bin/sh\n");
    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/opt/zandrel/share/readme.txt")), "hello");
    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/" + longName)), "deep");
    struct stat info
    {
    };
    ASSERT_EQ(stat((Root() / "opt/zandrel/bin/run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, geteuid());
}

TEST_F(PackageArchiveTest, ReadsLongNamesOfPaxArchives)
{
    const std::string longName = std::string(150, 'p') + "/file";
    ASSERT_TRUE(MakePackage(Stage(), Archive(), {{longName, "x"}}, {"--format=pax"}));

    std::vector<PackageEntry> entries;
    std::string error;
    ASSERT_TRUE(PackageArchive::ReadEntries(Archive().string(), entries, error)) << error;
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().mName, "./" + longName);
    EXPECT_FALSE(entries.back().mIsFolder);
}

TEST_F(PackageArchiveTest, ReplacesFilesButKeepsTheModesOfExistingFolders)
{
    fs::create_directories(Root() / "etc");
    chmod((Root() / "etc").c_str(), 0755);
    std::ofstream(Root() / "etc/tool.conf") << "old";
    fs::create_directories(Stage() / "etc");
    chmod((Stage() / "etc").c_str(), 0777);
    ASSERT_TRUE(MakePackage(Stage(), Archive(), {{"etc/tool.conf", "new"}}));

    EXPECT_EQ(PackageArchive::Install(Archive().string(), Root().string()), "");

    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/etc/tool.conf")), "new");
    struct stat info
    {
    };
    ASSERT_EQ(stat((Root() / "etc").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// A package that is refused leaves the install root untouched.
struct RefusedPackage
{
    const char* mLabel;
    // Makes the archive from the stage folder; returns false when the fixture itself failed.
    bool (*mMake)(const fs::path& stage, const fs::path& archive, const fs::path& outside);
    const char* mReason;
};

void PrintTo(const RefusedPackage& row, std::ostream* out)
{
    *out << row.mLabel;
}

class RefusedPackageTest : public PackageArchiveTest, public testing::WithParamInterface<RefusedPackage>
{
};

TEST_P(RefusedPackageTest, RefusesBeforeWritingAnything)
{
    const RefusedPackage& row = GetParam();
    const fs::path outside(mTemp.Join("outside"));
    fs::create_directories(outside);
    ASSERT_TRUE(row.mMake(Stage(), Archive(), outside));

    const std::string reason = PackageArchive::Install(Archive().string(), Root().string());

    EXPECT_NE(reason.find(row.mReason), std::string::npos) << reason;
    EXPECT_TRUE(RootIsEmpty());
    EXPECT_TRUE(fs::is_empty(outside));
}

bool Tar(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{"/bin/tar"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunProgram(all, {"PATH=/usr/bin:/bin", "LC_ALL=C"}) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Packages, RefusedPackageTest,
    testing::Values(RefusedPackage{"AbsoluteName",
                                   [](const fs::path& stage, const fs::path& archive, const fs::path& outside)
                                   {
                                       std::ofstream(stage / "evil") << "x";
                                       return Tar({"--create", "--file", archive.string(), "--absolute-names",
                                                   "--transform",
                                                   "s,^.*evil$," + (outside / "evil").string() + ",",
                                                   (stage / "evil").string()});
                                   },
                                   "member name not allowed"},
                    RefusedPackage{"ParentFolderName",
                                   [](const fs::path& stage, const fs::path& archive, const fs::path&)
                                   {
                                       std::ofstream(stage / "evil") << "x";
                                       return Tar({"--create", "--file", archive.string(), "--absolute-names",
                                                   "--transform", "s,^,../outside/,", "--directory",
                                                   stage.string(), "evil"});
                                   },
                                   "member name not allowed"},
                    RefusedPackage{"SymbolicLink",
                                   [](const fs::path& stage, const fs::path& archive, const fs::path& outside)
                                   {
                                       fs::create_directory_symlink(outside, stage / "link");
                                       return MakePackage(stage, archive, {{"link2/file", "x"}});
                                   },
                                   "member type not allowed"},
                    RefusedPackage{"HardLink",
                                   [](const fs::path& stage, const fs::path& archive, const fs::path&)
                                   {
                                       std::ofstream(stage / "a") << "x";
                                       fs::create_hard_link(stage / "a", stage / "b");
                                       return MakePackage(stage, archive, {});
                                   },
                                   "member type not allowed"},
                    RefusedPackage{"Compressed",
                                   [](const fs::path& stage, const fs::path& archive, const fs::path&) {
                                       return MakePackage(stage, archive, {{"file", "x"}}, {"--gzip"});
                                   },
                                   "not a package"},
                    RefusedPackage{"Truncated",
                                   [](const fs::path& stage, const fs::path& archive, const fs::path&)
                                   {
                                       if (!MakePackage(stage, archive, {{"file", std::string(5000, 'x')}}))
                                           return false;
                                       fs::resize_file(archive, 512 * 3);
                                       return true;
                                   },
                                   "truncated"},
                    RefusedPackage{"BadChecksum",
                                   [](const fs::path& stage, const fs::path& archive, const fs::path&)
                                   {
                                       if (!MakePackage(stage, archive, {{"file", "x"}}))
                                           return false;
                                       std::fstream file(archive,
                                                         std::ios::in | std::ios::out | std::ios::binary);
                                       file.seekp(1);
                                       file.put('Z');
                                       return static_cast<bool>(file);
                                   },
                                   "bad header checksum"},
                    RefusedPackage{"PlainText",
                                   [](const fs::path&, const fs::path& archive, const fs::path&)
                                   {
                                       std::ofstream(archive) << std::string(2000, 't');
                                       return true;
                                   },
                                   "not a package"}),
    [](const testing::TestParamInfo<RefusedPackage>& info) { return std::string(info.param.mLabel); });

TEST_F(PackageArchiveTest, RefusesAMissingPackageOrRoot)
{
    ASSERT_TRUE(MakePackage(Stage(), Archive(), {{"file", "x"}}));
    EXPECT_NE(PackageArchive::Install(mTemp.Join("missing.pkg"), Root().string()), "");
    EXPECT_NE(PackageArchive::Install(Archive().string(), mTemp.Join("no-root")), "");
    EXPECT_TRUE(RootIsEmpty());
}
} // namespace
} // namespace Zandrel::InstallHelper
