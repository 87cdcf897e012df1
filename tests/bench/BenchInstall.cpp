// One install operation per run, for scripts/bench_install.sh: prints the seconds it took and the
// process's peak resident memory in KiB ("<seconds> <peak-kib>"). Not a test.
//
//   bench_install unzip ARCHIVE DESTINATION    UnzipInstaller into DESTINATION
//   bench_install mount IMAGE MOUNTPOINT       MountDiskImage then UnmountDiskImage
//   bench_install job IMAGE                    a silent install job of the image (the environment
//                                              names the helper's sandbox and the main bundle); the
//                                              expected checksum, which stands for the server's,
//                                              is computed before the clock starts
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/install/DiskImage.h"
#include "updatemanager/src/install/InstallJobs.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"
#include "updatemanager/src/network/FileChecks.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace
{
using namespace Zandrel::UpdateManager;

long PeakResidentKib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: bench_install unzip ARCHIVE DESTINATION | mount IMAGE MOUNTPOINT | job IMAGE\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    // The job checks the image against this once; computing it is not part of the job.
    const std::string expectedChecksum = command == "job" ? ComputeFileMd5(argv[2]) : std::string();
    const auto began = std::chrono::steady_clock::now();
    bool succeeded = false;
    if (command == "unzip" && argc == 4)
    {
        Installer job;
        job.SetTargetFolder(argv[3]);
        succeeded = UnzipInstaller(job, argv[2]);
    }
    else if (command == "mount" && argc == 4)
    {
        succeeded = MountDiskImage(argv[2], argv[3]);
        if (succeeded)
            UnmountDiskImage(argv[3]);
    }
    else if (command == "job" && argc == 3)
    {
        Installer job;
        job.mKey = ProductKey("BENCH", "soft");
        job.mFilePath = argv[2];
        job.mChecksum = expectedChecksum;
        job.SetSilent(true);
        job.SetStatus(ProductStatus::InstallInProgress);
        RunInstallJob(job);
        succeeded = job.HasStatus(ProductStatus::InstallComplete);
    }
    else
        return Usage();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%.3f %ld\n", seconds, PeakResidentKib());
    return succeeded ? 0 : 1;
}
