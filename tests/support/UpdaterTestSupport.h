#pragma once

#include "support/ScratchFolder.h"
#include "support/UpdaterProcess.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zandrel::Test
{

// The two usage lines exactly as the updater prints them.
extern const char* const UsageText;

// How long a run of the updater may take before a test gives up on it.
inline constexpr std::chrono::seconds RunTimeout{30};

// A rectangle of a picture: [left, right) by [top, bottom).
struct Region
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The smallest box around some pixels; right and bottom are inclusive.
struct Box
{
    int left = 0;
    int top = 0;
    int right = -1;
    int bottom = -1;

    bool IsEmpty() const { return right < left; }
    int Width() const { return right - left + 1; }
    int Height() const { return bottom - top + 1; }
    int CentreX() const { return (left + right) / 2; }
    int CentreY() const { return (top + bottom) / 2; }
};

// The box around every pixel of the region for which test holds.
template <typename Test>
Box FindPixels(const WindowPicture& picture, const Region& region, Test test)
{
    Box box{region.right, region.bottom, -1, -1};
    for (int y = std::max(0, region.top); y < std::min(picture.height, region.bottom); ++y)
        for (int x = std::max(0, region.left); x < std::min(picture.width, region.right); ++x)
            if (test(picture.At(x, y)))
            {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

// Text and the close button's cross are drawn in black (anti-aliased).
inline bool IsDark(std::uint32_t pixel)
{
    return ((pixel >> 16) & 0xff) < 0x60 && ((pixel >> 8) & 0xff) < 0x60 && (pixel & 0xff) < 0x60;
}

// What the stub product recorded of one start: its version, the signal state it inherited and
// its argument vector.
struct StubStart
{
    std::string version;
    std::string sigpipe; // "ignored" or "default": what the stub inherited
    std::string blocked; // the signals it inherited blocked, as "13,15"; empty when none
    std::vector<std::string> arguments;
};

// Every start that the stub product recorded in the file, oldest first.
std::vector<StubStart> ReadStubStarts(const std::string& recordFile);

// An Info.plist that gives the version.
std::string BundleInfoPlist(const std::string& version);

// Lays out <folder>/Applications/Stub.app with the stub product and an Info.plist of the
// version; returns the program's path.
std::string LayOutStubProduct(const std::string& folder, const std::string& version);

// A package for the stand-in helper (a plain tar of the folder's contents).
bool MakePackage(const std::string& stageFolder, const std::string& packagePath);

// One product's answer of the resources server.
std::string DescribeProduct(const std::string& sku, const std::string& version, const std::string& url,
                            std::int64_t size, const std::string& md5);

// The path below the server's root at which the updater asks for the product's description.
std::string DescriptionPath(const std::string& sku);

// Base of the updater tests: a scratch folder, a private X server when the test asks for one,
// and runs of the real updater program whose environment points DISPLAY at that server (or
// removes it) and names the stub product's record file.
class UpdaterTest : public testing::Test
{
protected:
    UpdaterTest();
    ~UpdaterTest() override;

    // Starts the private X server; a test that needs one calls it first (ASSERT_NO_FATAL_FAILURE).
    void StartDisplay();

    // Runs the updater with the arguments (after the program name); the environment additions
    // come on top of DISPLAY and the record file.
    std::unique_ptr<UpdaterProcess>
    StartUpdater(const std::vector<std::string>& arguments,
                 std::map<std::string, std::optional<std::string>> environment = {});

    // Saves a picture of the window as a PNG under the build's Testing/updater-screenshots
    // folder, named after the test and the label, and prints its path.
    void KeepPicture(const WindowPicture& picture, const std::string& label);

    // A name unique to this test and process, for files that land in shared folders.
    std::string UniqueName(const std::string& stem) const;

    std::string RecordFile() const { return mScratch.Join("stub-record"); }

    ScratchFolder mScratch{"zandrel-updater-test"};
    std::unique_ptr<XvfbDisplay> mDisplay;

private:
    int mRuns = 0;
};

} // namespace Zandrel::Test
