#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace Zandrel::Test
{
namespace
{

// argv for execv, pointing into the given strings; built before fork so that the child only makes
// async-signal-safe calls.
std::vector<char*> MakeArgv(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// In the child: dies with the parent, then becomes the program. Never returns.
[[noreturn]] void ExecChild(const std::vector<char*>& argv, pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
}

bool WaitForExit(pid_t id, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true)
    {
        int status = 0;
        const pid_t done = waitpid(id, &status, WNOHANG);
        if (done == id || (done < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& outputFile)
{
    if (arguments.empty())
        return;
    const std::vector<char*> argv = MakeArgv(arguments);
    const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output < 0)
        return;
    const pid_t parent = getpid();
    mId = fork();
    if (mId == 0)
    {
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        const int input = open("/dev/null", O_RDONLY);
        if (input >= 0)
            dup2(input, STDIN_FILENO);
        ExecChild(argv, parent);
    }
    close(output);
}

ChildProcess::~ChildProcess()
{
    Stop();
}

bool ChildProcess::IsRunning()
{
    if (mId <= 0)
        return false;
    int status = 0;
    if (waitpid(mId, &status, WNOHANG) == 0)
        return true;
    mId = -1;
    return false;
}

void ChildProcess::Stop()
{
    if (!IsRunning())
        return;
    kill(mId, SIGTERM);
    if (!WaitForExit(mId, std::chrono::seconds(3)))
    {
        kill(mId, SIGKILL);
        WaitForExit(mId, std::chrono::seconds(3));
    }
    mId = -1;
}

CommandOutput RunAndCapture(const std::vector<std::string>& arguments)
{
    CommandOutput result;
    if (arguments.empty())
        return result;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return result;
    const std::vector<char*> argv = MakeArgv(arguments);
    const pid_t parent = getpid();
    const pid_t id = fork();
    if (id == 0)
    {
        dup2(pipeEnds[1], STDOUT_FILENO);
        ExecChild(argv, parent);
    }
    close(pipeEnds[1]);
    char buffer[4096];
    ssize_t count = 0;
    while ((count = read(pipeEnds[0], buffer, sizeof buffer)) != 0)
    {
        if (count > 0)
            result.output.append(buffer, static_cast<size_t>(count));
        else if (errno != EINTR)
            break;
    }
    close(pipeEnds[0]);
    int status = 0;
    if (id > 0 && waitpid(id, &status, 0) == id && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    return result;
}

} // namespace Zandrel::Test
