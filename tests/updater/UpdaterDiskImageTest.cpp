// The whole road with a disk image: the updater downloads a squashfs image holding the package,
// the install job mounts it through the hdiutil stand-in, installs the package through the helper
// and unmounts it.
#include "support/ChildProcess.h"
#include "updater/UpdaterEndToEndFixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace Zandrel::Updater::Test
{
using namespace Zandrel::Test;

namespace
{

// Mount points below the sandbox's install root that are still mounted.
std::vector<std::string> MountsBelow(const std::string& folder)
{
    std::vector<std::string> mounts;
    std::ifstream table("/proc/self/mounts");
    std::string device;
    std::string point;
    std::string rest;
    while (table >> device >> point && std::getline(table, rest))
        if (point.rfind(folder, 0) == 0)
            mounts.push_back(point);
    return mounts;
}

TEST_F(UpdaterEndToEndTest, InstallsThePackageInsideADiskImage)
{
    // The machine's folder of mounted volumes, as every Mac has one.
    boost::filesystem::create_directories(mSandbox->Root("Volumes"));
    mScratch.MakeFolder("image");
    boost::filesystem::rename(mPackage, mScratch.Join("image/Stub.pkg"));
    const std::string imageName = UniqueName("Stub") + ".dmg";
    const std::string image = mScratch.Join("www/downloads/" + imageName);
    ASSERT_EQ(RunAndCapture({"/usr/bin/mksquashfs", mScratch.Join("image"), image, "-quiet", "-noappend",
                             "-no-progress"})
                  .exitStatus,
              0);
    mPackageName = imageName;
    mPackage = image;
    mPackageBytes = ReadWholeFile(image);
    ASSERT_NO_FATAL_FAILURE(ServeFromNginx());

    auto updater = StartUpdate(mNginx->GetHttpUrl(""));
    ExpectRelaunched(*updater, "2.0.0", true);
    EXPECT_EQ(ReadWholeFile(mSandbox->Root("Applications/Stub.app/Contents/Info.plist")),
              BundleInfoPlist("2.0.0"));
    EXPECT_FALSE(boost::filesystem::exists(DownloadedInstaller()));
    EXPECT_TRUE(MountsBelow(mSandbox->Root("")).empty());
}

} // namespace
} // namespace Zandrel::Updater::Test
