/*
 * Tests UnzipInstaller, which extracts a zip archive into the job's target folder, or beside the
 * archive when no target is set, and reports success as a bool. The fixture builds a scratch tree
 * with a downloads folder holding the archive, a target folder, and an outside folder, and records
 * the install log. Each test writes an archive, either with a real zip tool or entry by entry
 * through the WriteZip helpers, then runs the installer once or twice. It then compares trees,
 * contents, modes and counts of logged error lines. Parameterised suites cover escaping names and
 * links, replaced archive folders, malformed directories, size limits, modes, repeated names and
 * failed updates, mostly checking that a refused or failed archive leaves the destination as it
 * was.
 */
#include "updatemanager/src/install/UnzipInstaller.h"

#include "install/ZipTestSupport.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "updatemanager/src/install/Installer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

// A download folder holding the archive, a separate target folder, and a folder outside both
// that nothing may reach.
class UnzipInstallerTest : public testing::Test
{
protected:
    // Members initialise in declaration order, so both scratch folders exist before mLog and mRoot
    // take their paths. All other paths hang off mRoot, which keeps every folder a test inspects
    // inside one scratch tree.
    UnzipInstallerTest()
        : mLog(mLogFolder.GetPath(), {"install debug"}), mRoot(mTemp.GetPath().string()),
          mDownloads(mRoot / "downloads"), mTarget(mRoot / "target"), mOutside(mRoot / "outside"),
          mArchive(mDownloads / "Archive.zip")
    {
        // Only downloads and outside are created here. Target stays absent until an extraction or
        // a test makes it, which lets the free-space test check that a refused archive never
        // created it.
        fs::create_directories(mDownloads);
        fs::create_directories(mOutside);
    }

    // A zip -r archive of a stage with nested folders.
    void MakeRealArchive()
    {
        // The stage sits beside downloads, not inside it, so the staged files never show up in
        // listings of the download folder.
        const fs::path stage = mRoot / "stage";
        WriteFile(stage / "Product.app/Contents/Info.plist", "<plist/>");
        WriteFile(stage / "Product.app/Contents/MacOS/run", std::string(100000, 'r'));
        WriteFile(stage / "readme.txt", "read me");
        // An ASSERT inside a void helper returns only from the helper, so the calling test goes on
        // even when zipping failed.
        ASSERT_TRUE(ZipFolder(stage, mArchive));
    }

    // Kept apart from mTemp so that log files never appear in any tree a test lists.
    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    fs::path mRoot;
    fs::path mDownloads;
    fs::path mTarget;
    fs::path mOutside;
    fs::path mArchive;
    // The job handed to UnzipInstaller. These tests only set its target folder, and leave it unset
    // to extract beside the archive.
    Installer mJob;
};

// Lists only the three files and none of their folders, in sorted order, matching how ListTree
// reports a tree in these tests.
const std::vector<std::string> kExtracted{"Product.app/Contents/Info.plist", "Product.app/Contents/MacOS/run",
                                          "readme.txt"};

// Permission, set-id and sticky bits of what is at path, not following a link.
mode_t ModeOf(const fs::path& path)
{
    // Zeroed so that nothing stale is read if lstat fails.
    struct stat status = {};
    // 07777 on failure matches none of the expected modes used below, so a missing path fails its
    // comparison instead of passing by chance.
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 07777;
}

