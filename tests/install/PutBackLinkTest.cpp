// What a killed writer kept aside and the sweep would put back under a free name, where a link that
// the extraction makes leads through that name or to it.
#include "install/ZipTestSupport.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

// A killed writer's kept-aside folder: no live writer holds its token.
const std::string kKilledWritersFolder = ".unzip-kept-0000abcd";

class PutBackLinkTest : public testing::Test
{
protected:
    PutBackLinkTest()
        : mLog(mLogFolder.GetPath(), {"install debug"}), mRoot(mTemp.GetPath().string()),
          mTarget(mRoot / "target"), mOutside(mRoot / "outside"), mArchive(mRoot / "Update.zip")
    {
        WriteFile(mOutside / "o1", "outside");
        fs::create_directories(mTarget);
        mJob.SetTargetFolder(mTarget.string());
    }

    // The killed writer's kept-aside folder in folder (below the target), as a writer makes it.
    fs::path MakeKeptAsideFolder(const std::string& folder) const
    {
        const fs::path kept = mTarget / folder / kKilledWritersFolder;
        fs::create_directories(kept);
        chmod(kept.c_str(), 0700);
        return kept;
    }

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    fs::path mRoot;
    fs::path mTarget;
    fs::path mOutside;
    fs::path mArchive;
    Installer mJob;
};

RawZipEntry Link(const std::string& name, const std::string& target)
{
    return {name, target, 0120777u};
}

// Whether path, resolved through every link on its way, is something outside folder.
bool LeadsOutside(const fs::path& path, const fs::path& folder)
{
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return false;
    const std::string inside = fs::canonical(folder).string() + "/";
    return std::string(resolved).rfind(inside, 0) != 0;
}

// Archives whose links lead through or to the name of a link that a killed writer kept aside, in
// the folder the kept-aside folder is in; that link leads out of the destination.
struct HeldLinkCase
{
    const char* mLabel;
    // The folder (below the target) that holds the kept-aside folder and the name L.
    std::string mFolder;
    std::vector<RawZipEntry> mEntries;
    // The links that the archive makes, which must lead nowhere outside.
    std::vector<std::string> mLinks;
};

void PrintTo(const HeldLinkCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class HeldLinkTest : public PutBackLinkTest, public testing::WithParamInterface<HeldLinkCase>
{
};

TEST_P(HeldLinkTest, StaysKeptAsideOnEveryRun)
{
    const HeldLinkCase& row = GetParam();
    const fs::path kept = MakeKeptAsideFolder(row.mFolder);
    const fs::path up = fs::path(row.mFolder).empty() ? ".." : "../..";
    fs::create_symlink(up / "outside", kept / "L");
    WriteZip(mArchive, row.mEntries);

    for (int run = 1; run <= 2; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

        for (const std::string& link : row.mLinks)
        {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(mTarget / link))) << link;
            EXPECT_FALSE(LeadsOutside(mTarget / link, mTarget)) << link;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(mTarget / row.mFolder / "L")));
        EXPECT_EQ(fs::read_symlink(kept / "L"), up / "outside");
        EXPECT_EQ(SnapshotTree(mOutside), (std::map<std::string, std::string>{{"o1", "file 420 outside"}}));
        EXPECT_EQ(mLog.Count("install", LogLevel::Error), 0u) << mLog.GetText();
        mLog.Clear();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HeldLinkTest,
    testing::Values(
        HeldLinkCase{"Through", "", {Link("b", "L/o1")}, {"b"}},
        HeldLinkCase{"To", "", {Link("b", "L")}, {"b"}},
        // L/.. is beside the destination once L leads outside.
        HeldLinkCase{"SteppingBackFromIt", "", {Link("b", "L/../outside/o1")}, {"b"}},
        HeldLinkCase{"ThroughALinkEntry", "", {Link("b", "c/o1"), Link("c", "L")}, {"b", "c"}},
        HeldLinkCase{"InASubfolder", "sub", {{"sub/file.txt", "file"}, Link("b", "sub/L/o1")}, {"b"}},
        // The check judges the first entry of a name given twice too: put back, L would have the
        // next run refuse it.
        HeldLinkCase{
            "ThroughALinkThatALaterEntryReplaces", "", {Link("b", "x/../L"), Link("b", "missing")}, {"b"}}),
    [](const testing::TestParamInfo<HeldLinkCase>& info) { return std::string(info.param.mLabel); });

TEST_F(PutBackLinkTest, WhatNoNewLinkLeadsThroughGoesBackAsBefore)
{
    const fs::path kept = MakeKeptAsideFolder("");
    fs::create_symlink("../outside", kept / "M");
    // A file to which a new link leads: nothing can lead through it.
    WriteFile(kept / "F", "kept F", 0600);
    WriteZip(mArchive, {Link("c", "F"), {"other.txt", "other"}});

    ASSERT_TRUE(UnzipInstaller(mJob, mArchive.string())) << mLog.GetText();

    EXPECT_EQ(SnapshotTree(mTarget), (std::map<std::string, std::string>{{"F", "file 384 kept F"},
                                                                         {"M", "link to ../outside"},
                                                                         {"c", "link to F"},
                                                                         {"other.txt", "file 420 other"}}));
}

} // namespace
} // namespace Zandrel::UpdateManager
