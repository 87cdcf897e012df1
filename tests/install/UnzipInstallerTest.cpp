#include "updatemanager/src/install/UnzipInstaller.h"

#include "install/InstallTestTools.h"
#include "support/LogLineRecorder.h"
#include "updatemanager/src/install/Installer.h"

#include <gtest/gtest.h>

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
    UnzipInstallerTest()
        : mLog(mLogFolder.GetPath(), {"install debug"}), mRoot(mTemp.GetPath().string()),
          mDownloads(mRoot / "downloads"), mTarget(mRoot / "target"), mOutside(mRoot / "outside"),
          mArchive(mDownloads / "Archive.zip")
    {
        fs::create_directories(mDownloads);
        fs::create_directories(mOutside);
    }

    // A zip -r archive of a stage with nested folders.
    void MakeRealArchive()
    {
        const fs::path stage = mRoot / "stage";
        WriteFile(stage / "Product.app/Contents/Info.plist", "<plist/>");
        WriteFile(stage / "Product.app/Contents/MacOS/run", std::string(100000, 'r'));
        WriteFile(stage / "readme.txt", "read me");
        ASSERT_TRUE(ZipFolder(stage, mArchive));
    }

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    fs::path mRoot;
    fs::path mDownloads;
    fs::path mTarget;
    fs::path mOutside;
    fs::path mArchive;
    Installer mJob;
};

const std::vector<std::string> kExtracted{"Product.app/Contents/Info.plist", "Product.app/Contents/MacOS/run",
                                          "readme.txt"};

TEST_F(UnzipInstallerTest, ExtractsIntoTheTargetFolderKeepingTheFolders)
{
    MakeRealArchive();
    mJob.SetTargetFolder(mTarget.string());

    EXPECT_TRUE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(ListTree(mTarget), kExtracted);
    EXPECT_EQ(ReadText(mTarget / "Product.app/Contents/MacOS/run"), std::string(100000, 'r'));
    EXPECT_EQ(mLog.Count("install", LogLevel::Error), 0u);
}

TEST_F(UnzipInstallerTest, ExtractsBesideTheArchiveWithoutATargetFolder)
{
    MakeRealArchive();

    EXPECT_TRUE(UnzipInstaller(mJob, mArchive.string()));

    std::vector<std::string> expected{"Archive.zip"};
    expected.insert(expected.end(), kExtracted.begin(), kExtracted.end());
    EXPECT_EQ(ListTree(mDownloads), expected);
}

TEST_F(UnzipInstallerTest, ABrokenArchiveFails)
{
    MakeRealArchive();
    const std::string whole = ReadText(mArchive);
    mJob.SetTargetFolder(mTarget.string());
    for (const std::string& broken :
         {whole.substr(0, whole.size() / 2), std::string("this is not a zip archive"), std::string()})
    {
        WriteFile(mArchive, broken);
        EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string())) << broken.size();
        EXPECT_EQ(ListTree(mTarget), std::vector<std::string>{}) << broken.size();
    }
    EXPECT_FALSE(UnzipInstaller(mJob, (mDownloads / "missing.zip").string()));
}

TEST_F(UnzipInstallerTest, AnEntryThatFailsItsChecksumFailsTheArchiveAndIsNotKept)
{
    WriteStoredZip(mArchive, {{"good.txt", "good", std::nullopt}, {"bad.txt", "corrupted", 0x12345678u}});
    mJob.SetTargetFolder(mTarget.string());

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Unzip error for entry bad.txt: "), 1u)
        << mLog.GetText();
    EXPECT_FALSE(fs::exists(mTarget / "bad.txt"));
}

TEST_F(UnzipInstallerTest, AnEntryThatCannotBeWrittenFailsTheArchive)
{
    WriteFile(mTarget / "blocker", "a file where a folder should be");
    WriteStoredZip(mArchive,
                   {{"blocker/inner.txt", "inner", std::nullopt}, {"after.txt", "after", std::nullopt}});
    mJob.SetTargetFolder(mTarget.string());

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(ReadText(mTarget / "blocker"), "a file where a folder should be");
    EXPECT_GE(mLog.Count("install", LogLevel::Error, "Unzip error"), 1u) << mLog.GetText();
}

// Archives whose names would write outside the destination, or over what must stay.
struct HostileCase
{
    const char* mLabel;
    std::string mName;
};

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
    if (name.rfind("OUT", 0) == 0)
        name = mOutside.string() + name.substr(3);
    WriteStoredZip(mArchive, {{"first.txt", "first", std::nullopt}, {name, "evil", std::nullopt}});
    WriteFile(mArchive.string() + ".confirm", "confirm");
    const std::string archiveBytes = ReadText(mArchive);

    EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string()));

    EXPECT_EQ(ListTree(mDownloads), (std::vector<std::string>{"Archive.zip", "Archive.zip.confirm"}));
    EXPECT_EQ(ReadText(mArchive), archiveBytes);
    EXPECT_EQ(ReadText(mArchive.string() + ".confirm"), "confirm");
    EXPECT_EQ(ListTree(mOutside), std::vector<std::string>{});
    EXPECT_EQ(ListTree(mRoot / "evil"), std::vector<std::string>{});
    EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Unzip refused for entry " + name + ": "), 1u)
        << mLog.GetText();
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostileArchiveTest,
    testing::Values(HostileCase{"Absolute", "OUT/evil"}, HostileCase{"Home", "~/evil"},
                    HostileCase{"HomeOfAnother", "~root/evil"}, HostileCase{"Parent", "../outside/evil"},
                    HostileCase{"DeepParent", "a/b/../../../outside/evil"},
                    HostileCase{"BackslashParent", "a\\..\\..\\outside\\evil"},
                    HostileCase{"TrailingParent", "a/.."}, HostileCase{"TheArchive", "Archive.zip"},
                    HostileCase{"TheArchiveByADotPath", "./Archive.zip"},
                    HostileCase{"TheConfirmFile", "Archive.zip.confirm"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.mLabel); });

TEST_F(UnzipInstallerTest, NeverWritesThroughALinkInTheDestination)
{
    fs::create_directory_symlink(mOutside, mDownloads / "linked");
    WriteFile(mOutside / "target.txt", "keep");
    fs::create_symlink(mOutside / "target.txt", mDownloads / "file.txt");

    for (const std::string name : {"linked/evil", "file.txt"})
    {
        WriteStoredZip(mArchive, {{"first.txt", "first", std::nullopt}, {name, "evil", std::nullopt}});
        EXPECT_FALSE(UnzipInstaller(mJob, mArchive.string())) << name;
        EXPECT_EQ(ListTree(mOutside), std::vector<std::string>{"target.txt"});
        EXPECT_EQ(ReadText(mOutside / "target.txt"), "keep");
        EXPECT_FALSE(fs::exists(mDownloads / "first.txt"));
    }
}

} // namespace
} // namespace Zandrel::UpdateManager
