#pragma once

// The fixture of the end-to-end tests: the real updater program, the stand-in helper blessed from
// the build's bundle into a private sandbox, real packages installed into the sandbox's install
// root, and a stub product relaunched at the end.
#include "support/HelperSandbox.h"
#include "support/NginxServer.h"
#include "support/UpdaterTestSupport.h"
#include "updatemanager/src/network/FileChecks.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

namespace Zandrel::Updater::Test
{
using namespace Zandrel::Test;

inline constexpr const char* Sku = "ZSTUB";
inline constexpr std::uint32_t ButtonFace = 0x47464d;
inline constexpr std::uint32_t ButtonFaceLit = 0x7b7a7f;

inline bool IsButton(std::uint32_t pixel)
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
        // The last argument is not UTF-8: the product must get its bytes unchanged.
        for (const char* token : {"--", mProduct.c_str(), "two words", "", "bytes\xff\xfe"})
            arguments.emplace_back(token);
        return StartUpdater(arguments, std::move(environment));
    }

    // The stub's argument vector after a relaunch: its own path and its arguments, quoted.
    std::vector<std::string> RelaunchedArguments(bool completed) const
    {
        std::vector<std::string> expected = {"\"" + mProduct + "\"", "\"two words\"", "\"\"",
                                             "\"bytes\xff\xfe\""};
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
        // The updater ignores SIGPIPE; the product must not inherit that.
        EXPECT_EQ(starts[0].sigpipe, "default");
        // The network library blocks SIGPIPE in the updater's main thread; execv keeps the mask.
        EXPECT_EQ(starts[0].blocked, "");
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

    // A program for the open stand-in (the user opening the installer): it appends the path it
    // was given to the open record, then waits, up to 30 s, until the release file exists. With
    // failFirst, its first start (the fallback of the silent install) fails at once instead.
    std::string WriteOpenHandler(bool failFirst = false)
    {
        std::string script = "#!/bin/sh\n";
        if (failFirst)
            script += "[ -e '" + OpenRecord() + "' ] || { echo \"$1\" >> '" + OpenRecord() + "'; exit 1; }\n";
        script += "echo \"$1\" >> '" + OpenRecord() + "'\ni=0\nwhile [ ! -e '" + ReleaseFile() +
                  "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n";
        const auto handler = mScratch.WriteFile("open-handler", script);
        boost::filesystem::permissions(handler, boost::filesystem::perms(0755));
        return handler.string();
    }
    std::string OpenRecord() const { return mScratch.Join("opened"); }
    std::string ReleaseFile() const { return mScratch.Join("release"); }
    void ReleaseOpenHandler() const { mScratch.WriteFile("release", ""); }

    std::unique_ptr<HelperSandbox> mSandbox;
    std::unique_ptr<NginxServer> mNginx;
    std::string mProduct;
    std::string mPackageName;
    std::string mPackage;
    std::string mPackageBytes;
};

} // namespace Zandrel::Updater::Test
