/*
 * Starts a private Xvfb child, learns its display number through a pipe, and keeps one Xlib
 * connection to it for the object's lifetime. Queries walk the window tree from the root, read
 * properties and attributes, capture pixels, fake pointer clicks through XTest, and collect
 * MapNotify events selected on the root. A failed start leaves mConnection null and a reason in
 * mStartError. Methods other than the accessors use the connection without checking it, so they
 * need IsRunning. The destructor closes the connection first, then sends SIGTERM to the server and
 * escalates to SIGKILL after 5 s.
 */
#include "support/XvfbDisplay.h"

#include "platform/Process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace Zandrel::Test
{

namespace
{
Display* AsDisplay(void* connection)
{
    // The header holds the connection as void*, which keeps Xlib types out of it; this cast
    // recovers the Display*.
    return static_cast<Display*>(connection);
}

// Atoms that a window manager would create; JUCE sets a window's states only through atoms that
// exist already, so they are made before any window appears.
const char* const kWindowManagerAtoms[] = {
    "_NET_WM_STATE",       "_NET_WM_STATE_ABOVE",        "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_NAME",
    "UTF8_STRING"};

// The exit status of the process (-1 when it was killed or could not be waited for), killing
// it when it has not ended within timeout.
int WaitForStatus(pid_t process, std::chrono::milliseconds timeout)
{
    // Stays -1 when waitpid reports ECHILD (the process was already reaped or is not a child), so
    // that case returns -1.
    int status = -1;
    const bool ended = XvfbDisplay::WaitFor(
        [&]
        {
            const pid_t done = waitpid(process, &status, WNOHANG);
            return done == process || (done < 0 && errno == ECHILD);
        },
        timeout);
    if (!ended)
    {
        // The blocking waitpid after SIGKILL reaps the process so it does not stay a zombie.
        kill(process, SIGKILL);
        waitpid(process, &status, 0);
        return -1;
    }
    // A process ended by a signal, for example the destructor's SIGTERM, also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CollectWindows(Display* display, Window window, const std::string& title,
                    std::vector<unsigned long>& found)
{
    // JUCE stores WM_NAME as UTF8_STRING, which XFetchName does not return; the titles looked for
    // are ASCII, so the property's bytes are compared as they are.
    XTextProperty name;
    // Exactly nitems bytes are compared; no terminating zero is assumed.
    if (XGetWMName(display, window, &name) && name.value != nullptr)
    {
        if (title == std::string(reinterpret_cast<const char*>(name.value), name.nitems))
            found.push_back(window);
        XFree(name.value);
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A window that vanished makes this fail; its branch is skipped and the error is swallowed by
    // IgnoreXError.
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return;
    // Depth-first, so matches come in tree order with parents before their children.
    for (unsigned int index = 0; index < count; ++index)
        CollectWindows(display, children[index], title, found);
    if (children != nullptr)
        XFree(children);
}

// Windows may vanish between a query and the next request; such errors are expected here.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

XvfbDisplay::XvfbDisplay()
{
    int pipeEnds[2];
    // O_CLOEXEC keeps the read end out of the child; the write end is paired with descriptor 3,
    // the number given to -displayfd.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
    {
        mStartError = "pipe failed";
        return;
    }
    Platform::ProcessOptions options;
    options.program = "/usr/bin/Xvfb";
    options.outputFile = "/dev/null";
    options.descriptors = {{pipeEnds[1], 3}};
    options.parentDeathSignal = SIGKILL;
    mServer = Platform::StartProcess(
        {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, options);
    // Closing the parent's copy of the write end lets read return 0 if Xvfb exits without writing,
    // which ends the loop below.
    close(pipeEnds[1]);
    if (mServer < 0)
    {
        close(pipeEnds[0]);
        mStartError = "fork failed";
        return;
    }

    // Xvfb writes its display number once it accepts clients.
    std::string number;
    // One 15 s deadline covers all reads; the time left is recomputed on each pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The number may arrive in pieces: "1" then "\n" gives "1\n", and then the name ":1".
    while (number.empty() || number.back() != '\n')
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{pipeEnds[0], POLLIN, 0};
        // A timeout or poll error ends the wait; the check after the loop turns that into a start
        // error.
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[16];
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        number.append(buffer, static_cast<size_t>(got));
    }
    close(pipeEnds[0]);
    if (number.empty() || number.back() != '\n')
    {
        mStartError = "Xvfb did not report a display number";
        return;
    }
    number.pop_back();
    mName = ":" + number;

    // The handler is process-wide and set before connecting, so errors from vanished windows do
    // not reach Xlib's default handler, which ends the process.
    XSetErrorHandler(IgnoreXError);
    Display* display = XOpenDisplay(mName.c_str());
    if (display == nullptr)
    {
        mStartError = "cannot connect to Xvfb on " + mName;
        return;
    }
    for (const char* atom : kWindowManagerAtoms)
        XInternAtom(display, atom, False);
    // Every top-level window is a child of the root (no window manager): its MapNotify comes here.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    // Sync so the atoms and the event selection are in place before any client maps windows;
    // mConnection is set last, so IsRunning is true only after every step succeeded.
    XSync(display, False);
    mConnection = display;
}

XvfbDisplay::~XvfbDisplay()
{
    if (mConnection != nullptr)
        XCloseDisplay(AsDisplay(mConnection));
    // Skipped when StartProcess failed, so no stray process id is signalled.
    if (mServer > 0)
    {
        kill(mServer, SIGTERM);
        WaitForStatus(mServer, std::chrono::seconds(5));
    }
}

std::vector<unsigned long> XvfbDisplay::FindWindows(const std::string& title)
{
    std::vector<unsigned long> found;
    Display* display = AsDisplay(mConnection);
    // Walks every descendant of the root, not only top-level windows.
    CollectWindows(display, DefaultRootWindow(display), title, found);
    return found;
}

bool XvfbDisplay::IsWindowViewable(unsigned long window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(AsDisplay(mConnection), window, &attributes))
        return false;
    // IsViewable also requires every ancestor to be mapped; a failed query on a vanished window
    // gives false above.
    return attributes.map_state == IsViewable;
}

bool XvfbDisplay::IsAnyViewable(const std::string& title)
{
    for (unsigned long window : FindWindows(title))
        if (IsWindowViewable(window))
            return true;
    return false;
}

std::optional<unsigned long> XvfbDisplay::WaitForViewableWindow(const std::string& title,
                                                                std::chrono::milliseconds timeout)
{
    // JUCE may replace a window's X window right after mapping it (to change its stacking
    // state), so a window counts only once it is still the viewable one a moment later.
    std::optional<unsigned long> candidate;
    std::optional<unsigned long> found;
    WaitFor(
        [&]
        {
            // When several windows match, the last viewable one in tree order is taken.
            std::optional<unsigned long> viewable;
            for (unsigned long window : FindWindows(title))
                if (IsWindowViewable(window))
                    viewable = window;
            // Window A seen on one pass becomes the candidate; A seen again on the next pass is
            // returned. If A was replaced by B, the candidate moves to B and one more pass is
            // needed.
            if (viewable && viewable == candidate)
            {
                found = viewable;
                return true;
            }
            candidate = viewable;
            // With WaitFor's 20 ms sleep, each pass takes about 170 ms, and a success needs at
            // least two passes.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            return false;
        },
        timeout);
    return found;
}

std::vector<std::string> XvfbDisplay::GetWindowStates(unsigned long window)
{
    Display* display = AsDisplay(mConnection);
    std::vector<std::string> names;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    // The length is counted in 32-bit units, so at most 64 state atoms are read; format-32 data
    // comes back as longs, which matches Atom.
    if (XGetWindowProperty(display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr)
        return names;
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long index = 0; index < count; ++index)
    {
        // An unknown atom gives null and is skipped.
        if (char* name = XGetAtomName(display, atoms[index]))
        {
            names.emplace_back(name);
            XFree(name);
        }
    }
    XFree(data);
    return names;
}

WindowPicture XvfbDisplay::Capture(unsigned long window)
{
    Display* display = AsDisplay(mConnection);
    WindowPicture picture;
    XWindowAttributes attributes;
    // A vanished window returns the empty 0×0 picture, which SavePicture refuses.
    if (!XGetWindowAttributes(display, window, &attributes))
        return picture;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned int>(attributes.width),
                              static_cast<unsigned int>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return picture;
    picture.width = attributes.width;
    picture.height = attributes.height;
    picture.pixels.resize(static_cast<size_t>(picture.width * picture.height));
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            picture.pixels[static_cast<size_t>(y * picture.width + x)] =
                static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
    XDestroyImage(image);
    return picture;
}

bool XvfbDisplay::SavePicture(const WindowPicture& picture, const std::string& path)
{
    if (picture.width <= 0 || picture.height <= 0)
        return false;
    // Writes a temporary binary P6 file; pixel 0x336699 becomes the bytes 0x33, 0x66, 0x99.
    const std::string raw = path + ".ppm";
    {
        std::ofstream file(raw, std::ios::binary);
        file << "P6\n" << picture.width << " " << picture.height << "\n255\n";
        for (std::uint32_t pixel : picture.pixels)
        {
            const char rgb[3] = {static_cast<char>((pixel >> 16) & 0xff),
                                 static_cast<char>((pixel >> 8) & 0xff), static_cast<char>(pixel & 0xff)};
            file.write(rgb, 3);
        }
        // The stream state is checked while the file is still open, before conversion starts.
        if (!file)
            return false;
    }
    Platform::ProcessOptions options;
    options.program = "/usr/bin/convert";
    const pid_t converter = Platform::StartProcess({"convert", raw, path}, options);
    // Success means convert exited with 0 within 20 s; the temporary file is removed either way.
    const bool converted = converter > 0 && WaitForStatus(converter, std::chrono::seconds(20)) == 0;
    unlink(raw.c_str());
    return converted;
}

std::vector<unsigned long> XvfbDisplay::GetMappedWindows()
{
    Display* display = AsDisplay(mConnection);
    // XSync makes the server deliver every event produced so far, so XPending sees them all.
    XSync(display, False);
    while (XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        // Other events are discarded. mMapped keeps growing across calls, so a window mapped twice
        // appears twice.
        if (event.type == MapNotify)
            mMapped.push_back(event.xmap.window);
    }
    return mMapped;
}

bool XvfbDisplay::Click(unsigned long window, int x, int y)
{
    Display* display = AsDisplay(mConnection);
    int absoluteX = 0;
    int absoluteY = 0;
    Window child = 0;
    // Converts to root coordinates, because the XTest motion with screen -1 takes an absolute
    // position on the current screen.
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &absoluteX, &absoluteY,
                               &child))
        return false;
    XTestFakeMotionEvent(display, -1, absoluteX, absoluteY, CurrentTime);
    XSync(display, False);
    // Each XSync sends the event immediately, and the pauses let the client see the move before
    // the press and the press before the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    return true;
}

} // namespace Zandrel::Test