mode_t CurrentUmask()
{
    // The umask can only be read by setting it, so it is set to 0 and then put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Bytes that this process has handed to write calls so far.
std::uint64_t BytesWrittenByThisProcess()
{
    // Linux-only file. Its wchar counter counts bytes passed to write calls, whether or not they
    // reach a disk, so it also catches data that was written and later deleted.
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("wchar:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

TEST_F(UnzipInstallerTest, ExtractsIntoTheTargetFolderKeepingTheFolders)
{
    MakeRealArchive();
    mJob.SetTargetFolder(mTarget.string());

    // A nested archive from the zip tool, extracted into a target folder that does not exist yet.
    EXPECT_TRUE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(ListTree(mTarget), kExtracted);
    EXPECT_EQ(ReadText(mTarget / "Product.app/Contents/MacOS/run"), std::string(100000, 'r'));
    // Zero error lines shows that the extraction also logged nothing as failed along the way.
    EXPECT_EQ(mLog.Count("install", LogLevel::Error), 0u);
}

TEST_F(UnzipInstallerTest, ExtractsBesideTheArchiveWithoutATargetFolder)
{
    MakeRealArchive();

    // No target folder is set, so the entries land in downloads beside the archive itself.
    EXPECT_TRUE(UnzipInstaller(mJob, mArchive.string()));

    std::vector<std::string> expected{"Archive.zip"};
    expected.insert(expected.end(), kExtracted.begin(), kExtracted.end());
    // The sorted listing puts Archive.zip first, because "A" sorts before "P" and "r", followed by
    // the three extracted files.
    EXPECT_EQ(ListTree(mDownloads), expected);
}

TEST_F(UnzipInstallerTest, ABrokenArchiveFails)
{
    MakeRealArchive();
    // The whole archive is read once so that three broken variants can be cut from it.
    const std::string whole = ReadText(mArchive);
    mJob.SetTargetFolder(mTarget.string());
    // First the first half of the real archive, which loses its directory and end record, then
    // plain text, then an empty file.
    for (const std::string& broken :
         {whole.substr(0, whole.size() / 2), std::string("this is not a zip archive"), std::string()})
    {
        WriteFile(mArchive, broken);
        // Each message streams the broken size, which tells apart the three variants in a failure
        // report.
        EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string())) << broken.size();
        // The target never gains a file from any of the three, and nothing is left from an earlier
        // loop pass.
        EXPECT_EQ(ListTree(mTarget), std::vector<std::string>{}) << broken.size();
    }
    // A path with no file behind it fails as well.
    EXPECT_FALSE(UnzipInstaller(mJob, (mDownloads / "missing.zip").string()));
}

TEST_F(UnzipInstallerTest, AnEntryThatFailsItsChecksumFailsTheArchiveAndIsNotKept)
{
    // The good entry gets its checksum computed from its bytes. The bad entry carries an explicit
    // checksum that its bytes do not have.
    WriteStoredZip(mArchive, {{"good.txt", "good", std::nullopt}, {"bad.txt", "corrupted", 0x12345678u}});
    mJob.SetTargetFolder(mTarget.string());

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Unzip error for entry bad.txt: "), 1u)
        << mLog.GetText();
    // Only the failing entry is checked for absence here; whether good.txt stays is covered by the
    // failed-update tests.
    EXPECT_FALSE(fs::exists(mTarget / "bad.txt"));
}

TEST_F(UnzipInstallerTest, AnEntryThatCannotBeWrittenFailsTheArchive)
{
    // An installed file whose old contents must come back after the archive overwrote it with
    // "new" and then failed.
    WriteFile(mTarget / "kept.txt", "old");
    // SnapshotTree maps each path to its contents, so equality later means kept.txt reads "old"
    // again and neither sub nor after.txt exists.
    const std::map<std::string, std::string> installed = SnapshotTree(mTarget);
    // A name longer than any file system takes.
    WriteStoredZip(mArchive, {{"kept.txt", "new", std::nullopt},
                              {"sub/" + std::string(300, 'n'), "inner", std::nullopt},
                              {"after.txt", "after", std::nullopt}});
    mJob.SetTargetFolder(mTarget.string());

    // The 300-character name component exceeds common file-name limits, so creating it fails
    // part-way through the archive.
    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(SnapshotTree(mTarget), installed);
    // Only at least one error is required, since the count of lines logged for a failed write is
    // not pinned here.
    EXPECT_GE(mLog.Count("install", LogLevel::Error, "Unzip error"), 1u) << mLog.GetText();
}

// Archives whose names would write outside the destination, or over what must stay.
struct HostileCase
{
    // Serves both as the printed parameter and as the test's name suffix, so it may hold only
    // letters and digits.
    const char* mLabel;
    std::string mName;
};

// Lets gtest print the label rather than dump the struct's bytes in failure messages.
void PrintTo(const HostileCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class HostileArchiveTest : public UnzipInstallerTest, public testing::WithParamInterface<HostileCase>
{
};

TEST_P(HostileArchiveTest, IsRefusedWholeAndWritesNothing)
{
    // "OUT" stands for the outside folder's absolute path.
    std::string name = GetParam().mName;
    // Turns "OUT/evil" into the outside folder's absolute path followed by "/evil".
    if (name.rfind("OUT", 0) == 0)
        name = mOutside.string() + name.substr(3);
    WriteStoredZip(mArchive, {{"first.txt", "first", std::nullopt}, {name, "evil", std::nullopt}});
    // A file named after the archive with ".confirm" added, which several cases try to overwrite
    // or treat as a folder.
    WriteFile(mArchive.string() + ".confirm", "confirm");
    const std::string archiveBytes = ReadText(mArchive);

    // No target is set, so the destination is downloads itself.
    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    // Only the archive and its confirm file remain, so even the harmless first.txt was never
    // written. Names are therefore checked before any entry is extracted.
    EXPECT_EQ(ListTree(mDownloads), (std::vector<std::string>{"Archive.zip", "Archive.zip.confirm"}));
    // The archive's bytes and the confirm file's text are unchanged, so neither was overwritten
    // while it was being read.
    EXPECT_EQ(ReadText(mArchive), archiveBytes);
    EXPECT_EQ(ReadText(mArchive.string() + ".confirm"), "confirm");
    EXPECT_EQ(ListTree(mOutside), std::vector<std::string>{});
    // Covers names that would resolve one level above downloads, into the scratch root.
    EXPECT_EQ(ListTree(mRoot / "evil"), std::vector<std::string>{});
    // The zip reader gives every "\" of a name as "/".
    std::string logged = name;
    // For example, "a\..\..\outside\evil" is expected in the log as "a/../../outside/evil".
    std::replace(logged.begin(), logged.end(), '\\', '/');
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Unzip refused for entry " + logged + ": "), 1u)
        << mLog.GetText();
}

// DeepParent climbs three levels from downloads, two of them undone by a/b, so it lands at
// outside/evil. TrailingParent resolves to the destination folder itself. The last five cases
// would overwrite the archive or its confirm file, or need one of them to be a folder.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileArchiveTest,
    testing::Values(HostileCase{"Absolute", "OUT/evil"}, HostileCase{"Home", "~/evil"},
                    HostileCase{"HomeOfAnother", "~root/evil"}, HostileCase{"Parent", "../outside/evil"},
                    HostileCase{"DeepParent", "a/b/../../../outside/evil"},
                    HostileCase{"BackslashParent", "a\\..\\..\\outside\\evil"},
                    HostileCase{"TrailingParent", "a/.."}, HostileCase{"TheArchive", "Archive.zip"},
                    HostileCase{"BelowTheArchive", "Archive.zip/inner.txt"},
                    HostileCase{"BelowTheConfirmFile", "Archive.zip.confirm/inner.txt"},
                    HostileCase{"TheArchiveByADotPath", "./Archive.zip"},
                    HostileCase{"TheConfirmFile", "Archive.zip.confirm"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.mLabel); });

TEST_F(UnzipInstallerTest, ReplacesTheLinksInTheDestinationInsteadOfWritingThroughThem)
{
    // Three links into outside: a folder link, a file link, and a file link sitting among plain
    // files of a real folder.
    fs::create_directory_symlink(mOutside, mDownloads / "linked");
    WriteFile(mOutside / "target.txt", "keep");
    fs::create_symlink(mOutside / "target.txt", mDownloads / "file.txt");
    // A link among plain files of a folder.
    fs::create_directory(mDownloads / "folder");
    WriteFile(mDownloads / "folder/other.txt", "other");
    fs::create_symlink(mOutside / "target.txt", mDownloads / "folder/link.txt");
    std::vector<RawZipEntry> entries{{"first.txt", "first"},
                                     {"folder/other.txt", "new"},
                                     {"linked/evil", "evil"},
                                     {"file.txt", "evil"},
                                     {"folder/link.txt", "evil"}};
    // The bad last entry makes the first run fail after the earlier entries were written.
    entries.push_back(WithABadChecksum("last.txt"));
    WriteZip(mArchive, entries);
    // Taken before the first run, so the comparison after it shows the earlier entries were undone
    // and the links came back.
    const std::map<std::string, std::string> installed = SnapshotTree(mDownloads);

    // The failed run must put every link back rather than leave it replaced or written through.
    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));
    EXPECT_EQ(SnapshotTree(mDownloads), installed);

    // Dropping the bad entry makes the same archive succeed on the second run.
    entries.pop_back();
    WriteZip(mArchive, entries);
    // The outside file still reads "keep", and the outside folder gained nothing, so no entry was
    // written through a link.
    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();
    EXPECT_EQ(ListTree(mOutside), std::vector<std::string>{"target.txt"});
    EXPECT_EQ(ReadText(mOutside / "target.txt"), "keep");
    // symlink_status does not follow the link, so this shows that "linked" is now a real folder
    // instead of the old link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(mDownloads / "linked")));
    for (const char* name : {"linked/evil", "file.txt", "folder/link.txt"})
    {
        // Each link was replaced by a regular file holding the entry's bytes.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mDownloads / name))) << name;
        EXPECT_EQ(ReadText(mDownloads / name), "evil") << name;
    }
    EXPECT_EQ(ReadText(mDownloads / "folder/other.txt"), "new");
}

