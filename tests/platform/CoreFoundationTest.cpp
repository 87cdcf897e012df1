#include "platform/CoreFoundation.h"
#include "support/ChildProcess.h"
#include "support/HelperSandbox.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace Zandrel::Test
{
namespace
{
std::string PathOf(CFURLRef url)
{
    if (!url)
        return "none";
    const CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    char buffer[1024] = "";
    CFStringGetCString(path, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(path);
    CFRelease(url);
    return buffer;
}

std::string HelperPlistPath()
{
    return PathOf(CFBundleCopyResourceURL(CFBundleGetMainBundle(), CFSTR("InstallHelper-Info.plist"), nullptr,
                                          nullptr));
}

class CoreFoundationTest : public testing::Test
{
protected:
    HelperSandbox mSandbox;
};

TEST_F(CoreFoundationTest, FindsResourcesOfTheMainBundle)
{
    const std::string bundle = mSandbox.UseBundle("Updater", std::nullopt, InfoPlistWithVersion("1.0.0"));

    EXPECT_EQ(PathOf(CFBundleCopyBundleURL(CFBundleGetMainBundle())), bundle);
    EXPECT_EQ(HelperPlistPath(), bundle + "/Contents/Resources/InstallHelper-Info.plist");
    EXPECT_EQ(
        PathOf(CFBundleCopyResourceURL(CFBundleGetMainBundle(), CFSTR("Missing.plist"), nullptr, nullptr)),
        "none");
}

TEST_F(CoreFoundationTest, TakesTheAppAroundTheRunningExecutableAsMainBundle)
{
    const std::string bundle = mSandbox.UseBundle("Probe", std::nullopt, InfoPlistWithVersion("1.0.0"));
    unsetenv("ZANDREL_MAIN_BUNDLE");
    const std::string inside = bundle + "/Contents/MacOS/probe";
    fs::copy_file(ZANDREL_BUNDLE_PROBE, inside);
    const std::string outside = mSandbox.Sub("probe");
    fs::copy_file(ZANDREL_BUNDLE_PROBE, outside);

    EXPECT_EQ(RunAndCapture({inside}).output,
              bundle + "\n" + bundle + "/Contents/Resources/InstallHelper-Info.plist\n");
    EXPECT_EQ(RunAndCapture({outside}).output, mSandbox.Sub("") + "\nnone\n");
}

TEST_F(CoreFoundationTest, RefusesAPathThatDoesNotFitTheBuffer)
{
    const CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, "abc", kCFStringEncodingUTF8);
    char small[3];
    char exact[4];
    EXPECT_FALSE(CFStringGetCString(text, small, sizeof small, kCFStringEncodingUTF8));
    EXPECT_TRUE(CFStringGetCString(text, exact, sizeof exact, kCFStringEncodingUTF8));
    EXPECT_STREQ(exact, "abc");
    CFRelease(text);
}

} // namespace
} // namespace Zandrel::Test
