#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Zandrel::Test
{

// A window's pixels as the X server holds them, 0xRRGGBB per pixel, row by row.
struct WindowPicture
{
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

// A private X server (Xvfb) for one test: started with -displayfd on a display number it picks
// itself, kept from resetting between clients, stopped by its process id in the destructor (and
// killed with the test process). The test talks to it through its own Xlib connection: windows
// found by title, their map state and properties, pictures, and pointer clicks through XTest.
// Used from the thread that made it.
class XvfbDisplay final
{
public:
    XvfbDisplay();
    ~XvfbDisplay();

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool IsRunning() const { return mConnection != nullptr; }
    const std::string& GetStartError() const { return mStartError; }
    // ":N", the value for DISPLAY.
    const std::string& GetName() const { return mName; }

    // Every window whose WM_NAME is title, mapped or not.
    std::vector<unsigned long> FindWindows(const std::string& title);
    // The window of that title that is viewable and stays so for a moment, waiting up to timeout.
    std::optional<unsigned long> WaitForViewableWindow(const std::string& title,
                                                       std::chrono::milliseconds timeout);
    bool IsWindowViewable(unsigned long window);
    // Whether any window of that title is viewable now.
    bool IsAnyViewable(const std::string& title);
    // The atom names of the window's _NET_WM_STATE.
    std::vector<std::string> GetWindowStates(unsigned long window);

    // Waits until check() holds, polling every 20 ms, up to timeout; returns the last answer.
    template <typename Check>
    static bool WaitFor(Check check, std::chrono::milliseconds timeout);

    WindowPicture Capture(unsigned long window);
    // Writes the picture as a PNG (through ImageMagick); false when that fails.
    static bool SavePicture(const WindowPicture& picture, const std::string& path);

    // Moves the pointer to (x, y) inside the window and clicks the left button.
    bool Click(unsigned long window, int x, int y);

    // Top-level windows mapped since the server started (every client), oldest first.
    std::vector<unsigned long> GetMappedWindows();

private:
    std::vector<unsigned long> mMapped;
    pid_t mServer = -1;
    std::string mName;
    std::string mStartError;
    void* mConnection = nullptr; // Display*
};

template <typename Check>
bool XvfbDisplay::WaitFor(Check check, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        if (check())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace Zandrel::Test