TEST_F(UnzipInstallerTest, AnEntryInThePlaceOfTheFolderOfTheArchiveIsRefused)
{
    // Targeting the scratch root makes "downloads", the folder holding the archive, a name that
    // entries can reach.
    mJob.SetTargetFolder(mRoot.string());
    // Two attempts: a file named downloads, and a link named downloads, where mode 0120777 marks a
    // link and the content "x" is its target.
    for (const RawZipEntry& entry :
         {RawZipEntry("downloads", "evil"), RawZipEntry("downloads", "x", 0120777u)})
    {
        WriteZip(mArchive, {{"first.txt", "first"}, entry});
        const std::string archiveBytes = ReadText(mArchive);

        EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

        // Nothing else appears in downloads, and first.txt is absent from the root, so the refusal
        // came before any write.
        EXPECT_EQ(ListTree(mDownloads), std::vector<std::string>{"Archive.zip"});
        EXPECT_EQ(ReadText(mArchive), archiveBytes);
        EXPECT_FALSE(fs::exists(mRoot / "first.txt"));
    }
    // The log accumulates over both loop passes, so one refusal per pass gives two lines.
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Unzip refused for entry downloads: "), 2u)
        << mLog.GetText();
}

// Entries for the folders that hold the archive higher up, when an update is downloaded into its
// own product's folder: the folders may be named and written into, never replaced.
struct ArchiveFolderCase
{
    const char* mLabel;
    // Appended after a harmless first.txt entry.
    std::vector<RawZipEntry> mEntries;
    // The entry refused; empty when the archive installs.
    std::string mRefused;
};

