#include "platform/Process.h"

#include "platform/FileDescriptor.h"
#include "platform/ToolStandIns.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/stat.h>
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

bool IsExecutableFile(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The file to execute: the name itself when it holds a "/", else the first executable file of
// that name in the folders of PATH (an empty entry is the working folder); empty when none.
std::string ResolveProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* variable = std::getenv("PATH");
    const std::string folders = variable ? variable : "/bin:/usr/bin";
    for (std::size_t start = 0;;)
    {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        // A relative entry names the caller's folder, not the one the child may start in.
        if (IsExecutableFile(candidate))
            return candidate.front() == '/' ? candidate : std::filesystem::absolute(candidate).string();
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

// Everything the child needs, made before fork: after it the child makes only
// async-signal-safe calls, since the caller may have other threads.
struct ChildPlan
{
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::vector<std::pair<int, int>> moves; // {caller's descriptor, number in the child}
    std::vector<int> lifted;                // room for the moved descriptors' temporary copies
    std::vector<int> kept;                  // the moves' targets above standard error, sorted
    int firstFree = 0;                      // above every descriptor named in moves
    const char* workingDirectory = nullptr;
    bool newSession = false;
    int parentDeathSignal = 0;
    pid_t parent = 0;
    int report = -1; // write end of the pipe on which a failure's errno goes back
};

[[noreturn]] void FailInChild(int report)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(report, &error, sizeof error);
    _exit(127);
}

[[noreturn]] void BecomeChild(ChildPlan& plan)
{
    for (int signal = 1; signal < NSIG; ++signal)
    {
        struct sigaction action
        {
        };
        action.sa_handler = SIG_DFL;
        sigaction(signal, &action, nullptr);
    }
    if (plan.parentDeathSignal != 0 &&
        (prctl(PR_SET_PDEATHSIG, plan.parentDeathSignal) != 0 || getppid() != plan.parent))
        FailInChild(plan.report);
    if (plan.newSession && setsid() < 0)
        FailInChild(plan.report);

    // Every source is first copied above all targets, so that no move overwrites the source of a
    // later one; the failure pipe goes there too.
    const int report = fcntl(plan.report, F_DUPFD_CLOEXEC, plan.firstFree);
    if (report < 0)
        FailInChild(plan.report);
    for (std::size_t index = 0; index < plan.moves.size(); ++index)
        if ((plan.lifted[index] = fcntl(plan.moves[index].first, F_DUPFD_CLOEXEC, plan.firstFree)) < 0)
            FailInChild(report);
    for (std::size_t index = 0; index < plan.moves.size(); ++index)
        if (dup2(plan.lifted[index], plan.moves[index].second) < 0)
            FailInChild(report);
    int next = STDERR_FILENO + 1;
    for (const int kept : plan.kept)
    {
        if (kept > next)
            close_range(static_cast<unsigned>(next), static_cast<unsigned>(kept - 1), 0);
        next = std::max(next, kept + 1);
    }
    if (report > next)
        close_range(static_cast<unsigned>(next), static_cast<unsigned>(report - 1), 0);
    closefrom(report + 1);

    if (plan.workingDirectory && chdir(plan.workingDirectory) != 0)
        FailInChild(report);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(plan.program, plan.argv, plan.envp);
    FailInChild(report);
}
} // namespace

int StartProcess(const std::vector<std::string>& arguments, const ProcessOptions& options)
{
    if (arguments.empty() || arguments[0].empty())
        return -1;
    const std::string program =
        ResolveProgram(MapToolStandIn(options.program.empty() ? arguments[0] : options.program));
    if (program.empty())
        return -1;
    const std::vector<char*> argv = MakeVector(arguments);
    const std::vector<char*> envp = MakeVector(options.environment);

    FileDescriptor input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    FileDescriptor output;
    if (!options.outputFile.empty())
        output.Reset(open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!input || (!options.outputFile.empty() && !output))
        return -1;

    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = options.useEnvironment ? envp.data() : environ;
    plan.moves.emplace_back(input.Get(), STDIN_FILENO);
    if (output)
    {
        plan.moves.emplace_back(output.Get(), STDOUT_FILENO);
        plan.moves.emplace_back(output.Get(), STDERR_FILENO);
    }
    plan.moves.insert(plan.moves.end(), options.descriptors.begin(), options.descriptors.end());
    for (const auto& [source, target] : plan.moves)
    {
        if (source < 0 || target < 0)
            return -1;
        plan.firstFree = std::max({plan.firstFree, source + 1, target + 1});
        if (target > STDERR_FILENO)
            plan.kept.push_back(target);
    }
    std::sort(plan.kept.begin(), plan.kept.end());
    plan.lifted.resize(plan.moves.size());
    plan.workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    plan.newSession = options.newSession;
    plan.parentDeathSignal = options.parentDeathSignal;
    plan.parent = getpid();

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    FileDescriptor reportRead(ends[0]);
    FileDescriptor reportWrite(ends[1]);
    plan.report = reportWrite.Get();

    // No handler of ours may run in the child before it has reset them all.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = fork();
    if (pid == 0)
        BecomeChild(plan);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return -1;

    // The pipe closes without a word when the program has replaced the child.
    reportWrite.Reset();
    int error = 0;
    ssize_t count;
    do
        count = read(reportRead.Get(), &error, sizeof error);
    while (count < 0 && errno == EINTR);
    if (count == 0)
        return pid;
    WaitForProcess(pid);
    return -1;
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

int ExitStatus(int waitStatus)
{
    return waitStatus != -1 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}
} // namespace Zandrel::Platform
