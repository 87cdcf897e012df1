/*
 * Starts a program by path with posix_spawn, takes its standard input from /dev/null and waits for
 * it to end. MakeVector builds the null-terminated char* arrays that posix_spawn needs; they point
 * into the caller's strings, so those strings must outlive the spawn. SpawnFileActions owns the
 * file-action list and frees it on every return.
 */
#include "tools/install_helper/ChildProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace Zandrel::InstallHelper
{
namespace
{
std::vector<char*> MakeVector(const std::vector<std::string>& texts)
{
    std::vector<char*> vector;
    for (const std::string& text : texts)
        vector.push_back(const_cast<char*>(text.c_str()));
    vector.push_back(nullptr);
    return vector;
}

class SpawnFileActions final
{
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&mActions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&mActions); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    posix_spawn_file_actions_t* Get() { return &mActions; }

private:
    posix_spawn_file_actions_t mActions;
};
} // namespace

int RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    if (arguments.empty())
        return -1;
    std::vector<char*> argv = MakeVector(arguments);
    std::vector<char*> envp = MakeVector(environment);
    SpawnFileActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // The path in argv[0] is used exactly as given; there is no PATH search.
    if (posix_spawn(&pid, argv[0], actions.Get(), nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    // A wait cut short by a signal is tried again; any other failure returns -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace Zandrel::InstallHelper
