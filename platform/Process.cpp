#include "platform/Process.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Zandrel::Platform
{
namespace
{
std::vector<char*> MakeVector(const std::vector<std::string>& texts)
{
    std::vector<char*> vector;
    vector.reserve(texts.size() + 1);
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

int StartProcess(const std::vector<std::string>& arguments, const ProcessOptions& options)
{
    if (arguments.empty() || arguments[0].empty())
        return -1;
    std::vector<char*> argv = MakeVector(arguments);
    std::vector<char*> envp = MakeVector(options.environment);
    SpawnFileActions actions;
    if (posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0)
        return -1;
    if (!options.outputFile.empty() &&
        (posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, options.outputFile.c_str(),
                                          O_WRONLY | O_CREAT | O_APPEND, 0600) != 0 ||
         posix_spawn_file_actions_adddup2(actions.Get(), STDOUT_FILENO, STDERR_FILENO) != 0))
        return -1;
    // Nothing of ours beyond the three standard descriptors reaches the child.
    if (posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1) != 0)
        return -1;
    char** environment = options.useEnvironment ? envp.data() : environ;
    pid_t pid = 0;
    const bool searchPath = arguments[0].find('/') == std::string::npos;
    const int error = searchPath ? posix_spawnp(&pid, argv[0], actions.Get(), nullptr, argv.data(), environment)
                                 : posix_spawn(&pid, argv[0], actions.Get(), nullptr, argv.data(), environment);
    return error == 0 ? pid : -1;
}

int WaitForProcess(int processId)
{
    if (processId <= 0)
        return -1;
    int status = 0;
    while (waitpid(processId, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

int RunProcess(const std::vector<std::string>& arguments, const ProcessOptions& options)
{
    return WaitForProcess(StartProcess(arguments, options));
}
} // namespace Zandrel::Platform
