// The whole road with the real updater program: nginx or the fault server as the resources
// server, the stand-in helper blessed from the build's bundle into a private sandbox, real
// packages installed into the sandbox's install root, and a stub product relaunched at the end.
#include "support/FaultServer.h"
#include "support/HelperSandbox.h"
#include "support/NginxServer.h"
#include "support/TestCa.h"
#include "updatemanager/src/network/FileChecks.h"
#include "updater/UpdaterTestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

namespace Zandrel::Test
{
namespace
{

constexpr const char* Sku = "ZSTUB";
constexpr std::uint32_t ButtonFace = 0x47464d;
constexpr std::uint32_t ButtonFaceLit = 0x7b7a7f;

bool IsButton(std::uint32_t pixel)
{
    return pixel == ButtonFace || pixel == ButtonFaceLit;
}

// The sandbox with version 1.0.0 of the stub product installed and a package of 2.0.0 ready to
// serve; each test picks its server and what it serves.
class UpdaterEndToEndTest : public UpdaterTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "blessing the install helper needs root; not root";
        ASSERT_NO_FATAL_FAILURE(StartDisplay());
        mSandbox = std::make_unique<HelperSandbox>();
        mProduct = LayOutStubProduct(mSandbox->Root(""), "1.0.0");
        LayOutStubProduct(mScratch.Join("stage"), "2.0.0");
        // Enough bytes that a transfer can be cut several times, each past the resume overlap.
        mScratch.WriteFile("stage/Applications/Stub.app/Contents/Resources/payload.bin",
                           std::string(300000, 'p'));
        mPackageName = UniqueName("Stub") + ".pkg";
        mPackage = mScratch.Join("www/downloads/" + mPackageName);
        mScratch.MakeFolder("www/downloads");
        ASSERT_TRUE(MakePackage(mScratch.Join("stage"), mPackage));
        mPackageBytes = ReadWholeFile(mPackage);
    }

    void TearDown() override
    {
        boost::system::error_code error;
        boost::filesystem::remove(DownloadedInstaller(), error);
        boost::filesystem::remove(DownloadedInstaller() + ".confirm", error);
    }

    std::string DownloadedInstaller() const { return "/tmp/Zandrel/" + mPackageName; }

    void ServeFromNginx(const std::string& serverConfig = "")
    {
        NginxServer::Options options;
        options.documentRoot = mScratch.Join("www");
        options.serverConfig = serverConfig;
        mNginx = std::make_unique<NginxServer>(options);
        ASSERT_TRUE(mNginx->IsRunning()) << mNginx->GetStartError();
        PublishDescription(mNginx->GetHttpUrl("/downloads/" + mPackageName),
                           UpdateManager::ComputeFileMd5(mPackage));
    }

    void PublishDescription(const std::string& url, const std::string& md5)
    {
        mScratch.WriteFile(
            "www" + DescriptionPath(Sku),
            DescribeProduct(Sku, "2.0.0", url, static_cast<std::int64_t>(mPackageBytes.size()), md5));
    }

    std::unique_ptr<UpdaterProcess>
    StartUpdate(const std::string& server, std::map<std::string, std::optional<std::string>> environment = {},
                std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments = {"--product-sku", Sku, "--server", server};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        for (const char* token : {"--", mProduct.c_str(), "two words", ""})
            arguments.emplace_back(token);
        return StartUpdater(arguments, std::move(environment));
    }

    // The stub's argument vector after a relaunch: its own path and its arguments, quoted.
    std::vector<std::string> RelaunchedArguments(bool completed) const
    {
        std::vector<std::string> expected = {"\"" + mProduct + "\"", "\"two words\"", "\"\""};
        if (!completed)
            expected.push_back("--disable-auto-update");
        return expected;
    }

    void ExpectRelaunched(UpdaterProcess& updater, const std::string& version, bool completed)
    {
        ASSERT_EQ(updater.WaitForExit(RunTimeout), 42) << updater.ReadStandardError();
        const auto starts = ReadStubStarts(RecordFile());
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].version, version);
        EXPECT_EQ(starts[0].arguments, RelaunchedArguments(completed));
    }

    // Waits until the window shows both buttons; the picture is kept either way.
    WindowPicture WaitForButtons(unsigned long window, const std::string& label)
    {
        WindowPicture picture;
        const bool shown = XvfbDisplay::WaitFor(
            [&]
            {
                picture = mDisplay->Capture(window);
                const Box left = FindPixels(picture, {0, 0, picture.width / 2, picture.height}, IsButton);
                const Box right =
                    FindPixels(picture, {picture.width / 2, 0, picture.width, picture.height}, IsButton);
                return !left.IsEmpty() && !right.IsEmpty();
            },
            RunTimeout);
        KeepPicture(picture, label);
        EXPECT_TRUE(shown) << "no buttons shown";
        return picture;
    }

    std::unique_ptr<HelperSandbox> mSandbox;
    std::unique_ptr<NginxServer> mNginx;
    std::string mProduct;
    std::string mPackageName;
    std::string mPackage;
    std::string mPackageBytes;
};

