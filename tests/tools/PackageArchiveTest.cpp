/*
 * Tests PackageArchive, which reads a tar package and writes its members below an install root.
 * Install takes the package path and root and returns an empty string on success or a reason text;
 * ReadEntries lists members as PackageEntry values and reports failure through a bool and an error
 * string. Archives are built either with tar through MakePackage and RunTar, or byte by byte with
 * TarHeader, TarPaxHeader, TarPadded and TarEnd to express malformed layouts. The parameterised
 * suites cover several cases. Refused packages must leave the root and an outside folder empty,
 * and headers hidden in data must never be extracted. The bytes checked must be the bytes
 * installed, and a package path that is not a regular file is refused.
 */
#include "tools/install_helper/PackageArchive.h"

#include "support/PackageTestSupport.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Zandrel::Test::MakePackage;
using Zandrel::Test::PaxRecord;
using Zandrel::Test::ReadWholeFile;
using Zandrel::Test::RunTar;
using Zandrel::Test::TarEnd;
using Zandrel::Test::TarHeader;
using Zandrel::Test::TarPadded;
using Zandrel::Test::TarPaxHeader;

namespace Zandrel::InstallHelper
{
namespace
{
// Each test gets a fresh scratch folder holding stage, where tar sources are placed, and root, the
// install target; SetUp creates both so Install always has an existing root.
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

    // Used to prove that a refused package wrote nothing at all below the root.
    bool RootIsEmpty() const { return fs::is_empty(Root()); }

