// Runs one write of the install code with files limited to a size, as a full disk would stop it:
// a write beyond the limit fails (EFBIG) instead of ending the process. Its own program, so that
// no thread of a test process can hold a lock when the limit is set.
//
//   zandrel_write_under_size_limit SIZE-LIMIT unzip ARCHIVE DESTINATION
//   zandrel_write_under_size_limit SIZE-LIMIT confirm FILE CHECKSUM EXTENSION
//
// Exits with 0 when the call answered true, 1 when it answered false, 2 when it could not be made.
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const bool unzip = argc == 5 && std::strcmp(argv[2], "unzip") == 0;
    const bool confirm = argc == 6 && std::strcmp(argv[2], "confirm") == 0;
    if (!unzip && !confirm)
    {
        std::fprintf(stderr,
                     "usage: zandrel_write_under_size_limit SIZE-LIMIT unzip ARCHIVE DESTINATION\n"
                     "       zandrel_write_under_size_limit SIZE-LIMIT confirm FILE CHECKSUM EXTENSION\n");
        return 2;
    }
    const rlimit limit{std::strtoull(argv[1], nullptr, 10), RLIM_INFINITY};
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2;
    Zandrel::UpdateManager::Installer job;
    if (confirm)
        return job.WriteConfirmFile(argv[4], argv[5], argv[3]) ? 0 : 1;
    job.SetTargetFolder(argv[4]);
    return Zandrel::UpdateManager::UnzipInstaller(job, argv[3]) ? 0 : 1;
}
