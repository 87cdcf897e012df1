// Stand-in of "open -W PATH": hands PATH to the handler program named by ZANDREL_OPEN_HANDLER
// (the user, in tests and the demo) as its only argument and waits until it ends, as "-W" waits
// until the opened application has quit. The exit status is the handler's (1 when it was ended
// by a signal); a missing PATH or handler, or any other argument form, fails with a message
// and status 1.
#include "platform/Process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "-W") != 0 || argv[2][0] == '\0')
    {
        std::fprintf(stderr, "usage: open -W PATH\n");
        return 1;
    }
    const std::string path = argv[2];
    struct stat status
    {
    };
    if (stat(path.c_str(), &status) != 0)
    {
        std::fprintf(stderr, "The file %s does not exist.\n", path.c_str());
        return 1;
    }
    const char* handler = std::getenv("ZANDREL_OPEN_HANDLER");
    if (!handler || !*handler)
    {
        std::fprintf(stderr, "No application is set to open %s (ZANDREL_OPEN_HANDLER is not set).\n",
                     path.c_str());
        return 1;
    }
    const int wait = Zandrel::Platform::RunProcess({handler, path});
    if (wait == -1)
    {
        std::fprintf(stderr, "The application %s cannot be started.\n", handler);
        return 1;
    }
    const int exit = Zandrel::Platform::ExitStatus(wait);
    return exit < 0 ? 1 : exit;
}
