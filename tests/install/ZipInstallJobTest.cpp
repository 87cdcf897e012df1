/*
 * Runs the install job on a zip installer whose bytes each case rewrites, then checks the job's
 * final status, where the file lands, the error text and the install log. The test zips a one-file
 * stage folder into downloads and lets the case's mBytes produce the archive actually installed.
 * It records that archive's MD5 and hands the job to RunInstallJob. A case either extracts
 * Product/run, into the target folder or beside the archive, or ends in Error with nothing
 * extracted and exactly one logged failure.
 */
#include "updatemanager/src/install/InstallJobs.h"

#include "install/ZipTestSupport.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/network/FileChecks.h"

#include <gtest/gtest.h>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

// A zip installer job: the archive in a download folder, extracted by the install job.
struct ZipJobCase
{
    const char* mLabel;
    // The archive's bytes from a zip -r archive of one file.
    std::function<std::string(const std::string& archive)> mBytes;
    // Whether the job gets a target folder; without one the archive is expected to unpack into its
    // own downloads folder.
    bool mTarget;
    // Status expected after RunInstallJob; InstallComplete selects the checks for an extracted
    // file, anything else those for a failed unzip.
    ProductStatus mState;
};

// Lets gtest print a case by its label instead of the raw bytes of a struct that holds a
// std::function.
void PrintTo(const ZipJobCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ZipInstallJobTest : public testing::TestWithParam<ZipJobCase>
{
protected:
    ZipInstallJobTest() : mLog(mLogFolder.GetPath(), {"install debug"}) {}

    // Declared before mLog so it is constructed first, because the constructor passes this
    // folder's path to mLog.
    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
};

TEST_P(ZipInstallJobTest, ExtractsOrEndsInError)
{
    const ZipJobCase& row = GetParam();
    const fs::path root = mTemp.GetPath().string();
    const fs::path downloads = root / "downloads";
    const fs::path target = root / "target";
    WriteFile(root / "stage/Product/run", "run");
    const fs::path archive = downloads / "Product.zip";
    fs::create_directories(downloads);
    ASSERT_TRUE(ZipFolder(root / "stage", archive));
    // Replaces the zip tool's archive with the case's version of its bytes; the identity cases
    // keep it unchanged.
    WriteFile(archive, row.mBytes(ReadText(archive)));
    Installer job;
    job.mFilePath = archive.string();
    // Taken after the rewrite, so the recorded checksum matches the bytes actually installed, even
    // in the damaged cases.
    job.mChecksum = ComputeFileMd5(archive.string());
    if (row.mTarget)
        job.SetTargetFolder(target.string());
    job.SetStatus(ProductStatus::InstallInProgress);

    RunInstallJob(job);

    EXPECT_EQ(job.GetStatus(), row.mState);
    EXPECT_FALSE(job.IsBusy());
    const fs::path extracted = (row.mTarget ? target : downloads) / "Product/run";
    if (row.mState == ProductStatus::InstallComplete)
    {
        EXPECT_EQ(ReadText(extracted), "run");
        EXPECT_EQ(job.GetErrorText(), "");
        EXPECT_EQ(mLog.Find("Unzip failed").size(), 0u);
    }
    else
    {
        EXPECT_FALSE(fs::exists(extracted));
        EXPECT_EQ(job.GetErrorText(), "Unzip failed " + archive.string() + "\n");
        EXPECT_EQ(mLog.Count("install", LogLevel::Error, "Unzip failed of installer " + archive.string()),
                  1u);
        // Resolved against root/target, the Hostile case's ../outside/evil entry would land in
        // root/outside, so that folder must stay empty.
        EXPECT_EQ(ListTree(root / "outside"), std::vector<std::string>{});
    }
}

// Truncated drops the last 30 bytes, which cut off the zip tool's end record.
// BytesAfterTheEndRecord appends 100 newlines, and extraction must still succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipInstallJobTest,
    testing::Values(ZipJobCase{"IntoTheTarget", [](const std::string& bytes) { return bytes; }, true,
                               ProductStatus::InstallComplete},
                    ZipJobCase{"BesideTheArchive", [](const std::string& bytes) { return bytes; }, false,
                               ProductStatus::InstallComplete},
                    ZipJobCase{"Truncated",
                               [](const std::string& bytes) { return bytes.substr(0, bytes.size() - 30); },
                               true, ProductStatus::Error},
                    ZipJobCase{"NotAZip", [](const std::string&) { return std::string("plain text"); }, true,
                               ProductStatus::Error},
                    ZipJobCase{"Hostile",
                               [](const std::string&)
                               {
                                   // The scratch folder only hosts the crafted file; it is removed
                                   // when the lambda returns, after its bytes have been read.
                                   Zandrel::Test::ScratchFolder scratch;
                                   const fs::path hostile = fs::path(scratch.Join("h.zip"));
                                   // Both entries carry their real CRCs, so the only fault is the
                                   // second name leaving the extraction folder; the valid first
                                   // entry must not be left behind either.
                                   WriteStoredZip(hostile, {{"Product/run", "run", std::nullopt},
                                                            {"../outside/evil", "evil", std::nullopt}});
                                   return ReadText(hostile);
                               },
                               true, ProductStatus::Error},
                    ZipJobCase{"BytesAfterTheEndRecord",
                               [](const std::string& bytes) { return bytes + std::string(100, '\n'); }, true,
                               ProductStatus::InstallComplete},
                    ZipJobCase{"InflatesBeyondItsDeclaredSize",
                               [](const std::string&)
                               {
                                   Zandrel::Test::ScratchFolder scratch;
                                   const fs::path bomb = fs::path(scratch.Join("b.zip"));
                                   // Empty content fixes the CRC the entry declares; the data set
                                   // below is what is actually written.
                                   RawZipEntry inflating("Product/zeros", "");
                                   inflating.mDeflate = true;
                                   inflating.mData = DeflatedZeroMiB(64);
                                   // Declared as 1000 bytes while the data inflates to 64 MiB, and
                                   // below 4 GiB so no zip64 field is written; the case expects
                                   // this to end in Error.
                                   inflating.mDeclaredSize = 1000;
                                   WriteZip(bomb, {{"Product/run", "run"}, inflating});
                                   return ReadText(bomb);
                               },
                               true, ProductStatus::Error}),
    [](const testing::TestParamInfo<ZipJobCase>& info) { return std::string(info.param.mLabel); });

} // namespace
} // namespace Zandrel::UpdateManager