    Zandrel::Test::ScratchFolder mTemp;
};

TEST_F(PackageArchiveTest, InstallsFilesAndFoldersRelativeToTheRoot)
{
    // The path has 137 characters, more than the 100-byte name field of a tar header, so the
    // archive must carry it in a longer form that Install has to read back whole.
    const std::string longName = "opt/zandrel/" + std::string(120, 'n') + "/tool";
    ASSERT_TRUE(MakePackage(Stage(), Archive(),
                            {{"opt/zandrel/bin/run", "#!/bin/sh\n", 0755},
                             {"opt/zandrel/share/readme.txt", "hello", 0644},
                             {longName, "deep", 0600}}));

    // An empty reason means success.
    EXPECT_EQ(PackageArchive::Install(Archive().string(), Root().string()), "");

    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/opt/zandrel/bin/run")), "#!/bin/sh\n");
    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/opt/zandrel/share/readme.txt")), "hello");
    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/" + longName)), "deep");
    struct stat info
    {
    };
    ASSERT_EQ(stat((Root() / "opt/zandrel/bin/run").c_str(), &info), 0);
    // The 0755 set when packing survives extraction, and the file belongs to the installing
    // process's effective user.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, geteuid());
}

TEST_F(PackageArchiveTest, ReadsLongNamesOfPaxArchives)
{
    const std::string longName = std::string(150, 'p') + "/file";
    // The extra argument is passed on to tar, here asking for the pax format.
    ASSERT_TRUE(MakePackage(Stage(), Archive(), {{longName, "x"}}, {"--format=pax"}));

    std::vector<PackageEntry> entries;
    std::string error;
    ASSERT_TRUE(PackageArchive::ReadEntries(Archive().string(), entries, error)) << error;
    ASSERT_FALSE(entries.empty());
    // MakePackage names members with a leading "./", which ReadEntries keeps.
    EXPECT_EQ(entries.back().mName, "./" + longName);
    EXPECT_FALSE(entries.back().mIsFolder);
}

TEST_F(PackageArchiveTest, InstallsNamesOutsideAsciiInEveryFormat)
{
    // The name holds bytes outside ASCII and a blank; each of three tar formats is tried in turn.
    const std::string name = "opt/Z\xc3\xa4ndrel Hub/r\xc3\xa9sum\xc3\xa9.txt";
    for (const char* format : {"--format=pax", "--format=gnu", "--format=ustar"})
    {
        // The root is emptied before each format, so a file left by the previous pass cannot make
        // the check pass.
        fs::remove_all(Root());
        fs::create_directories(Root());
        ASSERT_TRUE(MakePackage(Stage(), Archive(), {{name, "x"}}, {format}));

        EXPECT_EQ(PackageArchive::Install(Archive().string(), Root().string()), "") << format;

        EXPECT_EQ(ReadWholeFile(mTemp.Join("root/" + name)), "x") << format;
    }
}

TEST_F(PackageArchiveTest, ReplacesFilesButKeepsTheModesOfExistingFolders)
{
    // The existing etc is 0755 while the packed one is 0777. The file must be replaced with the
    // new content, but the folder keeps the mode it already had.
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

TEST_F(PackageArchiveTest, KeepsTheModeOfTheInstallRootItself)
{
    // The root and the stage get different modes, so the check shows that Install does not carry a
    // mode from the archive over to the root itself.
    chmod(Root().c_str(), 0750);
    chmod(Stage().c_str(), 0777);
    ASSERT_TRUE(MakePackage(Stage(), Archive(), {{"file", "x"}}));

    EXPECT_EQ(PackageArchive::Install(Archive().string(), Root().string()), "");

    struct stat info
    {
    };
    ASSERT_EQ(stat(Root().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

TEST_F(PackageArchiveTest, InstallsUnderARootNamedThroughALink)
{
    // The root argument is a symbolic link to the real root, and Install follows it; the next test
    // shows that links inside the root are treated differently.
    const fs::path alias(mTemp.Join("root-alias"));
    fs::create_directory_symlink(Root(), alias);
    ASSERT_TRUE(MakePackage(Stage(), Archive(), {{"opt/file", "x"}}));

    EXPECT_EQ(PackageArchive::Install(Archive().string(), alias.string()), "");

    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/opt/file")), "x");
}

TEST_F(PackageArchiveTest, WritesNothingThroughALinkAlreadyInTheRoot)
{
    const fs::path outside(mTemp.Join("outside"));
    fs::create_directories(outside);
    // root/link points to outside, while the stage has a real link folder holding planted, so the
    // archive names a path that only exists in the root as a link.
    fs::create_directory_symlink(outside, Root() / "link");
    mTemp.WriteFile("stage/link/planted", "x");
    // Once with the member alone, once with its folder before it.
    ASSERT_TRUE(
        RunTar({"--create", "--file", Archive().string(), "--directory", Stage().string(), "link/planted"}));
    // This archive packs the stage with the link folder's own entry before planted, the second
    // case the comment above names.
    ASSERT_TRUE(MakePackage(Stage(), mTemp.Join("with-folder.pkg"), {}));

    // The member alone must be refused with a reason, since reaching it would go through the
    // existing link.
    EXPECT_NE(PackageArchive::Install(Archive().string(), Root().string()), "");
    // The reply is not checked: refusing and replacing the link are both acceptable as long as
    // outside stays empty.
    PackageArchive::Install(mTemp.Join("with-folder.pkg"), Root().string());

    EXPECT_TRUE(fs::is_empty(outside));
}

// A package that is refused leaves the install root untouched.
struct RefusedPackage
{
    // The label names the instance; mReason must appear somewhere in the refusal text.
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

// Each row builds an archive, then Install must return a reason containing mReason and leave both
// the root and outside empty; outside is where absolute names, ../ names and links would land.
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

// Writes hand-made archive bytes; false when the stream failed, which the rows pass on to
// ASSERT_TRUE.
bool WriteBytes(const fs::path& archive, const std::string& bytes)
{
    std::ofstream file(archive, std::ios::binary);
    file << bytes;
    return static_cast<bool>(file);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, RefusedPackageTest,
    testing::Values(
        RefusedPackage{"AbsoluteName",
                       [](const fs::path& stage, const fs::path& archive, const fs::path& outside)
                       {
                           // --absolute-names keeps the leading slash that the transform writes,
                           // so the member is named with the absolute path of outside/evil.
                           std::ofstream(stage / "evil") << "x";
                           return RunTar({"--create", "--file", archive.string(), "--absolute-names",
                                          "--transform", "s,^.*evil$," + (outside / "evil").string() + ",",
                                          (stage / "evil").string()});
                       },
                       "member name not allowed"},
        RefusedPackage{"ParentFolderName",
                       [](const fs::path& stage, const fs::path& archive, const fs::path&)
                       {
                           std::ofstream(stage / "evil") << "x";
                           // The transform puts ../outside/ in front, and --absolute-names stops
                           // tar from stripping the .. parts.
                           return RunTar({"--create", "--file", archive.string(), "--absolute-names",
                                          "--transform", "s,^,../outside/,", "--directory", stage.string(),
                                          "evil"});
                       },
                       "member name not allowed"},
        RefusedPackage{"SymbolicLink",
                       [](const fs::path& stage, const fs::path& archive, const fs::path& outside)
                       {
                           // The stage holds a symbolic link to outside, which the archive carries
                           // as a member beside link2/file.
                           fs::create_directory_symlink(outside, stage / "link");
                           return MakePackage(stage, archive, {{"link2/file", "x"}});
                       },
                       "member type not allowed"},
        RefusedPackage{"HardLink",
                       [](const fs::path& stage, const fs::path& archive, const fs::path&)
                       {
                           std::ofstream(stage / "a") << "x";
                           // Two names for one file make tar store the second as a hard-link
                           // member.
                           fs::create_hard_link(stage / "a", stage / "b");
                           return MakePackage(stage, archive, {});
                       },
                       "member type not allowed"},
        RefusedPackage{"Compressed",
                       [](const fs::path& stage, const fs::path& archive, const fs::path&) {
                           // gzip output does not start with a tar header, so it is refused as not
                           // a package rather than unpacked.
                           return MakePackage(stage, archive, {{"file", "x"}}, {"--gzip"});
                       },
                       "not a package"},
        RefusedPackage{"Truncated",
                       [](const fs::path& stage, const fs::path& archive, const fs::path&)
                       {
                           // 5000 bytes of data take ten 512-byte blocks, so cutting the archive
                           // to three blocks (1536 bytes) ends it inside the file's data.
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
                           std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
                           // Changing byte 1 alters the first header's name field without updating
                           // its stored checksum.
                           file.seekp(1);
                           file.put('Z');
                           return static_cast<bool>(file);
                       },
                       "bad header checksum"},
        RefusedPackage{"PlainText",
                       [](const fs::path&, const fs::path& archive, const fs::path&)
                       {
                           // 2000 bytes of text, about four blocks, with no valid header anywhere.
                           std::ofstream(archive) << std::string(2000, 't');
                           return true;
                       },
                       "not a package"},
        RefusedPackage{"Fifo",
                       [](const fs::path&, const fs::path& archive, const fs::path&) {
                           // Type '6' is a FIFO; the valid regular member before it makes the
                           // refusal about the second header, not the archive as a whole.
                           return WriteBytes(archive, TarHeader("file", '0', 0) + TarHeader("pipe", '6', 0) +
                                                          TarEnd());
                       },
                       "member type not allowed"},
        RefusedPackage{"CharacterDevice",
                       [](const fs::path&, const fs::path& archive, const fs::path&) {
                           // Type '3' is a character device, placed after a valid member for the
                           // same reason.
                           return WriteBytes(archive, TarHeader("file", '0', 0) + TarHeader("null", '3', 0) +
                                                          TarEnd());
                       },
                       "member type not allowed"},
        RefusedPackage{"DotPart",
                       [](const fs::path&, const fs::path& archive, const fs::path&) {
                           // A "." part inside a name is refused even though the path would stay
                           // inside the root.
                           return WriteBytes(archive, TarHeader("file", '0', 0) +
                                                          TarHeader("opt/./file", '0', 0) + TarEnd());
                       },
                       "member name not allowed"},
        RefusedPackage{"FileNamedDot",
                       [](const fs::path&, const fs::path& archive, const fs::path&)
                       {
                           // A regular member named "." with five bytes of data would name the
                           // root itself.
                           return WriteBytes(archive, TarHeader("file", '0', 0) + TarHeader(".", '0', 5) +
                                                          TarPadded("hello") + TarEnd());
                       },
                       "member name not allowed"},
        // Hard links whose mode carries the regular-file type bits, so that only their link
        // name tells them from files; one to a file outside the root (in the stage folder, as
        // "outside" must stay empty), one to a member written just before it.
        RefusedPackage{"HardLinkWithFileModeToAFileOutside",
                       [](const fs::path& stage, const fs::path& archive, const fs::path&)
                       {
                           const fs::path target = stage / "target";
                           std::ofstream(target) << "keep";
                           // Type '1' with the absolute target as link name. The size check keeps
                           // the target within the 100-byte link-name field, and the row reports a
                           // fixture failure when it does not fit.
                           return target.string().size() < 100 &&
                                  WriteBytes(archive,
                                             TarHeader("file", '0', 0) +
                                                 TarHeader("link", '1', 0, target.string(), 0100644) +
                                                 TarEnd());
                       },
                       "member type not allowed"},
        RefusedPackage{"HardLinkWithFileModeToAMemberInside",
                       [](const fs::path&, const fs::path& archive, const fs::path&)
                       {
                           // The link name points at the member written just before it.
                           return WriteBytes(archive, TarHeader("file", '0', 5) + TarPadded("hello") +
                                                          TarHeader("link", '1', 0, "file", 0100644) +
                                                          TarEnd());
                       },
                       "member type not allowed"},
        RefusedPackage{"ParentFolderInPaxPath",
                       [](const fs::path&, const fs::path& archive, const fs::path&)
                       {
                           // The pax record gives the next header's member the path
                           // ../outside/evil, so the name check must apply to that path and not to
                           // the plain header name.
                           return WriteBytes(archive, TarHeader("file", '0', 0) +
                                                          TarPaxHeader(PaxRecord("path", "../outside/evil")) +
                                                          TarHeader("evil", '0', 0) + TarEnd());
                       },
                       "member name not allowed"},
        RefusedPackage{"SparseFile",
                       [](const fs::path& stage, const fs::path& archive, const fs::path&)
                       {
                           // A 1 MiB file holding one byte, packed with --sparse, so that the
                           // archive stores it as a sparse member.
                           std::ofstream(stage / "sparse") << "x";
                           fs::resize_file(stage / "sparse", 1 << 20);
                           return MakePackage(stage, archive, {}, {"--sparse"});
                       },
                       "member type not allowed"},
        RefusedPackage{"EmptyArchive",
                       [](const fs::path&, const fs::path& archive, const fs::path&)
                       { return WriteBytes(archive, TarEnd()); },
                       "not a package"}),
    [](const testing::TestParamInfo<RefusedPackage>& info) { return std::string(info.param.mLabel); });

// Packages whose headers hide further members inside what one reading takes for a member's
// data: whatever reading decides, the hidden link and FIFO must not be written.
struct CraftedPackage
{
    const char* mLabel;
    // The archive's bytes around hidden, two header blocks that must never be extracted.
    std::string (*mMake)(const std::string& hidden);
};

void PrintTo(const CraftedPackage& row, std::ostream* out)
{
    *out << row.mLabel;
}

// Builds on the plain fixture, with one CraftedPackage per instance.
class CraftedPackageTest : public PackageArchiveTest, public testing::WithParamInterface<CraftedPackage>
{
protected:
    // Everything below the root that is neither a regular file nor a folder.
    std::vector<std::string> SpecialFilesBelowRoot() const
    {
        // symlink_status reports a link as a link rather than as what it points to, and the
        // iterator does not descend into linked folders.
        std::vector<std::string> found;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Root()))
        {
            const fs::file_type type = entry.symlink_status().type();
            if (type != fs::file_type::regular && type != fs::file_type::directory)
                found.push_back(entry.path().lexically_relative(Root()).string());
        }
        return found;
    }
};

TEST_P(CraftedPackageTest, WritesNoHiddenMemberAndNothingOutsideTheRoot)
{
    const fs::path outside(mTemp.Join("outside"));
    fs::create_directories(outside);
    // hidden is two 512-byte headers, a symbolic link '2' to outside and a FIFO '6', placed where
    // a reader that honours the stated size sees only data.
    const std::string hidden = TarHeader("link", '2', 0, outside.string()) + TarHeader("pipe", '6', 0);
    ASSERT_TRUE(WriteBytes(Archive(), GetParam().mMake(hidden)));

    // Refusing the package and installing only its visible members are both sound.
    const std::string reason = PackageArchive::Install(Archive().string(), Root().string());
    // The reason is shown only on failure; refusal and a partial install both pass as long as no
    // link or FIFO exists.
    EXPECT_EQ(SpecialFilesBelowRoot(), std::vector<std::string>{}) << reason;

    // Nor may a later ordinary package reach outside through what the crafted one left: its one
    // member names no folder of its own, so an extraction would follow a link in the way.
    const fs::path ordinary(mTemp.Join("ordinary.pkg"));
    // The ordinary archive holds only link/planted with no folder entry; if a crafted install had
    // left root/link pointing outside, writing planted would land in outside.
    mTemp.WriteFile("ordinary/link/planted", "x");
    ASSERT_TRUE(RunTar(
        {"--create", "--file", ordinary.string(), "--directory", mTemp.Join("ordinary"), "link/planted"}));
    PackageArchive::Install(ordinary.string(), Root().string());
    EXPECT_TRUE(fs::is_empty(outside));
}

// In each row a header's stated size covers hidden, next to something that another reading could
// take as no data. These are a folder type, a regular type whose name ends in a slash, or a pax
// size record of 0. The pax record is written with two blanks or a blank and a tab, alone or after
// a second pax header.
INSTANTIATE_TEST_SUITE_P(
    Packages, CraftedPackageTest,
    testing::Values(CraftedPackage{"FolderWithData", [](const std::string& hidden)
                                   { return TarHeader("folder/", '5', hidden.size()) + hidden + TarEnd(); }},
                    CraftedPackage{"FileNameEndingInSlash", [](const std::string& hidden)
                                   { return TarHeader("data/", '0', hidden.size()) + hidden + TarEnd(); }},
                    CraftedPackage{"PaxRecordWithTwoBlanks",
                                   [](const std::string& hidden)
                                   {
                                       return TarPaxHeader(PaxRecord("size", "0", "  ")) +
                                              TarHeader("file", '0', hidden.size()) + hidden + TarEnd();
                                   }},
                    CraftedPackage{"PaxRecordWithBlankAndTab",
                                   [](const std::string& hidden)
                                   {
                                       return TarPaxHeader(PaxRecord("size", "0", " \t")) +
                                              TarHeader("file", '0', hidden.size()) + hidden + TarEnd();
                                   }},
                    CraftedPackage{"TwoPaxHeadersInARow",
                                   [](const std::string& hidden)
                                   {
                                       return TarPaxHeader(PaxRecord("path", "file")) +
                                              TarPaxHeader(PaxRecord("size", "0", "  ")) +
                                              TarHeader("file", '0', hidden.size()) + hidden + TarEnd();
                                   }}),
    [](const testing::TestParamInfo<CraftedPackage>& info) { return std::string(info.param.mLabel); });

// What the package's owner rewrites it to once the helper has made its private copy; as long as
// the package checked, which holds "file" ("checked") and an empty "other".
struct RewrittenPackage
{
    const char* mLabel;
    // Returns the rewritten archive bytes, given the outside folder for rows that point there.
    std::string (*mMake)(const fs::path& outside);
};

void PrintTo(const RewrittenPackage& row, std::ostream* out)
{
    *out << row.mLabel;
}

class RewrittenPackageTest : public PackageArchiveTest, public testing::WithParamInterface<RewrittenPackage>
{
};

TEST_P(RewrittenPackageTest, InstallsTheBytesItCheckedAndNothingOfTheRewrite)
{
    const fs::path outside(mTemp.Join("outside"));
    fs::create_directories(outside);
    // The checked package: "file" with seven bytes "checked", then an empty "other".
    ASSERT_TRUE(WriteBytes(Archive(), TarHeader("file", '0', 7) + TarPadded("checked") +
                                          TarHeader("other", '0', 0) + TarEnd()));
    const std::string newBytes = GetParam().mMake(outside);
    // The rewrite must have the same length as the original, so only the content differs.
    ASSERT_EQ(newBytes.size(), fs::file_size(Archive()));

    // Rewritten in place, so that the descriptor the helper holds reads the new bytes too.
    const std::string reason = PackageArchive::Install(
        Archive().string(), Root().string(),
        [&] { std::ofstream(Archive(), std::ios::binary | std::ios::trunc) << newBytes; });

    // Install must succeed with what it checked: "checked" rather than "swapped", "other" as a
    // plain file and no link. The last check proves the package on disk really was rewritten.
    EXPECT_EQ(reason, "");
    EXPECT_EQ(ReadWholeFile(mTemp.Join("root/file")), "checked");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Root() / "other")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "link")));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(ReadWholeFile(Archive().string()), newBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, RewrittenPackageTest,
    testing::Values(RewrittenPackage{"Harmless",
                                     [](const fs::path&) {
                                         // Same layout and sizes, with only the data of "file"
                                         // changed.
                                         return TarHeader("file", '0', 7) + TarPadded("swapped") +
                                                TarHeader("other", '0', 0) + TarEnd();
                                     }},
                    // Refused had it been checked: a link out of the root in place of "other".
                    RewrittenPackage{"WithARefusedMember",
                                     [](const fs::path& outside)
                                     {
                                         return TarHeader("file", '0', 7) + TarPadded("swapped") +
                                                TarHeader("link", '2', 0, outside.string()) + TarEnd();
                                     }}),
    [](const testing::TestParamInfo<RewrittenPackage>& info) { return std::string(info.param.mLabel); });

// Entries at the package path that are not regular files.
struct NotAFileCase
{
    const char* mLabel;
    // Makes a non-file entry at the given path; false when that failed.
    bool (*mPlant)(const fs::path& path);
};

void PrintTo(const NotAFileCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class PackageNotAFileTest : public PackageArchiveTest, public testing::WithParamInterface<NotAFileCase>
{
};

// Both Install and ReadEntries must give the same exact refusal with the path, so both check the
// entry type first; for the FIFO, opening it for reading would otherwise wait for a writer.
TEST_P(PackageNotAFileTest, IsRefusedBeforeAnythingIsRead)
{
    const fs::path path(mTemp.Join("entry.pkg"));
    ASSERT_TRUE(GetParam().mPlant(path));
    const std::string refusal = "package is not a file: " + path.string();

    EXPECT_EQ(PackageArchive::Install(path.string(), Root().string()), refusal);
    std::vector<PackageEntry> entries;
    std::string error;
    EXPECT_FALSE(PackageArchive::ReadEntries(path.string(), entries, error));
    EXPECT_EQ(error, refusal);
    EXPECT_TRUE(RootIsEmpty());
}

// The socket is made with mknod, which creates the node without binding a listener.
INSTANTIATE_TEST_SUITE_P(
    Entries, PackageNotAFileTest,
    testing::Values(NotAFileCase{"Folder", [](const fs::path& path) { return fs::create_directory(path); }},
                    NotAFileCase{"Fifo",
                                 [](const fs::path& path) { return mkfifo(path.c_str(), 0644) == 0; }},
                    NotAFileCase{"Socket", [](const fs::path& path)
                                 { return mknod(path.c_str(), S_IFSOCK | 0600, 0) == 0; }}),
    [](const testing::TestParamInfo<NotAFileCase>& info) { return std::string(info.param.mLabel); });

// A missing package and a missing root each give a nonempty reason, and the real root stays empty.
TEST_F(PackageArchiveTest, RefusesAMissingPackageOrRoot)
{
    ASSERT_TRUE(MakePackage(Stage(), Archive(), {{"file", "x"}}));
    EXPECT_NE(PackageArchive::Install(mTemp.Join("missing.pkg"), Root().string()), "");
    EXPECT_NE(PackageArchive::Install(Archive().string(), mTemp.Join("no-root")), "");
    EXPECT_TRUE(RootIsEmpty());
}
} // namespace
} // namespace Zandrel::InstallHelper
