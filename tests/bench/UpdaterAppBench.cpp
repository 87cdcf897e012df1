// Measures the updater program under a private X server (run by scripts/bench_app.sh; prints
// figures and ratios, asserts nothing):
//   map      time from the resources server's answer to the window being mapped
//   cpu      CPU used while a download waits on a stalled server, and while "Install failed."
//            waits for the user, against the floor window (a JUCE window with a 50 ms timer)
//   memory   peak resident memory of a 1 MiB and of a 1 GiB update
// Usage: updater_app_bench FLOOR_WINDOW_PROGRAM [map|cpu|memory]...
#include "support/ChildProcess.h"
#include "support/FaultServer.h"
#include "support/HelperSandbox.h"
#include "support/NginxServer.h"
#include "support/ScratchFolder.h"
#include "support/UpdaterProcess.h"
#include "support/UpdaterTestSupport.h"
#include "support/XvfbDisplay.h"
#include "updatemanager/src/network/FileChecks.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace Zandrel::Test
{
namespace
{

using Clock = std::chrono::steady_clock;
// The product SKU passed as --product-sku; every description below is written and routed under
// this same SKU, so the updater finds the description each server publishes.
constexpr const char* Sku = "ZBENCH";

// User plus system CPU seconds the process has used so far.
double CpuSeconds(pid_t process)
{
    // A missing process gives an empty line, so rfind finds no ')' and the result is 0.0.
    std::ifstream file("/proc/" + std::to_string(process) + "/stat");
    std::string text;
    std::getline(file, text);
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')'
    // marks where the numbered fields resume.
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0.0;
    // Skipping ") " makes the first token field 3 (the state), which is why index starts at 3.
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int index = 3; fields >> field; ++index)
    {
        // Fields 14 and 15 are user and system time in clock ticks.
        if (index == 14)
            user = std::stoull(field);
        else if (index == 15)
        {
            // Nothing after field 15 is needed, so reading stops here.
            system = std::stoull(field);
            break;
        }
    }
    // Ticks become seconds through the tick rate: for example, 180 user plus 70 system ticks at
    // 100 ticks per second gives 2.5 s.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The share of one core the process uses over the period, after a settling second.
double CoreShare(pid_t process, std::chrono::seconds period)
{
    // Sampling starts only after a second so that start-up work is not counted.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = CpuSeconds(process);
    const auto start = Clock::now();
    std::this_thread::sleep_for(period);
    const double used = CpuSeconds(process) - before;
    // The share is taken over the measured wall time rather than the nominal period, because the
    // sleep may overrun. For example, 0.3 CPU seconds over 10.01 s gives about 0.03, which is 3%
    // of a core; a process with several busy threads can exceed 1.
    return used / std::chrono::duration<double>(Clock::now() - start).count();
}

// The peak resident set ("VmHWM") in KiB; 0 once the process is gone.
long PeakResidentKib(pid_t process)
{
    // The line reads like "VmHWM:   12345 kB". substr(6) keeps the leading spaces, which stol
    // skips, and stol stops at the space before the unit.
    std::ifstream file("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// The executable the process runs right now. It changes once the process replaces itself with
// another program; on failure the error-code form returns an empty path instead of throwing.
std::string ProgramOf(pid_t process)
{
    boost::system::error_code error;
    return boost::filesystem::read_symlink("/proc/" + std::to_string(process) + "/exe", error).string();
}

// Everything after "--" is the product path the updater is given.
std::vector<std::string> UpdaterArguments(const std::string& server, const std::string& product)
{
    return {"updater", "--product-sku", Sku, "--server", server, "--", product};
}

// The child's environment holds only DISPLAY, pointing it at the private X server.
std::map<std::string, std::optional<std::string>> DisplayOf(const XvfbDisplay& display)
{
    return {{"DISPLAY", display.GetName()}};
}

// A resources server whose installer transfer stalls after its first bytes; it notes when it
// answered the description request.
class StallingServer
{
public:
    StallingServer()
    {
        // A 4 MiB installer whose transfer is cut after 1000 bytes and then held, so the download
        // keeps waiting and never completes.
        const std::string installer(4 << 20, 'x');
        mServer.Route("/downloads/stall.pkg",
                      [installer](const FaultServer::Request& request)
                      {
                          FaultServer::Reply reply = FaultServer::ServeContent(installer, request);
                          reply.cutAfter = 1000;
                          reply.stallAfterCut = true;
                          return reply;
                      });
        // The description names the stalling route and the full installer size. Its checksum is
        // that of the empty file /dev/null.
        const std::string description = DescribeProduct(Sku, "2.0.0", mServer.GetUrl("/downloads/stall.pkg"),
                                                        static_cast<std::int64_t>(installer.size()),
                                                        UpdateManager::ComputeFileMd5("/dev/null"));
        mServer.Route(DescriptionPath(Sku),
                      [this, description](const FaultServer::Request& request)
                      {
                          FaultServer::Reply reply = FaultServer::ServeContent(description, request);
                          // mAnswered is written on the server's handler and read by GetAnswerTime
                          // on the bench thread, so both go through mMutex. The time is taken
                          // after the reply is built but before it goes out.
                          std::lock_guard<std::mutex> lock(mMutex);
                          mAnswered = Clock::now();
                          return reply;
                      });
    }
    // Held transfers are released in the body, which runs before the member server is destroyed.
    ~StallingServer() { mServer.ReleaseStalls(); }

    std::string GetUrl() const { return mServer.GetUrl(""); }
    Clock::time_point GetAnswerTime()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAnswered;
    }

private:
    FaultServer mServer;
    std::mutex mMutex;
    // This stays at the clock's epoch if the description was never requested, and a latency taken
    // against it would be meaningless.
    Clock::time_point mAnswered{};
};

// Waits until the process's window of that title is mapped; the time it was first seen mapped.
std::optional<Clock::time_point> WaitForMap(XvfbDisplay& display, const std::string& title)
{
    // The display is polled every millisecond for up to 30 s. A window counts only when it both
    // carries the title and is mapped, so the returned time is at most about one poll late.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline)
    {
        const auto mapped = display.GetMappedWindows();
        const auto named = display.FindWindows(title);
        for (unsigned long window : named)
            if (std::find(mapped.begin(), mapped.end(), window) != mapped.end())
                return Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

void MeasureMapLatency(ScratchFolder& scratch)
{
    std::vector<double> latencies;
    // Each run gets a fresh display, server and updater. They are destroyed in reverse order: the
    // updater first, then the server, then the display.
    for (int run = 0; run < 5; ++run)
    {
        XvfbDisplay display;
        StallingServer server;
        UpdaterProcess updater(UpdaterProgramPath(), UpdaterArguments(server.GetUrl(), "/bin/true"),
                               DisplayOf(display), scratch.MakeFolder("map-" + std::to_string(run)).string());
        const auto mapped = WaitForMap(display, "Auto Update");
        if (!mapped)
        {
            std::cout << "map: the window did not appear: " << updater.ReadStandardError() << std::endl;
            // One failed run ends the measurement, and no median is printed.
            return;
        }
        latencies.push_back(
            std::chrono::duration<double, std::milli>(*mapped - server.GetAnswerTime()).count());
    }
    std::sort(latencies.begin(), latencies.end());
    // With 5 sorted runs the median is element 2. For example, 410 ms gives a ratio of 410/500 =
    // 0.82.
    const double median = latencies[latencies.size() / 2];
    std::printf(
        "map: server answer to window mapped, median of %zu runs: %.0f ms (goal < 500 ms, ratio %.2f)\n",
        latencies.size(), median, median / 500.0);
}

double FloorShare(const std::string& floorProgram, ScratchFolder& scratch)
{
    XvfbDisplay display;
    UpdaterProcess floor(floorProgram, {"floor"}, DisplayOf(display), scratch.MakeFolder("floor").string());
    // If the floor window never appears, the floor is 0, and PrintShare then prints a ratio of 0.
    if (!WaitForMap(display, "Floor window"))
        return 0.0;
    return CoreShare(floor.GetId(), std::chrono::seconds(10));
}

void PrintShare(const char* situation, double share, double floor)
{
    std::printf("cpu: %s: %.2f%% of a core; floor window %.2f%%; ratio %.2f (goal within 1.1)\n", situation,
                share * 100.0, floor * 100.0, floor > 0.0 ? share / floor : 0.0);
}

void MeasureCpu(const std::string& floorProgram, ScratchFolder& scratch)
{
    const double floor = FloorShare(floorProgram, scratch);
    {
        XvfbDisplay display;
        StallingServer server;
        UpdaterProcess updater(UpdaterProgramPath(), UpdaterArguments(server.GetUrl(), "/bin/true"),
                               DisplayOf(display), scratch.MakeFolder("stalled").string());
        if (!WaitForMap(display, "Auto Update"))
            std::cout << "cpu: the window did not appear: " << updater.ReadStandardError() << std::endl;
        else
            PrintShare("download waiting on a stalled server",
                       CoreShare(updater.GetId(), std::chrono::seconds(10)), floor);
    }
    if (geteuid() != 0)
    {
        std::cout << "cpu: \"Install failed.\" needs root (the helper is blessed); skipped" << std::endl;
        return;
    }
    // A package with a link member, which the helper refuses; nothing can open it either.
    HelperSandbox sandbox;
    const std::string stage = scratch.MakeFolder("failing-stage").string();
    LayOutStubProduct(stage, "2.0.0");
    // The link points at /etc/passwd and is packed as a member of the staged product.
    boost::filesystem::create_symlink("/etc/passwd", stage + "/Applications/Stub.app/link");
    scratch.MakeFolder("www/downloads");
    // The pid in the name keeps concurrent bench runs from sharing a package file.
    const std::string package = scratch.Join("www/downloads/failing-" + std::to_string(getpid()) + ".pkg");
    MakePackage(stage, package);
    NginxServer::Options options;
    options.documentRoot = scratch.Join("www");
    NginxServer nginx(options);
    // The description carries the package's real size and MD5, and it is served from the same
    // document root as the package.
    scratch.WriteFile(
        "www" + DescriptionPath(Sku),
        DescribeProduct(
            Sku, "2.0.0",
            nginx.GetHttpUrl("/downloads/" + boost::filesystem::path(package).filename().string()),
            UpdateManager::GetFileSize(package), UpdateManager::ComputeFileMd5(package)));
    XvfbDisplay display;
    UpdaterProcess updater(UpdaterProgramPath(), UpdaterArguments(nginx.GetHttpUrl(""), "/bin/true"),
                           {{"DISPLAY", display.GetName()}, {"ZANDREL_OPEN_HANDLER", "/bin/false"}},
                           scratch.MakeFolder("failed").string());
    const auto window = display.WaitForViewableWindow("Auto Update", std::chrono::seconds(30));
    // buttons becomes true once a capture of the window holds at least one pixel equal to that
    // exact value within 30 s. A window that never becomes viewable short-circuits to false.
    const bool buttons =
        window && XvfbDisplay::WaitFor(
                      [&]
                      {
                          const WindowPicture picture = display.Capture(*window);
                          return !FindPixels(picture, {0, 0, picture.width, picture.height},
                                             [](std::uint32_t pixel) { return pixel == 0x47464d; })
                                      .IsEmpty();
                      },
                      std::chrono::seconds(30));
    if (!buttons)
        std::cout << "cpu: \"Install failed.\" was not shown: " << updater.ReadStandardError() << std::endl;
    else
        PrintShare("\"Install failed.\" waiting for the user",
                   CoreShare(updater.GetId(), std::chrono::seconds(10)), floor);
    boost::system::error_code error;
    // These removals take the error-code form, so files that were never created are passed over
    // silently.
    boost::filesystem::remove("/tmp/Zandrel/" + boost::filesystem::path(package).filename().string(), error);
    boost::filesystem::remove(
        "/tmp/Zandrel/" + boost::filesystem::path(package).filename().string() + ".confirm", error);
}

// Peak resident memory of the updater through a whole update of a package of that many bytes,
// sampled until the process becomes the relaunched product.
long PeakOfUpdate(ScratchFolder& scratch, std::uint64_t bytes, const std::string& label)
{
    // The sandbox holds the installed 1.0.0 product that the update replaces.
    HelperSandbox sandbox;
    const std::string product = LayOutStubProduct(sandbox.Root(""), "1.0.0");
    const std::string stage = scratch.MakeFolder("stage-" + label).string();
    LayOutStubProduct(stage, "2.0.0");
    {
        std::ofstream payload(stage + "/Applications/Stub.app/payload.bin", std::ios::binary);
        const std::string block(1 << 20, 'p');
        // The payload is written in 1 MiB blocks, with the last block cut to what remains. For
        // example, 1 MiB is one full write and 1 GiB is 1024 writes.
        for (std::uint64_t written = 0; written < bytes; written += block.size())
            payload.write(block.data(), static_cast<std::streamsize>(
                                            std::min<std::uint64_t>(block.size(), bytes - written)));
    }
    const std::string name = "bench-" + label + "-" + std::to_string(getpid()) + ".pkg";
    scratch.MakeFolder("www-" + label + "/downloads");
    const std::string package = scratch.Join("www-" + label + "/downloads/" + name);
    MakePackage(stage, package);
    // The stage is removed once it is packed, so the 1 GiB copy does not stay on disk beside the
    // package.
    boost::filesystem::remove_all(stage);
    NginxServer::Options options;
    options.documentRoot = scratch.Join("www-" + label);
    NginxServer nginx(options);
    scratch.WriteFile("www-" + label + DescriptionPath(Sku),
                      DescribeProduct(Sku, "2.0.0", nginx.GetHttpUrl("/downloads/" + name),
                                      UpdateManager::GetFileSize(package),
                                      UpdateManager::ComputeFileMd5(package)));
    XvfbDisplay display;
    UpdaterProcess updater(UpdaterProgramPath(), UpdaterArguments(nginx.GetHttpUrl(""), product),
                           DisplayOf(display), scratch.MakeFolder("memory-" + label).string());
    const std::string program = UpdaterProgramPath();
    long peak = 0;
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    // Memory is sampled every 20 ms until the updater exits, the 5-minute deadline passes, or the
    // process stops running the updater program. VmHWM is a high-water mark, so peaks between
    // samples are still caught while the process is the updater.
    while (Clock::now() < deadline && !updater.WaitForExit(std::chrono::milliseconds(0)))
    {
        // After the process replaces itself with the product, VmHWM would belong to the product's
        // image, so sampling stops at that point.
        if (ProgramOf(updater.GetId()) != program)
            break;
        peak = std::max(peak, PeakResidentKib(updater.GetId()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto status = updater.WaitForExit(std::chrono::seconds(30));
    // Any exit status other than 42, including a wait that times out, is reported as an update
    // that did not relaunch.
    if (status != 42)
        std::cout << "memory: the " << label
                  << " update did not end in the relaunch: " << updater.ReadStandardError() << std::endl;
    // The document root with its package is removed so the next size starts without it.
    boost::filesystem::remove_all(scratch.Join("www-" + label));
    return peak;
}

void MeasureMemory(ScratchFolder& scratch)
{
    if (geteuid() != 0)
    {
        std::cout << "memory: the update blesses the helper, which needs root; skipped" << std::endl;
        return;
    }
    const long small = PeakOfUpdate(scratch, 1ull << 20, "1MiB");
    const long large = PeakOfUpdate(scratch, 1ull << 30, "1GiB");
    // KiB are divided by 1024 to print MB. For example, 40960 and 41984 KiB print as 40.0 and 41.0
    // with a difference of 1.0.
    std::printf("memory: peak resident 1 MiB update %.1f MB, 1 GiB update %.1f MB; difference %.1f MB (goal "
                "within 2 MB)\n",
                small / 1024.0, large / 1024.0, (large - small) / 1024.0);
}

} // namespace
} // namespace Zandrel::Test

int main(int argc, char* argv[])
{
    using namespace Zandrel::Test;
    if (argc < 2)
    {
        std::cerr << "usage: updater_app_bench FLOOR_WINDOW_PROGRAM [map|cpu|memory]..." << std::endl;
        // A missing floor-window program is a usage error and returns status 2.
        return 2;
    }
    // Measurement names start after the floor program. With none given, all three run in order;
    // unknown names are reported and skipped, and the exit status is 0 regardless.
    std::vector<std::string> measurements(argv + 2, argv + argc);
    if (measurements.empty())
        measurements = {"map", "cpu", "memory"};
    // One scratch folder is shared by every measurement, which is why each run names its
    // subfolders distinctly.
    ScratchFolder scratch("zandrel-updater-bench");
    for (const std::string& measurement : measurements)
    {
        if (measurement == "map")
            MeasureMapLatency(scratch);
        else if (measurement == "cpu")
            MeasureCpu(argv[1], scratch);
        else if (measurement == "memory")
            MeasureMemory(scratch);
        else
            std::cerr << "unknown measurement: " << measurement << std::endl;
    }
    return 0;
}
