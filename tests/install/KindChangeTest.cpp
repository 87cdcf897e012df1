// Updates whose new version holds a path as another kind of thing than the installed copy has it:
// a link that became a file or a folder, a folder that became a link or a file, a file that became
// a folder.
#include "install/ZipTestSupport.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <utility>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

using CTree = std::map<std::string, std::string>;

struct KindChangeCase
{
    const char* mLabel;
    // Installs the copy that the update goes over, below target; outside is a folder beside it.
    std::function<void(const fs::path& target, const fs::path& outside)> mInstall;
    std::vector<RawZipEntry> mEntries;
    // What the update changes in the installed copy's snapshot: a path with its new snapshot text,
    // or with an empty text when it is gone. kMadeFolder stands for a folder that the extraction
    // made without a mode of its own.
    std::vector<std::pair<std::string, std::string>> mChanges;
};

const std::string kMadeFolder = "made folder";

void PrintTo(const KindChangeCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

mode_t CurrentUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

class KindChangeTest : public testing::TestWithParam<KindChangeCase>
{
protected:
    KindChangeTest()
        : mLog(mLogFolder.GetPath(), {"install debug"}), mRoot(mTemp.GetPath().string()),
          mTarget(mRoot / "target"), mOutside(mRoot / "outside"), mArchive(mRoot / "Update.zip")
    {
        fs::create_directories(mTarget);
        fs::create_directories(mOutside);
        WriteFile(mOutside / "libfoo.so", "outside");
        mJob.SetTargetFolder(mTarget.string());
        GetParam().mInstall(mTarget, mOutside);
        mInstalled = SnapshotTree(mTarget);
        mOutsideBefore = SnapshotTree(mOutside);
    }

    CTree Expected() const
    {
        CTree expected = mInstalled;
        const std::string madeFolder = "folder " + std::to_string(0775 & ~CurrentUmask());
        for (const auto& [path, text] : GetParam().mChanges)
            if (text.empty())
                expected.erase(path);
            else
                expected[path] = text == kMadeFolder ? madeFolder : text;
        return expected;
    }

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    fs::path mRoot;
    fs::path mTarget;
    fs::path mOutside;
    fs::path mArchive;
    Installer mJob;
    CTree mInstalled;
    CTree mOutsideBefore;
};

TEST_P(KindChangeTest, TheInstalledCopyBecomesWhatTheArchiveHolds)
{
    WriteZip(mArchive, GetParam().mEntries);

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    // Nothing kept aside is left either.
    EXPECT_EQ(SnapshotTree(mTarget), Expected());
    EXPECT_EQ(SnapshotTree(mOutside), mOutsideBefore);
    EXPECT_EQ(mLog.Count("install", LogLevel::Error), 0u) << mLog.GetText();
}

TEST_P(KindChangeTest, AFailedUpdateLeavesTheInstalledCopyAsItWas)
{
    std::vector<RawZipEntry> entries = GetParam().mEntries;
    entries.push_back(WithABadChecksum("zzz/last.txt"));
    WriteZip(mArchive, entries);

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(SnapshotTree(mTarget), mInstalled);
    EXPECT_EQ(SnapshotTree(mOutside), mOutsideBefore);
}

void InstallVersionedLibrary(const fs::path& target, const std::string& linkTarget)
{
    WriteFile(target / "lib/libfoo.so.1", "version 1");
    fs::create_symlink(linkTarget, target / "lib/libfoo.so");
}

void InstallFramework(const fs::path& target, const fs::path&)
{
    WriteFile(target / "F/Versions/A/Resources/a.txt", "a 1");
    fs::create_directory_symlink("Versions/A/Resources", target / "F/Resources");
}

// A folder with a file, a link, and a folder that only lets its owner read it.
void InstallFolder(const fs::path& folder)
{
    WriteFile(folder / "a.txt", "a 1");
    fs::create_symlink("a.txt", folder / "link");
    WriteFile(folder / "sub/b.txt", "b 1", 0600);
    chmod((folder / "sub").c_str(), 0500);
}

const std::vector<std::pair<std::string, std::string>> kFolderGone{
    {"a.txt", ""}, {"link", ""}, {"sub", ""}, {"sub/b.txt", ""}};

// The changes of kFolderGone below the folder at path.
std::vector<std::pair<std::string, std::string>>
FolderGone(const std::string& path, std::vector<std::pair<std::string, std::string>> also)
{
    for (const auto& [inside, text] : kFolderGone)
        also.emplace_back(path + "/" + inside, text);
    return also;
}

const KindChangeCase kCases[] = {
    {"ALinkBecomesAFile",
     [](const fs::path& target, const fs::path&) { InstallVersionedLibrary(target, "libfoo.so.1"); },
     {{"lib/libfoo.so", "version 2"}},
     {{"lib/libfoo.so", "file 420 version 2"}}},
    {"ALinkOutOfTheDestinationBecomesAFile",
     [](const fs::path& target, const fs::path& outside)
     { InstallVersionedLibrary(target, (outside / "libfoo.so").string()); },
     {{"lib/libfoo.so", "version 2"}},
     {{"lib/libfoo.so", "file 420 version 2"}}},
    {"ADanglingLinkBecomesAFile",
     [](const fs::path& target, const fs::path&) { InstallVersionedLibrary(target, "libfoo.so.0"); },
     {{"lib/libfoo.so", "version 2"}},
     {{"lib/libfoo.so", "file 420 version 2"}}},
    {"ALinkBecomesAFolder",
     InstallFramework,
     {{"F/Resources/", "", 040755u}, {"F/Resources/a.txt", "a 2"}},
     {{"F/Resources", "folder 493"}, {"F/Resources/a.txt", "file 420 a 2"}}},
    {"ALinkBecomesTheFolderOfAFile",
     InstallFramework,
     {{"F/Resources/b.txt", "b 2"}},
     {{"F/Resources", kMadeFolder}, {"F/Resources/b.txt", "file 420 b 2"}}},
    // The link entry leads through the path of the installed link, which the archive replaces.
    {"ALinkBecomesAFolderThatALinkEntryLeadsInto",
     [](const fs::path& target, const fs::path& outside)
     {
         fs::create_directories(target / "F");
         fs::create_directory_symlink(outside, target / "F/Resources");
     },
     {{"F/Resources/a.txt", "a 2"}, {"F/current", "Resources/a.txt", 0120777u}},
     {{"F/Resources", kMadeFolder},
      {"F/Resources/a.txt", "file 420 a 2"},
      {"F/current", "link to Resources/a.txt"}}},
    {"AFolderBecomesALink",
     [](const fs::path& target, const fs::path&)
     {
         WriteFile(target / "F/Versions/A/a.txt", "a");
         InstallFolder(target / "F/Versions/Current");
     },
     {{"F/Versions/Current", "A", 0120777u}},
     FolderGone("F/Versions/Current", {{"F/Versions/Current", "link to A"}})},
    {"AFileBecomesAFolder",
     [](const fs::path& target, const fs::path&) { WriteFile(target / "data", "old"); },
     {{"data/x.txt", "x 2"}},
     {{"data", kMadeFolder}, {"data/x.txt", "file 420 x 2"}}},
    {"AFileBecomesAFolderEntry",
     [](const fs::path& target, const fs::path&) { WriteFile(target / "data", "old"); },
     {{"data/", "", 040750u}, {"data/x.txt", "x 2"}},
     {{"data", "folder 488"}, {"data/x.txt", "file 420 x 2"}}},
    {"AFolderBecomesAFile",
     [](const fs::path& target, const fs::path&) { InstallFolder(target / "data"); },
     {{"data", "new"}},
     FolderGone("data", {{"data", "file 420 new"}})},
    {"AnEmptyFolderBecomesAFile",
     [](const fs::path& target, const fs::path&) { fs::create_directories(target / "data"); },
     {{"data", "new"}},
     {{"data", "file 420 new"}}},
};

INSTANTIATE_TEST_SUITE_P(Kinds, KindChangeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<KindChangeCase>& info)
                         { return std::string(info.param.mLabel); });

