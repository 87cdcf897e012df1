// Extracts an archive as the install job does, but stops itself (SIGSTOP) at the first write that
// would take a file beyond the size limit, so that a test can kill it half way through at a known
// point, as a power cut or a forced quit would.
//
//   zandrel_stopped_extraction ARCHIVE DESTINATION SIZE-LIMIT
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace
{
void StopHere(int)
{
    raise(SIGSTOP);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: zandrel_stopped_extraction ARCHIVE DESTINATION SIZE-LIMIT\n");
        return 2;
    }
    const rlimit limit{std::strtoull(argv[3], nullptr, 10), RLIM_INFINITY};
    if (std::signal(SIGXFSZ, StopHere) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2;
    Zandrel::UpdateManager::Installer job;
    job.SetTargetFolder(argv[2]);
    return Zandrel::UpdateManager::UnzipInstaller(job, argv[1]) ? 0 : 1;
}
