#pragma once

#include "updatemanager/UpdateManagerTestSupport.h"
#include "updatemanager/src/install/InstallThread.h"

#include "support/HelperSandbox.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "support/NginxServer.h"
#include "support/RequireRoot.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager::Test
{

// The shared install tools, read unqualified by these fixtures and their tests.
namespace fs = std::filesystem;
using Zandrel::Test::IsMounted;
using Zandrel::Test::MakeDiskImage;
using Zandrel::Test::MakeTarPackage;
using Zandrel::Test::ReadText;
using Zandrel::Test::ScopedEnvironment;
using Zandrel::Test::StandInFolder;
using Zandrel::Test::WriteFile;

inline const ProductKey kRoadKey("SKU-A", "soft");

// A product whose installer (a package, or a disk image holding one) is served by nginx, a
// private sandbox for the stand-in helper and its blessing, the stand-in tools, and an "open"
// handler that notes what it was given (the user, opening an installer).
class InstallRoadTest : public testing::Test
{
protected:
    InstallRoadTest()
        : mLog(mTemp.GetPath(), {"update_manager debug", "install debug"}),
          mStandIns("ZANDREL_TOOL_STANDINS", std::string(StandInFolder)),
          mOpenHandler("ZANDREL_OPEN_HANDLER", mTemp.Join("open-handler.sh"))
    {
    }

    void SetUp() override
    {
        mSandbox.UseBundle("Updater", std::string(Zandrel::Test::CurrentHelper),
                           Zandrel::Test::InfoPlistWithVersion(Zandrel::Test::CurrentHelperVersion));
        WriteFile(mTemp.Join("open-handler.sh"),
                  "#!/bin/sh\nsleep \"${ZANDREL_TEST_OPEN_DELAY:-0}\"\necho \"$1\" >> '" +
                      mTemp.Join("opened.txt") + "'\n",
                  0755);
        Zandrel::Test::NginxServer::Options options;
        options.documentRoot = mTemp.MakeFolder("www");
        mNginx = std::make_unique<Zandrel::Test::NginxServer>(options);
        ASSERT_TRUE(mNginx->IsRunning()) << mNginx->GetStartError();
        mManager = std::make_unique<TestUpdateManager>(mNginx->GetHttpUrl(""), mTemp.Join("downloads"),
                                                       mTemp.Join("shared"));
    }

    // A package that installs "Applications/Product/version.txt", served as name (a ".pkg", or a
    // ".dmg" disk image holding it), and the description of version 2.1.0 naming it.
    void PublishInstaller(const std::string& name, bool diskImage)
    {
        const fs::path stage = mTemp.Join("stage");
        WriteFile(stage / "Applications/Product/version.txt", "2.1.0\n");
        const fs::path package = mTemp.Join(diskImage ? "image/Product.pkg" : "www/files/" + name);
        fs::create_directories(package.parent_path());
        ASSERT_TRUE(MakeTarPackage(stage, package));
        if (diskImage)
        {
            fs::create_directories(mTemp.Join("www/files"));
            ASSERT_TRUE(MakeDiskImage(mTemp.Join("image"), mTemp.Join("www/files/" + name)));
        }
        const std::string content = ReadText(mTemp.Join("www/files/" + name));
        mTemp.WriteFile("www/api/resources/soft/SKU-A/mac/latest",
                        MakeAnswer({{"SKU-A", mNginx->GetHttpUrl("/files/" + name), "2.1.0",
                                     static_cast<std::int64_t>(content.size()), Md5Of(content), ""}}));
    }

    // Registration, the download and the install request: statuses 2, 4, 8 and 9.
    void DownloadAndLaunchInstall(bool silent)
    {
        mManager->AddProduct(kRoadKey, "1.0.0", "");
        ASSERT_EQ(Status(), ProductStatus::UpdateNeeded);
        ASSERT_TRUE(mManager->LaunchDownload(kRoadKey, LaunchDownloadFlags::Restart, "", ""));
        ASSERT_EQ(Status(), ProductStatus::DownloadInProgress);
        ASSERT_TRUE(StepUntil(*mManager, kRoadKey, ProductStatus::InstallerAvailable));
        ASSERT_TRUE(mManager->LaunchInstall(kRoadKey, silent, "", "", ""));
        ASSERT_EQ(Status(), ProductStatus::InstallerStart);
    }

    // The step that hands the job over, then the wait for the install thread's last status.
    void QueueAndWaitFor(ProductStatus last)
    {
        mManager->Update();
        // A quick job may already be over when the step returns.
        const ProductStatus queued = Status();
        ASSERT_TRUE(queued == ProductStatus::InstallInProgress || queued == last)
            << testing::PrintToString(queued);
        // The job sets its last status before the install thread hands it back; once it is back,
        // ProcessCompletedInstalls takes it.
        ASSERT_TRUE(WaitUntil([&] { return Status() == last && InstallThread::GetInstance()->HasFinished(); },
                              std::chrono::seconds(60)))
            << "status " << testing::PrintToString(Status());
    }

    ProductStatus Status() { return StatusOf(*mManager, kRoadKey); }
    std::string Opened() const { return ReadText(mTemp.Join("opened.txt")); }

    Zandrel::Test::HelperSandbox mSandbox;
    Zandrel::Test::ScratchFolder mTemp{"zandrel-um"};
    Zandrel::Test::LogLineRecorder mLog;
    ScopedEnvironment mStandIns;
    ScopedEnvironment mOpenHandler;
    std::unique_ptr<Zandrel::Test::NginxServer> mNginx;
    std::unique_ptr<TestUpdateManager> mManager;
};

} // namespace Zandrel::UpdateManager::Test