TEST_F(UpdaterEndToEndTest, InstallsThePackageAndRelaunchesTheNewVersion)
{
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    ExpectRelaunched(*updater, "2.0.0", true);
    EXPECT_EQ(ReadWholeFile(mSandbox->Root("Applications/Stub.app/Contents/Info.plist")),
              BundleInfoPlist("2.0.0"));
    EXPECT_FALSE(boost::filesystem::exists(DownloadedInstaller()));
    EXPECT_FALSE(boost::filesystem::exists(DownloadedInstaller() + ".confirm"));
    EXPECT_NE(mSandbox->JobPid(), 0) << "the helper was not blessed";
}

TEST_F(UpdaterEndToEndTest, BadChecksumFailsTheUpdateAndRelaunchesTheOldVersion)
{
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    PublishDescription(mNginx->GetHttpUrl("/downloads/" + mPackageName), std::string(32, 'a'));
    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    ExpectRelaunched(*updater, "1.0.0", false);
}

struct RelaunchFailureCase
{
    const char* name;
    const char* program; // "NOT_EXECUTABLE" for a file without execute permission
};

class UpdaterRelaunchFailureTest : public UpdaterEndToEndTest,
                                   public testing::WithParamInterface<RelaunchFailureCase>
{
};

TEST_P(UpdaterRelaunchFailureTest, EndsWithStatusOneAndSaysWhy)
{
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    PublishDescription(mNginx->GetHttpUrl("/downloads/missing.pkg"), "");
    std::string program = GetParam().program;
    if (program == "NOT_EXECUTABLE")
        program = mScratch.WriteFile("plain-file", "not a program").string();
    auto updater =
        StartUpdater({"--product-sku", Sku, "--server", mNginx->GetHttpUrl(""), "--", program, "x"});
    EXPECT_EQ(updater->WaitForExit(RunTimeout), 1);
    const std::string errors = updater->ReadStandardError();
    EXPECT_EQ(errors.rfind("updater: cannot relaunch \"" + program + "\": ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterRelaunchFailureTest,
                         testing::Values(RelaunchFailureCase{"MissingProgram",
                                                             "/nonexistent/zandrel/product"},
                                         RelaunchFailureCase{"NotExecutable", "NOT_EXECUTABLE"},
                                         RelaunchFailureCase{"EmptyPath", ""}),
                         [](const testing::TestParamInfo<RelaunchFailureCase>& info)
                         { return std::string(info.param.name); });

// A package that the helper refuses (a link member): the install fails after it started.
class UpdaterInstallFailureTest : public UpdaterEndToEndTest
{
protected:
    void SetUp() override
    {
        UpdaterEndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        boost::filesystem::create_symlink("/etc/passwd", mScratch.Join("stage/Applications/Stub.app/link"));
        ASSERT_TRUE(MakePackage(mScratch.Join("stage"), mPackage));
        ASSERT_NO_FATAL_FAILURE(ServeFromNginx());
    }
};

TEST_F(UpdaterInstallFailureTest, ShowsInstallFailedAndQuitEndsWithoutRelaunch)
{
    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    const auto window = mDisplay->WaitForViewableWindow("Auto Update", RunTimeout);
    ASSERT_TRUE(window) << updater->ReadStandardError();
    const WindowPicture picture = WaitForButtons(*window, "install-failed");
    // No bar any more: neither its fill nor its stripes.
    EXPECT_TRUE(FindPixels(picture, {0, 0, picture.width, picture.height},
                           [](std::uint32_t pixel) { return pixel == 0x00bcfa; })
                    .IsEmpty());
    EXPECT_EQ(ReadWholeFile(mSandbox->Root("Applications/Stub.app/Contents/Info.plist")),
              BundleInfoPlist("1.0.0"));

    const Box quit = FindPixels(picture, {picture.width / 2, 0, picture.width, picture.height}, IsButton);
    ASSERT_TRUE(mDisplay->Click(*window, quit.CentreX(), quit.CentreY()));
    EXPECT_EQ(updater->WaitForExit(RunTimeout), 0) << updater->ReadStandardError();
    EXPECT_TRUE(ReadStubStarts(RecordFile()).empty());
}

} // namespace
} // namespace Zandrel::Test
