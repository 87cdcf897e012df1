// Download benchmark: BackgroundDownloader (transfer plus its MD5 check) against curl plus md5sum
// on one file served by nginx on loopback, over HTTP and over HTTPS (a certificate of a CA made at
// run time), ComputeFileMd5 against md5sum, and the peak resident memory of a download for two
// file sizes. Prints times and ratios; not a test.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/DownloadTestSupport.h"
#include "support/NginxServer.h"
#include "support/ScratchFolder.h"
#include "support/TestCa.h"
#include "updatemanager/src/network/BackgroundDownloader.h"
#include "updatemanager/src/network/FileChecks.h"
#include "updatemanager/src/network/SSLContextInitializer.h"

// This is passed to posix_spawn, so every child gets this process's environment.
extern char** environ;

namespace
{
namespace fs = boost::filesystem;
using Zandrel::UpdateManager::BackgroundDownloader;
using Zandrel::UpdateManager::DownloadStatus;

// The outcome of one child process as measured by Measure.
struct Run
{
    bool ok = false;
    double seconds = 0.0;
    long peakKiB = 0; // peak resident set of the child
};

// Runs the program without a shell, standard output to /dev/null, and measures it.
Run Measure(const std::vector<std::string>& arguments)
{
    // The pointers point into the strings in arguments, which must stay alive until the spawn
    // returns. posix_spawn needs the null entry at the end.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
    {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens /dev/null as its standard output before the program starts, so printed
    // digests and curl output do not mix with the report.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    Run run;
    const auto began = std::chrono::steady_clock::now();
    pid_t child = -1;
    // posix_spawn does not search PATH, so argv[0] must be a full path, as in "/usr/bin/curl" and
    // the canonical self path.
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    {
        int status = 0;
        rusage usage{};
        // wait4 gives the child's resource use, and on Linux ru_maxrss is in KiB.
        if (wait4(child, &status, 0, &usage) == child)
        {
            // A run counts as ok only if it exits normally with status 0. A child killed by a
            // signal counts as failed.
            run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            run.peakKiB = usage.ru_maxrss;
        }
    }
    // The time covers spawning and waiting, and it is also set when the spawn fails.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!run.ok)
    {
        // Only the first two arguments are named, which is enough to tell the program and its
        // mode.
        std::cerr << "failed: " << arguments[0] << " " << (arguments.size() > 1 ? arguments[1] : "") << "\n";
    }
    return run;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // For an odd count this takes the middle value. For four values it averages the second and
    // third, so {1, 2, 4, 9} gives 3.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::string GenerateFile(const fs::path& path, std::uint64_t size)
{
    // The digest is computed over the same bytes as they are written, so it matches the file
    // without reading it back.
    Zandrel::Test::ContentGenerator generator(size);
    Poco::MD5Engine md5;
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, '\0');
    for (std::uint64_t left = size; left > 0;)
    {
        // The file goes out in chunks of 1 MiB, with a shorter last chunk: 1.5 MiB is written as 1
        // MiB, then 0.5 MiB.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        generator.Fill(chunk.data(), n);
        md5.update(chunk.data(), n);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return Poco::DigestEngine::digestToHex(md5.digest());
}

// Child: one download as the update manager drives it, its status polled every 50 ms. Over HTTPS
// the client TLS set-up comes first, as the update manager makes it.
int DownloadOnce(const std::string& url, const std::string& path, const std::string& md5, std::int64_t size)
{
    // The TLS set-up object is made before the downloader and lives until the function returns, so
    // it outlasts the download.
    std::unique_ptr<Poco::Zandrel::SSLContextInitializer> tls;
    if (url.compare(0, 8, "https://") == 0)
    {
        tls = std::make_unique<Poco::Zandrel::SSLContextInitializer>();
    }
    BackgroundDownloader downloader;
    downloader.StartDownload(BackgroundDownloader::Data(url, path, md5, size, 0, ""), true);
    // The status is polled until IsFinal holds, and the exit code depends only on whether the
    // final status is Complete.
    while (!Zandrel::Test::IsFinal(downloader.GetStatus()))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return downloader.GetStatus() == DownloadStatus::Complete ? 0 : 1;
}

int Md5Once(const std::string& path)
{
    // The digest goes to standard output, which Measure discards, so only the time and memory of
    // this child count.
    std::cout << Zandrel::UpdateManager::ComputeFileMd5(path) << "\n";
    return 0;
}

// The 1 GiB comparison over one scheme.
struct Comparison
{
    std::vector<double> oursTimes, theirTimes; // the reference tools' times added up
    // Each ratio is reference time divided by downloader time, one per pair, so values above 1
    // mean the downloader was faster.
    std::vector<double> downloadRatios, transferRatios;
    long peakKiB = 0;
};

void PrintComparison(const char* scheme, int pairs, const Comparison& result, const char* goal)
{
    std::printf("1 GiB download over %s on loopback, %d pairs\n", scheme, pairs);
    std::printf("  BackgroundDownloader (download + MD5 check): median %.3f s\n", Median(result.oursTimes));
    std::printf("  curl + md5sum:                              median %.3f s\n", Median(result.theirTimes));
    std::printf("  ratio (curl+md5sum time / downloader time): median %.3f   goal >= %s\n",
                Median(result.downloadRatios), goal);
    std::printf("  transfer alone (curl time / downloader time without checksum): median %.3f\n",
                Median(result.transferRatios));
}

int Compare(const std::string& self, int pairs)
{
    Zandrel::Test::ScratchFolder folder("zandrel-bench-download");
    const fs::path root = folder.MakeFolder("root");
    const fs::path target = folder.GetPath() / "downloaded.bin";
    // The two sizes are 1,073,741,824 bytes for big.bin and 268,435,456 bytes for quarter.bin.
    const std::uint64_t big = std::uint64_t{1} << 30;
    const std::uint64_t quarter = std::uint64_t{256} << 20;
    std::cout << "generating files ..." << std::endl;
    const std::string bigMd5 = GenerateFile(root / "big.bin", big);
    const std::string quarterMd5 = GenerateFile(root / "quarter.bin", quarter);

    // HTTPS as the tests set it up: a CA made now, trusted by the download children through
    // SSL_CERT_FILE, which they inherit.
    Zandrel::Test::TestCa ca(folder.MakeFolder("certificates"), "Bench");
    Zandrel::Test::TrustForThisProcess(ca);
    Zandrel::Test::NginxServer::Options options;
    options.documentRoot = root;
    // nginx serves HTTPS with a certificate for loopback that the run-time CA issued.
    options.httpsCertificates = {ca.Issue(Zandrel::Test::CertificateRequest::ForLoopback(), "server")};
    Zandrel::Test::NginxServer server(options);
    // Without a running server, nothing is measured and the benchmark exits with 1.
    if (!server.IsRunning())
    {
        std::cerr << "nginx: " << server.GetStartError() << "\n";
        return 1;
    }
    const std::string caFile = ca.GetCertificateFile().string();
    const auto ours = [&](const std::string& url, const std::string& md5, std::uint64_t size)
    {
        // The target is removed before each download, so no run starts with the previous run's
        // file in place.
        fs::remove(target);
        return Measure({self, "--download", url, target.string(), md5, std::to_string(size)});
    };
    // curl trusts the test CA through --cacert, the downloader through SSL_CERT_FILE.
    const auto curlAlone = [&](const std::string& url)
    {
        fs::remove(target);
        std::vector<std::string> curl{"/usr/bin/curl", "-s", "-f", "-o", target.string(), url};
        if (url.compare(0, 8, "https://") == 0)
        {
            // Inserting at index 3 puts "--cacert CA" before "-o", giving "curl -s -f --cacert CA
            // -o target url".
            curl.insert(curl.begin() + 3, {"--cacert", caFile});
        }
        return Measure(curl);
    };
    const auto curlAndMd5sum = [&](const std::string& url)
    {
        Run curl = curlAlone(url);
        const Run md5sum = Measure({"/usr/bin/md5sum", target.string()});
        // The combined run is ok only if both steps succeeded, and its time is the sum of the two.
        curl.ok = curl.ok && md5sum.ok;
        curl.seconds += md5sum.seconds;
        return curl;
    };

    const auto compareDownloads = [&](const std::string& scheme, const std::string& url, Comparison& result)
    {
        std::printf("1 GiB over %s:\n", scheme.c_str());
        // This run's result is discarded.
        curlAndMd5sum(url); // warms the page cache of the source and nginx
        for (int i = 0; i < pairs; ++i)
        {
            const Run mine = ours(url, bigMd5, big);
            const Run reference = curlAndMd5sum(url);
            // The transfer alone: no expected checksum, so the downloader computes none.
            const Run mineTransfer = ours(url, "", big);
            const Run curlTransfer = curlAlone(url);
            // Any failed run abandons the whole comparison. The false result makes Compare return
            // 1.
            if (!mine.ok || !reference.ok || !mineTransfer.ok || !curlTransfer.ok)
            {
                return false;
            }
            // The peak comes only from the downloads with a checksum check.
            result.peakKiB = std::max(result.peakKiB, mine.peakKiB);
            result.oursTimes.push_back(mine.seconds);
            result.theirTimes.push_back(reference.seconds);
            // For example, curl plus md5sum taking 2.0 s against the downloader's 1.6 s gives
            // 1.25.
            result.downloadRatios.push_back(reference.seconds / mine.seconds);
            result.transferRatios.push_back(curlTransfer.seconds / mineTransfer.seconds);
            std::printf(
                "pair %d: downloader %.3f s, curl+md5sum %.3f s, ratio %.3f; transfer alone %.3f s vs "
                "curl %.3f s\n",
                i + 1, mine.seconds, reference.seconds, reference.seconds / mine.seconds,
                mineTransfer.seconds, curlTransfer.seconds);
        }
        return true;
    };
    Comparison http, https;
    // Because of ||, the HTTPS comparison runs only after the HTTP one has succeeded.
    if (!compareDownloads("HTTP", server.GetHttpUrl("/big.bin"), http) ||
        !compareDownloads("HTTPS", server.GetHttpsUrl(0, "/big.bin"), https))
    {
        return 1;
    }
    // The 1 GiB memory figure comes from the HTTP runs alone, to match the 256 MiB runs below,
    // which also use HTTP.
    const long bigPeak = http.peakKiB;

    std::vector<double> md5Ratios, md5Ours, md5Theirs;
    const std::string source = (root / "big.bin").string();
    for (int i = 0; i < pairs; ++i)
    {
        // The --md5 mode runs ComputeFileMd5 in a child, so its time and memory are measured as
        // md5sum's are.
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
    // The 256 MiB file is downloaded twice over HTTP, and the larger of the two peaks is kept.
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

    std::printf("\n");
    PrintComparison("HTTP", pairs, http, "0.9");
    PrintComparison("HTTPS", pairs, https, "1.0");
    std::printf("ComputeFileMd5 of 1 GiB, %d pairs\n", pairs);
    std::printf("  ComputeFileMd5 median %.3f s, md5sum median %.3f s\n", Median(md5Ours), Median(md5Theirs));
    std::printf("  ratio (md5sum time / ComputeFileMd5 time):  median %.3f   goal >= 0.9\n",
                Median(md5Ratios));
    std::printf("Peak resident memory of one download process\n");
    // The peaks are in KiB, so dividing by 1024 gives the figures printed as MB.
    std::printf("  256 MiB file: %.1f MB, 1 GiB file: %.1f MB   goal < 30 MB\n", quarterPeak / 1024.0,
                bigPeak / 1024.0);
    // A ratio near 1 means a download's memory does not grow with the file's size.
    std::printf("  ratio (1 GiB peak / 256 MiB peak): %.3f   goal: no growth (about 1)\n",
                static_cast<double>(bigPeak) / static_cast<double>(quarterPeak));
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    // The children re-run this same binary through its canonical path, which posix_spawn needs as
    // a full path.
    const std::string self = fs::canonical("/proc/self/exe").string();
    // The child modes are matched by exact argument count, so a call with any other shape falls
    // through to the comparison.
    if (args.size() == 6 && args[1] == "--download")
    {
        return DownloadOnce(args[2], args[3], args[4], std::stoll(args[5]));
    }
    if (args.size() == 3 && args[1] == "--md5")
    {
        return Md5Once(args[2]);
    }
    // Pairs are never fewer than 5. A non-numeric count makes atoi return 0, and any other
    // argument shape also gives 5.
    const int pairs = args.size() == 3 && args[1] == "--pairs" ? std::max(5, std::atoi(args[2].c_str())) : 5;
    return Compare(self, pairs);
}