// An archive that gives one path two kinds is refused or fails, whichever comes first, and the
// installed copy stays as it was.
TEST(KindChangeConflictTest, AnArchiveGivingOnePathTwoKindsLeavesTheInstalledCopyAsItWas)
{
    const Zandrel::Test::ScratchFolder temp;
    const fs::path target = fs::path(temp.GetPath().string()) / "target";
    const fs::path archive = fs::path(temp.GetPath().string()) / "Update.zip";
    WriteFile(target / "data", "old");
    InstallFolder(target / "folder");
    const CTree installed = SnapshotTree(target);
    Installer job;
    job.SetTargetFolder(target.string());
    const std::vector<std::vector<RawZipEntry>> archives{
        {{"data/x.txt", "x"}, {"data", "file"}},
        {{"data", "file"}, {"data/x.txt", "x"}},
        {{"folder/a.txt", "a 2"}, {"folder", "file"}},
        {{"folder", "file"}, {"folder/a.txt", "a 2"}},
        {{"folder", "l", 0120777u}, {"folder/a.txt", "a 2"}},
    };
    for (const std::vector<RawZipEntry>& entries : archives)
    {
        WriteZip(archive, entries);
        EXPECT_FALSE(UnzipInstaller(job, archive.string())) << entries.front().mName;
        EXPECT_EQ(SnapshotTree(target), installed) << entries.front().mName;
    }
}

} // namespace
} // namespace Zandrel::UpdateManager