void PrintTo(const ArchiveFolderCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ArchiveFolderTest : public UnzipInstallerTest, public testing::WithParamInterface<ArchiveFolderCase>
{
};

TEST_P(ArchiveFolderTest, IsNeverReplaced)
{
    const ArchiveFolderCase& row = GetParam();
    // Two levels down under the root target, so "a" and "a/downloads" are both folders that hold
    // the archive.
    const fs::path archive = mRoot / "a/downloads/Archive.zip";
    std::vector<RawZipEntry> entries{{"first.txt", "first"}};
    entries.insert(entries.end(), row.mEntries.begin(), row.mEntries.end());
    WriteZip(archive, entries);
    WriteFile(archive.string() + ".confirm", "confirm");
    const std::string archiveBytes = ReadText(archive);
    // With the root as target, entries can name "a", "a/downloads" and paths below them.
    mJob.SetTargetFolder(mRoot.string());

    // Success is expected exactly when no entry is to be refused.
    EXPECT_EQ(UnzipInstaller(mJob, archive.string()), row.mRefused.empty()) << mLog.GetText();

    EXPECT_EQ(ReadText(archive), archiveBytes);
    EXPECT_EQ(ReadText(archive.string() + ".confirm"), "confirm");
    if (row.mRefused.empty())
    {
        for (const RawZipEntry& entry : entries)
        {
            // Folder entries end in "/" and have no bytes to compare.
            if (entry.mName.back() == '/')
                continue;
            EXPECT_EQ(ReadText(mRoot / entry.mName), entry.mContent) << entry.mName;
        }
        EXPECT_EQ(mLog.Count("install", LogLevel::Error), 0u) << mLog.GetText();
    }
    else
    {
        EXPECT_FALSE(fs::exists(mRoot / "first.txt"));
        // Nothing was extracted into "a" either, only the archive and its confirm file remain.
        EXPECT_EQ(ListTree(mRoot / "a"),
                  (std::vector<std::string>{"downloads/Archive.zip", "downloads/Archive.zip.confirm"}));
        EXPECT_EQ(mLog.Count("install", LogLevel::Error,
                             "Unzip refused for entry " + row.mRefused +
                                 ": name replacing the folder of the archive or its confirm file"),
                  1u)
            << mLog.GetText();
    }
}

// A file or link named "a" would replace a holding folder and is refused. Folder entries for "a/"
// and "a/downloads/", and files below them, reuse the existing folders and install.
INSTANTIATE_TEST_SUITE_P(
    Entries, ArchiveFolderTest,
    testing::Values(ArchiveFolderCase{"AFileInThePlaceOfAFolderHigherUp", {{"a", "evil"}}, "a"},
                    ArchiveFolderCase{"ALinkInThePlaceOfAFolderHigherUp", {{"a", "outside", 0120777u}}, "a"},
                    ArchiveFolderCase{"FolderEntriesOfTheFoldersThatHoldIt",
                                      {{"a/", "", 040755u}, {"a/downloads/", "", 040755u}},
                                      ""},
                    ArchiveFolderCase{"FilesBelowTheFoldersThatHoldIt",
                                      {{"a/readme.txt", "read me"}, {"a/downloads/new.txt", "new"}},
                                      ""}),
    [](const testing::TestParamInfo<ArchiveFolderCase>& info) { return std::string(info.param.mLabel); });

// Archivers whose archives record modes and links, as an app's bundle needs them.
struct ArchiverCase
{
    const char* mLabel;
    // Builds an archive of the folder at the archive path and reports whether it succeeded.
    std::function<bool(const fs::path& folder, const fs::path& archive)> mMake;
};

void PrintTo(const ArchiverCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class RealArchiveTest : public UnzipInstallerTest, public testing::WithParamInterface<ArchiverCase>
{
};

// Covers modes 0755, set-uid 04755, 0600 and 0777, plus a framework with relative links inside it:
// Versions/Current to A, and Resources and Kit through Current.
TEST_P(RealArchiveTest, KeepsModesAndLinksAndReplacesThemOnTheNextExtraction)
{
    const fs::path stage = mRoot / "stage";
    const fs::path contents = stage / "Product.app/Contents";
    WriteFile(contents / "Info.plist", "<plist/>");
    WriteFile(contents / "MacOS/run", "#!/bin/sh\nexit 0\n", 0755);
    WriteFile(contents / "MacOS/tool", "tool", 04755);
    WriteFile(contents / "Resources/private.key", "key", 0600);
    WriteFile(contents / "Resources/shared.txt", "shared", 0777);
    const fs::path framework = contents / "Frameworks/Kit.framework";
    WriteFile(framework / "Versions/A/Kit", "kit", 0755);
    WriteFile(framework / "Versions/A/Resources/kit.txt", "kit text");
    // All link targets are relative and stay within the staged bundle, so extraction must keep
    // them as they are.
    fs::create_directory_symlink("A", framework / "Versions/Current");
    fs::create_directory_symlink("Versions/Current/Resources", framework / "Resources");
    fs::create_symlink("Versions/Current/Kit", framework / "Kit");
    fs::create_symlink("../Resources/shared.txt", contents / "Frameworks/shared.txt");
    // An ASSERT here stops the test when the archiver failed.
    ASSERT_TRUE(GetParam().mMake(stage, mArchive));
    mJob.SetTargetFolder(mTarget.string());

    // The second extraction stands for the next update, over what the first one made.
    for (const char* round : {"first", "second"})
    {
        // Tags every failure with the round it happened in.
        SCOPED_TRACE(round);
        ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

        // The second round runs over the first round's output, so existing links and files must be
        // replaced rather than followed.
        EXPECT_EQ(ListTree(mTarget), ListTree(stage));
        // recursive_directory_iterator does not descend into folder links by default, so
        // Versions/Current and Resources are met as links only.
        for (const fs::directory_entry& item : fs::recursive_directory_iterator(stage))
        {
            const fs::path relative = item.path().lexically_relative(stage);
            const fs::path extracted = mTarget / relative;
            // Links must keep their exact target text. Anything else must have the staged mode
            // masked with 0775: tool's 04755 gives 0755, shared.txt's 0777 gives 0775, and
            // private.key's 0600 stays 0600.
            if (item.is_symlink())
            {
                ASSERT_TRUE(fs::is_symlink(extracted)) << relative;
                EXPECT_EQ(fs::read_symlink(extracted), fs::read_symlink(item.path())) << relative;
            }
            else
                EXPECT_EQ(ModeOf(extracted), ModeOf(item.path()) & 0775) << relative;
        }
        // Reading through the extracted Resources and Kit links shows the chains of relative links
        // resolve to the right files.
        const fs::path extractedFramework = mTarget / "Product.app/Contents/Frameworks/Kit.framework";
        EXPECT_EQ(ReadText(extractedFramework / "Resources/kit.txt"), "kit text");
        EXPECT_EQ(ReadText(extractedFramework / "Kit"), "kit");
        // run must be executable and exit with 0.
        EXPECT_TRUE(RunTool({(mTarget / "Product.app/Contents/MacOS/run").string()}));
    }
    EXPECT_EQ(mLog.Count("install", LogLevel::Error), 0u) << mLog.GetText();
}

// For the zip tool, "-0" stores entries without compressing them and "-fz" forces Zip64 records,
// so each combination of storing and Zip64 is read.
INSTANTIATE_TEST_SUITE_P(
    Archivers, RealArchiveTest,
    testing::Values(ArchiverCase{"ZipTool", [](const fs::path& folder, const fs::path& archive)
                                 { return ZipFolderKeepingLinks(folder, archive); }},
                    ArchiverCase{"ZipToolStored", [](const fs::path& folder, const fs::path& archive)
                                 { return ZipFolderKeepingLinks(folder, archive, {"-0"}); }},
                    ArchiverCase{"ZipToolZip64", [](const fs::path& folder, const fs::path& archive)
                                 { return ZipFolderKeepingLinks(folder, archive, {"-fz"}); }},
                    ArchiverCase{"ZipToolStoredZip64",
                                 [](const fs::path& folder, const fs::path& archive) {
                                     return ZipFolderKeepingLinks(folder, archive, {"-0", "-fz"});
                                 }},
                    ArchiverCase{"ArchiveLibrary", [](const fs::path& folder, const fs::path& archive)
                                 { return ZipFolderWithArchiveLibrary(folder, archive); }}),
    [](const testing::TestParamInfo<ArchiverCase>& info) { return std::string(info.param.mLabel); });

// Only entries that carry Unix modes keep them, and entries without modes fall back to defaults
// shaped by the umask.
TEST_F(UnzipInstallerTest, KeepsThePermissionBitsOfEntriesMadeOnUnixOnly)
{
    // For example, with a umask of 022 this is 0755, so windows.txt expects 0644 and windows/
    // expects 0755.
    const mode_t defaults = ~CurrentUmask() & 0775;
    struct ModeRow
    {
        std::string mName;
        std::optional<std::uint32_t> mUnixMode;
        mode_t mExpected;
    };
    // The upper bits give the kind of entry: 0100000 for a file, 040000 for a folder. Set-id and
    // sticky bits are dropped, writable-by-all loses its world-write bit, and group-only shows
    // modes are not widened.
    const std::vector<ModeRow> rows{
        {"program", 0100755u, 0755},
        {"read-only.txt", 0100444u, 0444},
        {"group-only", 0100070u, 0070},
        {"set-id-and-sticky", 0107755u, 0755},
        {"writable-by-all", 0100777u, 0775},
        {"private/", 040700u, 0700},
        {"private/inside.txt", 0100640u, 0640},
        // Made on MS-DOS, without Unix modes: the default modes, as the umask leaves them.
        {"windows.txt", std::nullopt, static_cast<mode_t>(0664 & defaults)},
        {"windows/", std::nullopt, static_cast<mode_t>(0775 & defaults)},
    };
    std::vector<RawZipEntry> entries;
    // Entries ending in "/" become folders with no content.
    for (const ModeRow& row : rows)
        entries.push_back({row.mName, row.mName.back() == '/' ? "" : "content", row.mUnixMode});
    WriteZip(mArchive, entries);
    mJob.SetTargetFolder(mTarget.string());

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    // The 0700 folder must still take the 0640 file written inside it.
    for (const ModeRow& row : rows)
        EXPECT_EQ(ModeOf(mTarget / row.mName), row.mExpected) << row.mName;
}

// A path that the archive gives twice as the same kind of thing ends as its last entry gives it.
struct GivenTwiceCase
{
    // Printed and used as the test name.
    const char* mLabel;
    std::vector<RawZipEntry> mEntries;
    // Relative to the target folder.
    std::string mPath;
    // Its mode and, for a file, its bytes.
    mode_t mMode;
    // Compared only when the path is not a folder.
    std::string mContent;
};

void PrintTo(const GivenTwiceCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class GivenTwiceTest : public UnzipInstallerTest, public testing::WithParamInterface<GivenTwiceCase>
{
};

TEST_P(GivenTwiceTest, EndsAsItsLastEntryGivesIt)
{
    // The same path is given twice, as the same kind of thing both times.
    WriteZip(mArchive, GetParam().mEntries);
    mJob.SetTargetFolder(mTarget.string());

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    const fs::path path = mTarget / GetParam().mPath;
    // The last entry's mode wins, whether it is narrower or wider than the earlier one.
    EXPECT_EQ(ModeOf(path), GetParam().mMode);
    if (!fs::is_directory(path))
    {
        EXPECT_EQ(ReadText(path), GetParam().mContent);
    }
}

// AFolderWithAModeThenWithout ends with the umask default, and its file d/x is written after both
// folder entries. The read-only 0555 folder does not stop the later entry, and the file ends with
// mode 0644 and the content "two".
INSTANTIATE_TEST_SUITE_P(
    Paths, GivenTwiceTest,
    testing::Values(
        GivenTwiceCase{
            "AReadOnlyFolderThenAnOpenOne", {{"b/", "", 040555u}, {"b/", "", 040755u}}, "b", 0755, ""},
        GivenTwiceCase{
            "AFolderWithTwoModesOfItsOwn", {{"d/", "", 040755u}, {"d/", "", 040750u}}, "d", 0750, ""},
        GivenTwiceCase{"AFolderWithAModeThenWithout",
                       {{"d/", "", 040700u}, {"d/", "", std::nullopt}, {"d/x", "x"}},
                       "d",
                       static_cast<mode_t>(0775 & ~CurrentUmask()),
                       ""},
        GivenTwiceCase{
            "AFileWithTwoModes", {{"f", "one", 0100444u}, {"f", "two", 0100644u}}, "f", 0644, "two"}),
    [](const testing::TestParamInfo<GivenTwiceCase>& info) { return std::string(info.param.mLabel); });

// Archives with a link that would lead out of the destination, or be written through.
struct LinkCase
{
    // Printed and used as the test name.
    const char* mLabel;
    // Entries after a harmless first one; "->" in a name makes a link to what follows it, "OUT"
    // stands for the outside folder's absolute path.
    std::vector<std::string> mEntries;
    // The entry whose refusal is logged.
    std::string mRefused;
    // A link to the outside folder that was in the destination before.
    bool mLinkWasThere = false;
};

void PrintTo(const LinkCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class HostileLinkTest : public UnzipInstallerTest, public testing::WithParamInterface<LinkCase>
{
};

TEST_P(HostileLinkTest, IsRefusedWholeAndWritesNothing)
{
    // Every case starts with a harmless file, so the listing after the run shows whether anything
    // was written before the refusal.
    std::vector<RawZipEntry> entries{{"first.txt", "first"}};
    for (const std::string& text : GetParam().mEntries)
    {
        // For example, "sub/l->a/../../../outside" becomes a link entry sub/l whose target text is
        // "a/../../../outside".
        const std::size_t arrow = text.find("->");
        if (arrow == std::string::npos)
        {
            entries.push_back({text, text.back() == '/' ? "" : "evil"});
            continue;
        }
        // An empty target after the arrow gives a link with empty target text, which is the
        // EmptyTarget case.
        std::string target = text.substr(arrow + 2);
        if (target.rfind("OUT", 0) == 0)
            target = mOutside.string() + target.substr(3);
        // Mode 0120777 marks a link, and the content is its target text.
        entries.push_back({text.substr(0, arrow), target, 0120777u});
    }
    // No target is set, so downloads is the destination and must end with exactly this listing.
    std::vector<std::string> before{"Archive.zip"};
    if (GetParam().mLinkWasThere)
    {
        fs::create_directory_symlink(mOutside, mDownloads / "linked");
        before.push_back("linked");
    }
    WriteZip(mArchive, entries);

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    // Neither first.txt nor any link appears, so the whole archive was refused before writing.
    EXPECT_EQ(ListTree(mDownloads), before);
    EXPECT_EQ(ListTree(mOutside), std::vector<std::string>{});
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Unzip refused for entry " + GetParam().mRefused + ": "),
              1u)
        << mLog.GetText();
}

// In ChainOfLinkEntries, t/c leads to t/.., the destination, so b/c is the destination and b/c/..
// is the root. ChainListedBackwards needs links named later in the archive to be considered.
// ChainClimbingFurther reaches the destination twice, then climbs three levels. LoopOfLinks never
// resolves. StepsBackOutOfALink applies ".." after following here, which ends above the
// destination.
INSTANTIATE_TEST_SUITE_P(
    Links, HostileLinkTest,
    testing::Values(LinkCase{"AbsoluteTarget", {"l->OUT"}, "l"},
                    LinkCase{"ParentTarget", {"l->../outside"}, "l"},
                    LinkCase{"DeepParentTarget", {"sub/", "sub/l->a/../../../outside"}, "sub/l"},
                    LinkCase{"StepsBackOutOfALink", {"here->.", "l->here/../outside"}, "l"},
                    LinkCase{"ThroughALinkThatWasThere", {"l->linked/evil"}, "l", true},
                    LinkCase{"FileThroughALinkEntry", {"sub/", "l->sub", "l/evil.txt"}, "l/evil.txt"},
                    LinkCase{"FileOnALinkEntry", {"l->sub", "l"}, "l"}, LinkCase{"EmptyTarget", {"l->"}, "l"},
                    // t/c leads to the destination, and b to t: b/c/.. is beside the destination.
                    LinkCase{"ChainOfLinkEntries", {"t/", "t/c->..", "b->t", "l->b/c/../outside"}, "l"},
                    LinkCase{"ChainListedBackwards", {"l->b/c/../outside", "b->t", "t/c->..", "t/"}, "l"},
                    LinkCase{"ChainClimbingFurther", {"t/", "t/c->..", "b->t", "l->b/c/b/c/../../.."}, "l"},
                    LinkCase{"LoopOfLinks", {"a->b", "b->a"}, "a"},
                    LinkCase{"LinkNamedDot", {".->first.txt"}, "."},
                    LinkCase{"LinkBelowALinkEntry", {"l->sub", "l/x->y"}, "l/x"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.mLabel); });

// ".." is applied after following a link, not by cutting the name's text.
TEST_F(UnzipInstallerTest, ALinkStepsBackFromWhereTheLinksOnItsWayLead)
{
    // up leads to sub/inner, so up/../file.txt is sub/file.txt and not a file.txt at the top.
    WriteZip(mArchive, {{"sub/inner/", "", 040755u},
                        {"up", "sub/inner", 0120777u},
                        {"l", "up/../file.txt", 0120777u},
                        {"sub/file.txt", "beside inner"}});
    mJob.SetTargetFolder(mTarget.string());

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    // Reading through l therefore gives sub/file.txt's bytes.
    EXPECT_EQ(ReadText(mTarget / "l"), "beside inner");
}

// The zip tool's archives whose entries' sizes follow their data, in a descriptor: when told to
// write them so, and when it writes to a pipe.
TEST_F(UnzipInstallerTest, ExtractsArchivesWhoseSizesFollowTheirData)
{
    // The 100000-byte body and the empty file both pass through entries whose sizes come after
    // their data.
    const fs::path stage = mRoot / "stage";
    WriteFile(stage / "Product.app/Contents/Info.plist", "<plist/>");
    WriteFile(stage / "Product.app/Contents/MacOS/run", std::string(100000, 'r'), 0755);
    // A zero-length entry, whose data descriptor follows immediately after its header.
    WriteFile(stage / "empty.txt", "");
    // The second maker pipes through cat, so zip writes to a pipe it cannot seek back in. The
    // archive path comes in as $0 of the shell command.
    const std::vector<std::vector<std::string>> makers{
        {"/usr/bin/zip", "-r", "-q", "-fd", mArchive.string(), "."},
        {"/bin/sh", "-c", "/usr/bin/zip -r -q - . | cat >\"$0\"", mArchive.string()}};
    mJob.SetTargetFolder(mTarget.string());
    for (const std::vector<std::string>& maker : makers)
    {
        // maker[3] is "-fd" for the first maker and the archive path for the second, which tells
        // the two rounds apart.
        SCOPED_TRACE(maker[3]);
        // Both are cleared so that each maker starts without the other's archive or output.
        // fs::remove does not throw for a path that is absent.
        fs::remove(mArchive);
        fs::remove_all(mTarget);
        // Runs in the stage folder, so the archive's names are relative to ".".
        ASSERT_TRUE(RunTool(maker, stage.string()));

        EXPECT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

        // Compares paths and contents only, not modes.
        EXPECT_EQ(SnapshotTree(mTarget), SnapshotTree(stage));
    }
}

// An update over an installed copy, whose last entry fails.
struct FailedUpdateCase
{
    const char* mLabel;
    // Called when the archive is built, giving the entry that makes the update fail.
    std::function<RawZipEntry()> mLastEntry;
    // Keeps the archive's first bytes only, cutting its last entry.
    bool mCut = false;
    // Entries between the update's and the last one.
    std::vector<RawZipEntry> mBeforeLast = {};
};

void PrintTo(const FailedUpdateCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class FailedUpdateTest : public UnzipInstallerTest, public testing::WithParamInterface<FailedUpdateCase>
{
};

// The installed copy differs from the update in contents, mode and link target, so any leftover
// change shows up in the snapshot.
TEST_P(FailedUpdateTest, LeavesTheInstalledCopyAsItWas)
{
    const fs::path contents = mTarget / "Product.app/Contents";
    WriteFile(contents / "MacOS/run", "#!/bin/sh\nexit 1\n", 0755);
    WriteFile(contents / "Info.plist", "<plist version=\"1\"/>", 0640);
    fs::create_directory_symlink("MacOS", contents / "Current");
    // A second name for Info.plist outside the target. It would change too if the installer wrote
    // into the existing file instead of replacing it.
    fs::create_hard_link(contents / "Info.plist", mRoot / "other-name.plist");
    // Taken before the update, to compare with after the failure.
    const std::map<std::string, std::string> installed = SnapshotTree(mTarget);
    // The update changes run's mode and contents, points Current at Resources, rewrites
    // Info.plist, and adds a new file.
    std::vector<RawZipEntry> entries{{"Product.app/Contents/MacOS/run", "#!/bin/sh\nexit 0\n", 0100700u},
                                     {"Product.app/Contents/Current", "Resources", 0120777u},
                                     {"Product.app/Contents/Info.plist", "<plist version=\"2\"/>"},
                                     {"Product.app/Contents/Resources/new.txt", "new"}};
    // Any extra entries go here, before the failing last one.
    entries.insert(entries.end(), GetParam().mBeforeLast.begin(), GetParam().mBeforeLast.end());
    entries.push_back(GetParam().mLastEntry());
    WriteZip(mArchive, entries);
    // Keeping only the first 400 bytes makes the archive end early and lose its end record.
    if (GetParam().mCut)
        WriteFile(mArchive, ReadText(mArchive).substr(0, 400));
    mJob.SetTargetFolder(mTarget.string());

    // Every case must fail, whatever kind of fault its last entry carries.
    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    // Run exits 1 again, Info.plist is version 1, Current leads to MacOS, and new.txt is gone.
    EXPECT_EQ(SnapshotTree(mTarget), installed);
    // The hard link still reads version 1, so the original file was kept, not overwritten in
    // place.
    EXPECT_EQ(ReadText(mRoot / "other-name.plist"), "<plist version=\"1\"/>");
    EXPECT_EQ(ListTree(mOutside), std::vector<std::string>{});
}

// AfterANameGivenTwice writes Info.plist as version 2 and then version 3, yet must restore the
// installed version 1 rather than the archive's first write.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedUpdateTest,
    testing::Values(FailedUpdateCase{"BadChecksum",
                                     []
                                     {
                                         // The checksum is set apart from the bytes, so they fail
                                         // it.
                                         RawZipEntry bad("Product.app/Contents/Resources/bad.txt", "bad");
                                         bad.mCrc = 0x12345678u;
                                         return bad;
                                     }},
                    FailedUpdateCase{"CutArchive", [] { return RawZipEntry("Product.app/last.txt", "last"); },
                                     true},
                    FailedUpdateCase{"InflatesBeyondItsDeclaredSize",
                                     []
                                     {
                                         // Takes 64 MiB of deflated zeros while declaring only
                                         // 1000 bytes.
                                         RawZipEntry bomb("Product.app/Contents/zeros", "");
                                         bomb.mDeflate = true;
                                         bomb.mData = DeflatedZeroMiB(64);
                                         bomb.mDeclaredSize = 1000;
                                         return bomb;
                                     }},
                    FailedUpdateCase{"RefusedName", [] { return RawZipEntry("../outside/evil", "evil"); }},
                    // What the archive wrote first in a place is no installed copy to keep.
                    FailedUpdateCase{"AfterANameGivenTwice",
                                     [] { return WithABadChecksum("Product.app/bad.txt"); },
                                     false,
                                     {{"Product.app/Contents/Info.plist", "<plist version=\"3\"/>"}}}),
    [](const testing::TestParamInfo<FailedUpdateCase>& info) { return std::string(info.param.mLabel); });

// Archives whose directory lists no entry.
struct EmptyDirectoryCase
{
    // Printed and used as the test name.
    const char* mLabel;
    // Entries written before an end record that lists none.
    std::vector<RawZipEntry> mUnlisted;
    // Whether the installer is expected to succeed.
    bool mExtracted;
};

void PrintTo(const EmptyDirectoryCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class EmptyDirectoryTest : public UnzipInstallerTest, public testing::WithParamInterface<EmptyDirectoryCase>
{
};

// Builds an archive whose end record lists no entries, with or without entry data before it.
TEST_P(EmptyDirectoryTest, ExtractsNothingAndAnswersWhetherTheArchiveIsWhole)
{
    const EmptyDirectoryCase& row = GetParam();
    // Written with a directory, which is then removed.
    WriteZip(mArchive, row.mUnlisted);
    std::string bytes = ReadText(mArchive);
    const fs::path empty = mRoot / "empty.zip";
    // A zero-entry archive is just an end record, whose bytes are reused as the new end.
    WriteZip(empty, {});
    // The entries' own headers and data, then an end record without a directory just after them.
    std::string end = ReadText(empty);
    // The first central directory header marks where the entries end. Without one, as in the empty
    // case, the end record starts at size minus the record's length: 22 - 22 = 0.
    const std::uint32_t offset = bytes.find("PK\1\2") == std::string::npos
                                     ? static_cast<std::uint32_t>(bytes.size() - end.size())
                                     : static_cast<std::uint32_t>(bytes.find("PK\1\2"));
    // Drops the directory and the original end record, keeping only the local headers and data.
    bytes.resize(offset);
    // Bytes 16 to 19 of the end record hold the directory's offset, little-endian. They are set to
    // point just past the entries.
    for (int at = 0; at < 4; ++at)
        end[16 + at] = static_cast<char>((offset >> (8 * at)) & 0xff);
    WriteFile(mArchive, bytes + end);
    mJob.SetTargetFolder(mTarget.string());

    // An end record alone succeeds with nothing extracted. Entries that the directory does not
    // list make it fail.
    EXPECT_EQ(UnzipInstaller(mJob, mArchive.string()), row.mExtracted) << mLog.GetText();

    EXPECT_EQ(ListTree(mTarget), std::vector<std::string>{});
    // Exactly one error line when it fails.
    EXPECT_EQ(mLog.Count("install", LogLevel::Error), row.mExtracted ? 0u : 1u) << mLog.GetText();
}

INSTANTIATE_TEST_SUITE_P(
    Directories, EmptyDirectoryTest,
    testing::Values(EmptyDirectoryCase{"OnlyTheEndRecord", {}, true},
                    EmptyDirectoryCase{"EntriesThatItDoesNotList", {{"unlisted.txt", "unlisted"}}, false}),
    [](const testing::TestParamInfo<EmptyDirectoryCase>& info) { return std::string(info.param.mLabel); });

// Folders that already existed keep their own modes even when entries name them with 040755. Only
// the newly made Resources takes 0755.
TEST_F(UnzipInstallerTest, AFolderThatWasThereKeepsItsOwnMode)
{
    fs::create_directories(mTarget / "Product.app/Contents");
    // 0700 still lets the owner create Resources inside Contents.
    chmod((mTarget / "Product.app").c_str(), 0750);
    chmod((mTarget / "Product.app/Contents").c_str(), 0700);
    WriteZip(mArchive, {{"Product.app/", "", 040755u},
                        {"Product.app/Contents/", "", 040755u},
                        {"Product.app/Contents/Resources/", "", 040755u},
                        {"Product.app/Contents/Resources/new.txt", "new"}});
    mJob.SetTargetFolder(mTarget.string());

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ(ModeOf(mTarget / "Product.app"), 0750u);
    EXPECT_EQ(ModeOf(mTarget / "Product.app/Contents"), 0700u);
    EXPECT_EQ(ModeOf(mTarget / "Product.app/Contents/Resources"), 0755u);
}

// Archives whose own structure is wrong, each refused or failed with nothing left of it.
struct MalformedCase
{
    // Printed and used as the test name.
    const char* mLabel;
    // Writes the archive at the path.
    std::function<void(const fs::path& archive)> mWrite;
    // The start of the error line, after "Unzip "; "ARCHIVE" stands for the archive's path.
    std::string mLine;
};

void PrintTo(const MalformedCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class MalformedArchiveTest : public UnzipInstallerTest, public testing::WithParamInterface<MalformedCase>
{
};

// Each case must fail, leave the target empty, and log one line with the expected start.
TEST_P(MalformedArchiveTest, FailsAndLeavesNothing)
{
    GetParam().mWrite(mArchive);
    mJob.SetTargetFolder(mTarget.string());

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(ListTree(mTarget), std::vector<std::string>{});
    std::string line = "Unzip " + GetParam().mLine;
    // "ARCHIVE" is 7 characters long, replaced by the archive's full path.
    if (line.find("ARCHIVE") != std::string::npos)
        line.replace(line.find("ARCHIVE"), 7, mArchive.string());
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, line), 1u) << mLog.GetText();
}

// The archive's bytes with an end record at its end that names a directory of size bytes at
// offset, in place of its own.
std::string WithEndRecord(const std::string& bytes, std::uint32_t size, std::uint32_t offset)
{
    // Assumes a 22-byte end record with no comment at the very end of the bytes.
    std::string out = bytes;
    for (int at = 0; at < 4; ++at)
    {
        // Size - 10 is the record's byte 12, which holds the directory size, little-endian.
        out[out.size() - 10 + at] = static_cast<char>((size >> (8 * at)) & 0xff);
        // Size - 6 is the record's byte 16, which holds the directory offset.
        out[out.size() - 6 + at] = static_cast<char>((offset >> (8 * at)) & 0xff);
    }
    return out;
}

// The archive's bytes with an end record at its end that lists count entries, in place of its own.
std::string WithEntryCount(const std::string& bytes, std::uint16_t count)
{
    std::string out = bytes;
    // The record's bytes 8 and 10 hold the entry counts, for this disk and in total. Both are set
    // alike, little-endian.
    for (const std::size_t field : {out.size() - 14, out.size() - 12})
    {
        out[field] = static_cast<char>(count & 0xff);
        out[field + 1] = static_cast<char>(count >> 8);
    }
    return out;
}

// The header and data of a one-entry archive of name holding content, as they start the archive.
std::string EntryBytes(const fs::path& scratch, const std::string& name, const std::string& content)
{
    // Written to a scratch path and removed afterwards, so only the returned bytes remain.
    WriteZip(scratch, {{name, content}});
    const std::string bytes = ReadText(scratch);
    fs::remove(scratch);
    // Everything before the first central directory header, which is the entry's local header and
    // data.
    return bytes.substr(0, bytes.find("PK\1\2"));
}

// An entry named second.txt holding "listed", whose directory entry points instead at offset, where
// a header of the same name holding "hidden" is hidden. The checksum is the hidden bytes', so that
// they would extract whole.
RawZipEntry ListedElsewhere(std::uint32_t offset)
{
    RawZipEntry second("second.txt", "listed");
    // zlib's crc32 of the six bytes "hidden", so the hidden entry would pass its checksum if it
    // were read.
    second.mCrc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("hidden"), 6));
    // The directory entry points at this offset instead of at the header written for "listed".
    second.mListedOffset = offset;
    return second;
}

// The shared start of the directory-mismatch messages. Some cases add a reason in brackets.
const std::string kNoDirectory =
    "refused for archive ARCHIVE: its directory is missing or does not match its entries";

INSTANTIATE_TEST_SUITE_P(
    Archives, MalformedArchiveTest,
    testing::Values(
        MalformedCase{"HeaderNamesAnotherEntryThanTheDirectory",
                      [](const fs::path& archive)
                      {
                          // The local header is named other.txt while the directory names
                          // second.txt.
                          RawZipEntry renamed("second.txt", "second");
                          renamed.mLocalName = "other.txt";
                          WriteZip(archive, {{"first.txt", "first"}, renamed});
                      },
                      kNoDirectory},
        MalformedCase{"HeaderOfAnEntryThatTheDirectoryDoesNotList",
                      [](const fs::path& archive)
                      {
                          // The hidden header lies between two listed entries but has no directory
                          // entry.
                          RawZipEntry hidden("hidden.txt", "hidden");
                          hidden.mListed = false;
                          WriteZip(archive, {{"first.txt", "first"}, hidden, {"last.txt", "last"}});
                      },
                      kNoDirectory},
        MalformedCase{"DataEndsBeforeItsDeclaredSize",
                      [](const fs::path& archive)
                      {
                          // Declares 1000 bytes but holds only 5, stored.
                          RawZipEntry shortEntry("short.txt", "short");
                          shortEntry.mDeclaredSize = 1000;
                          WriteZip(archive, {{"first.txt", "first"}, shortEntry});
                      },
                      "error for entry short.txt: "},
        MalformedCase{"DeflatedDataEndsBeforeItsDeclaredSize",
                      [](const fs::path& archive)
                      {
                          // The same shortfall with deflated data.
                          RawZipEntry shortEntry("short.txt", "short");
                          shortEntry.mDeflate = true;
                          shortEntry.mDeclaredSize = 1000;
                          WriteZip(archive, {{"first.txt", "first"}, shortEntry});
                      },
                      "error for entry short.txt: "},
        MalformedCase{"DirectoryAfterItsEndRecord",
                      [](const fs::path& archive)
                      {
                          WriteZip(archive, {{"first.txt", "first"}});
                          const std::string bytes = ReadText(archive);
                          // Claims one directory header, 46 fixed bytes plus the 9-byte name
                          // "first.txt", at an offset equal to the file's length, which is beyond
                          // its end.
                          WriteFile(archive,
                                    WithEndRecord(bytes, 46 + 9, static_cast<std::uint32_t>(bytes.size())));
                      },
                      kNoDirectory + " (no end-of-directory record)"},
        MalformedCase{
            "DirectoryHoldsMoreEntriesThanItsEndRecordLists",
            [](const fs::path& archive)
            {
                // Three entries in the directory while the record claims 2.
                WriteZip(archive, {{"first.txt", "first"}, {"second.txt", "second"}, {"third.txt", "third"}});
                WriteFile(archive, WithEntryCount(ReadText(archive), 2));
            },
            kNoDirectory + " (the directory holds more entries than its end record lists)"},
        MalformedCase{"HeaderHiddenInAnotherEntrysData",
                      [](const fs::path& archive)
                      {
                          // A complete local header and data for second.txt, embedded as
                          // first.txt's content.
                          const std::string hidden =
                              EntryBytes(archive.string() + ".part", "second.txt", "hidden");
                          // first.txt's data starts after its 30 bytes of header and its name.
                          WriteZip(archive, {{"first.txt", hidden}, ListedElsewhere(30 + 9)});
                      },
                      kNoDirectory + " (the header of the entry second.txt lies within the entry first.txt)"},
        MalformedCase{"HeaderHiddenInAnEntrysComment",
                      [](const fs::path& archive)
                      {
                          const std::string hidden =
                              EntryBytes(archive.string() + ".part", "second.txt", "hidden");
                          RawZipEntry first("first.txt", "first");
                          first.mComment = hidden;
                          // Entry comments are stored in the directory, so the hidden header lies
                          // past all local entries.
                          WriteZip(archive, {first, ListedElsewhere(0)});
                          // Where the comment landed; the offset written does not move it.
                          const auto at = static_cast<std::uint32_t>(ReadText(archive).rfind(hidden));
                          // Rewritten with the offset just found. The offset field has a fixed
                          // width, so changing it leaves everything at the same position.
                          WriteZip(archive, {first, ListedElsewhere(at)});
                      },
                      kNoDirectory + " (the header of the entry second.txt lies beyond the entries)"},
        MalformedCase{"NoEndRecord",
                      [](const fs::path& archive)
                      {
                          // Removing the last 22 bytes drops the end record, which has no comment.
                          WriteZip(archive, {{"first.txt", "first"}, {"second.txt", "second"}});
                          const std::string bytes = ReadText(archive);
                          WriteFile(archive, bytes.substr(0, bytes.size() - 22));
                      },
                      kNoDirectory + " (no end-of-directory record)"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.mLabel); });

// Extraction must stop near the declared size rather than inflate everything, and leave nothing
// behind.
TEST_F(UnzipInstallerTest, AnEntryInflatingBeyondItsDeclaredSizeIsCutOffAndNothingStays)
{
    // Declares 1000 bytes, inflates to 1 GiB.
    RawZipEntry bomb("bomb.bin", "");
    bomb.mDeflate = true;
    // 1024 MiB of zeros compress to far fewer bytes, while the entry declares only 1000.
    bomb.mData = DeflatedZeroMiB(1024);
    bomb.mDeclaredSize = 1000;
    WriteZip(mArchive, {{"first.txt", "first"}, bomb});
    mJob.SetTargetFolder(mTarget.string());
    // Measured right before the run, so the difference is what this extraction wrote.
    const std::uint64_t before = BytesWrittenByThisProcess();

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    // 16 << 20 is 16 MiB, far below the 1024 MiB the data would inflate to.
    EXPECT_LT(BytesWrittenByThisProcess() - before, std::uint64_t{16} << 20);
    EXPECT_EQ(ListTree(mTarget), std::vector<std::string>{});
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Unzip error for entry bomb.bin: "), 1u)
        << mLog.GetText();
}

TEST_F(UnzipInstallerTest, AnArchiveDeclaringMoreThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten)
{
    RawZipEntry huge("huge.bin", "huge");
    // 1 << 50 bytes is more than any disk here offers.
    huge.mDeclaredSize = std::uint64_t{1} << 50;
    WriteZip(mArchive, {{"first.txt", "first"}, huge});
    mJob.SetTargetFolder(mTarget.string());

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    // The target folder was never created, so the check on declared sizes happens before any
    // write.
    EXPECT_FALSE(fs::exists(mTarget));
    EXPECT_EQ(mLog.Count("install", LogLevel::Error,
                         "Unzip refused for archive " + mArchive.string() + ": its entries declare "),
              1u)
        << mLog.GetText();
}

// Bytes after the end record of a zip -r archive: no part of the archive.
struct TailCase
{
    // Printed and used as the test name.
    const char* mLabel;
    std::string mTail;
};

void PrintTo(const TailCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class TrailingBytesTest : public UnzipInstallerTest, public testing::WithParamInterface<TailCase>
{
};

// Bytes appended after a valid archive must not stop it from extracting in full.
TEST_P(TrailingBytesTest, AreIgnored)
{
    MakeRealArchive();
    // The tail goes after the real end record.
    WriteFile(mArchive, ReadText(mArchive) + GetParam().mTail);
    mJob.SetTargetFolder(mTarget.string());

    EXPECT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ(ListTree(mTarget), kExtracted);
    EXPECT_EQ(ReadText(mTarget / "Product.app/Contents/MacOS/run"), std::string(100000, 'r'));
}

// Maximum zip comments are 65535 bytes, so the 70000-byte tails put the real end record outside a
// backward search limited to that span. The planted record claims a 46-byte directory at 0xfffff.
INSTANTIATE_TEST_SUITE_P(
    Tails, TrailingBytesTest,
    testing::Values(TailCase{"ALineEnd", "\n"},
                    // Far enough from the archive's own record that a reader
                    // shown this one would not find that.
                    TailCase{"AnEndRecordWhoseDirectoryWouldLieAfterIt",
                             std::string(70000, 't') +
                                 WithEndRecord(std::string("PK\5\6") + std::string(18, '\0'), 46, 0xfffff)},
                    TailCase{"ZeroPadding", std::string(4096, '\0')},
                    TailCase{"LongerThanTheLongestComment", std::string(70000, 't')}),
    [](const testing::TestParamInfo<TailCase>& info) { return std::string(info.param.mLabel); });

} // namespace
} // namespace Zandrel::UpdateManager
