// Download benchmark: BackgroundDownloader (transfer plus its MD5 check) against curl plus md5sum
// on one file served by nginx on loopback, ComputeFileMd5 against md5sum, and the peak resident
// memory of a download for two file sizes. Prints times and ratios; not a test.
//
//   bench_download [--pairs N]                       the whole comparison, files below TMPDIR
//   bench_download --download URL PATH MD5 SIZE       one download (run as a child, measured)
//   bench_download --md5 PATH                         one ComputeFileMd5 (run as a child, measured)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/DownloadTestSupport.h"
#include "support/NginxServer.h"
#include "support/ScratchFolder.h"
#include "updatemanager/src/network/BackgroundDownloader.h"
#include "updatemanager/src/network/FileChecks.h"

extern char** environ;

namespace
{
namespace fs = boost::filesystem;
using Zandrel::UpdateManager::BackgroundDownloader;
using Zandrel::UpdateManager::DownloadStatus;

struct Run
{
    bool ok = false;
    double seconds = 0.0;
    long peakKiB = 0; // peak resident set of the child
};

// Runs the program without a shell, standard output to /dev/null, and measures it.
Run Measure(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
    {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    Run run;
    const auto began = std::chrono::steady_clock::now();
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    {
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) == child)
        {
            run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            run.peakKiB = usage.ru_maxrss;
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!run.ok)
    {
        std::cerr << "failed: " << arguments[0] << " " << (arguments.size() > 1 ? arguments[1] : "") << "\n";
    }
    return run;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::string GenerateFile(const fs::path& path, std::uint64_t size)
{
    Zandrel::Test::ContentGenerator generator(size);
    Poco::MD5Engine md5;
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, '\0');
    for (std::uint64_t left = size; left > 0;)
    {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        generator.Fill(chunk.data(), n);
        md5.update(chunk.data(), n);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return Poco::DigestEngine::digestToHex(md5.digest());
}

// Child: one download as the update manager drives it, its status polled every 50 ms.
int DownloadOnce(const std::string& url, const std::string& path, const std::string& md5, std::int64_t size)
{
    BackgroundDownloader downloader;
    downloader.StartDownload(BackgroundDownloader::Data(url, path, md5, size, 0, ""), true);
    while (!Zandrel::Test::IsFinal(downloader.GetStatus()))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return downloader.GetStatus() == DownloadStatus::Complete ? 0 : 1;
}

int Md5Once(const std::string& path)
{
    std::cout << Zandrel::UpdateManager::ComputeFileMd5(path) << "\n";
    return 0;
}

struct Pair
{
    Run ours;
    Run theirs; // the reference tools, times added up
};

int Compare(const std::string& self, int pairs)
{
    Zandrel::Test::ScratchFolder folder("zandrel-bench-download");
    const fs::path root = folder.MakeFolder("root");
    const fs::path target = folder.GetPath() / "downloaded.bin";
    const std::uint64_t big = std::uint64_t{1} << 30;
    const std::uint64_t quarter = std::uint64_t{256} << 20;
    std::cout << "generating files ..." << std::endl;
    const std::string bigMd5 = GenerateFile(root / "big.bin", big);
    const std::string quarterMd5 = GenerateFile(root / "quarter.bin", quarter);

    Zandrel::Test::NginxServer::Options options;
    options.documentRoot = root;
    Zandrel::Test::NginxServer server(options);
    if (!server.IsRunning())
    {
        std::cerr << "nginx: " << server.GetStartError() << "\n";
        return 1;
    }
    const std::string bigUrl = server.GetHttpUrl("/big.bin");
    const auto ours = [&](const std::string& url, const std::string& md5, std::uint64_t size)
    {
        fs::remove(target);
        return Measure({self, "--download", url, target.string(), md5, std::to_string(size)});
    };
    const auto curlAndMd5sum = [&](const std::string& url)
    {
        fs::remove(target);
        Run curl = Measure({"/usr/bin/curl", "-s", "-f", "-o", target.string(), url});
        const Run md5sum = Measure({"/usr/bin/md5sum", target.string()});
        curl.ok = curl.ok && md5sum.ok;
        curl.seconds += md5sum.seconds;
        return curl;
    };

    const auto curlAlone = [&](const std::string& url)
    {
        fs::remove(target);
        return Measure({"/usr/bin/curl", "-s", "-f", "-o", target.string(), url});
    };

    curlAndMd5sum(bigUrl); // warms the page cache of the source and nginx
    std::vector<double> downloadRatios, oursTimes, theirTimes, transferRatios;
    long bigPeak = 0;
    for (int i = 0; i < pairs; ++i)
    {
        const Run mine = ours(bigUrl, bigMd5, big);
        const Run reference = curlAndMd5sum(bigUrl);
        // The transfer alone: no expected checksum, so the downloader computes none.
        const Run mineTransfer = ours(bigUrl, "", big);
        const Run curlTransfer = curlAlone(bigUrl);
        if (!mine.ok || !reference.ok || !mineTransfer.ok || !curlTransfer.ok)
        {
            return 1;
        }
        bigPeak = std::max(bigPeak, mine.peakKiB);
        oursTimes.push_back(mine.seconds);
        theirTimes.push_back(reference.seconds);
        downloadRatios.push_back(reference.seconds / mine.seconds);
        transferRatios.push_back(curlTransfer.seconds / mineTransfer.seconds);
        std::printf("pair %d: downloader %.3f s, curl+md5sum %.3f s, ratio %.3f; transfer alone %.3f s vs "
                    "curl %.3f s\n",
                    i + 1, mine.seconds, reference.seconds, reference.seconds / mine.seconds,
                    mineTransfer.seconds, curlTransfer.seconds);
    }

    std::vector<double> md5Ratios, md5Ours, md5Theirs;
    const std::string source = (root / "big.bin").string();
    for (int i = 0; i < pairs; ++i)
    {
        const Run mine = Measure({self, "--md5", source});
        const Run reference = Measure({"/usr/bin/md5sum", source});
        if (!mine.ok || !reference.ok)
        {
            return 1;
        }
        md5Ours.push_back(mine.seconds);
        md5Theirs.push_back(reference.seconds);
        md5Ratios.push_back(reference.seconds / mine.seconds);
    }

    long quarterPeak = 0;
    for (int i = 0; i < 2; ++i)
    {
        const Run mine = ours(server.GetHttpUrl("/quarter.bin"), quarterMd5, quarter);
        if (!mine.ok)
        {
            return 1;
        }
        quarterPeak = std::max(quarterPeak, mine.peakKiB);
    }
    fs::remove(target);

    std::printf("\n1 GiB download over HTTP on loopback, %d pairs\n", pairs);
    std::printf("  BackgroundDownloader (download + MD5 check): median %.3f s\n", Median(oursTimes));
    std::printf("  curl + md5sum:                              median %.3f s\n", Median(theirTimes));
    std::printf("  ratio (curl+md5sum time / downloader time): median %.3f   goal >= 0.9\n",
                Median(downloadRatios));
    std::printf("  transfer alone (curl time / downloader time without checksum): median %.3f\n",
                Median(transferRatios));
    std::printf("ComputeFileMd5 of 1 GiB, %d pairs\n", pairs);
    std::printf("  ComputeFileMd5 median %.3f s, md5sum median %.3f s\n", Median(md5Ours), Median(md5Theirs));
    std::printf("  ratio (md5sum time / ComputeFileMd5 time):  median %.3f   goal >= 0.9\n",
                Median(md5Ratios));
    std::printf("Peak resident memory of one download process\n");
    std::printf("  256 MiB file: %.1f MB, 1 GiB file: %.1f MB   goal < 30 MB\n", quarterPeak / 1024.0,
                bigPeak / 1024.0);
    std::printf("  ratio (1 GiB peak / 256 MiB peak): %.3f   goal: no growth (about 1)\n",
                static_cast<double>(bigPeak) / static_cast<double>(quarterPeak));
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    const std::string self = fs::canonical("/proc/self/exe").string();
    if (args.size() == 6 && args[1] == "--download")
    {
        return DownloadOnce(args[2], args[3], args[4], std::stoll(args[5]));
    }
    if (args.size() == 3 && args[1] == "--md5")
    {
        return Md5Once(args[2]);
    }
    const int pairs = args.size() == 3 && args[1] == "--pairs" ? std::max(5, std::atoi(args[2].c_str())) : 5;
    return Compare(self, pairs);
}
