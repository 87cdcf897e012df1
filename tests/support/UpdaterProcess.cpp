/*
 * Runs a program as a child of the test through Platform::StartProcess, with the test's
 * environment merged with per-run changes and standard output and error sent to two files. The
 * exit status comes from polling waitpid and is cached in mStatus once the child is reaped, so
 * WaitForExit, Terminate and the destructor may be called in any order and repeatedly; the
 * destructor kills and reaps a child nobody waited for.
 */
#include "support/UpdaterProcess.h"

#include "platform/FileDescriptor.h"
#include "platform/Process.h"
#include "support/ScratchFolder.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Zandrel::Test
{

std::string UpdaterProgramPath()
{
    return ZANDREL_UPDATER_PROGRAM;
}

UpdaterProcess::UpdaterProcess(const std::string& program, const std::vector<std::string>& arguments,
                               const std::map<std::string, std::optional<std::string>>& environment,
                               const std::string& outputFolder)
    : mOutputFile(outputFolder + "/stdout.txt"), mErrorFile(outputFolder + "/stderr.txt")
{
    std::map<std::string, std::string> variables;
    // Copies this process's environment into a map so the overrides below replace or remove
    // entries by name; the map also hands the variables out sorted by name.
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr)
            variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
    }
    for (const auto& [name, value] : environment)
    {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : variables)
        environmentTexts.push_back(name + "=" + value);
    const Platform::FileDescriptor output(
        open(mOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const Platform::FileDescriptor error(
        open(mErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // When either file cannot be opened nothing is started: mId stays -1, so the waits return
    // nullopt and the destructor does nothing.
    if (!output || !error)
        return;
    Platform::ProcessOptions options;
    options.program = program;
    options.environment = environmentTexts;
    options.useEnvironment = true;
    options.descriptors = {{output.Get(), STDOUT_FILENO}, {error.Get(), STDERR_FILENO}};
    options.parentDeathSignal = SIGKILL;
    mId = Platform::StartProcess(arguments, options);
}

UpdaterProcess::~UpdaterProcess()
{
    if (mId > 0 && !mStatus)
    {
        kill(mId, SIGKILL);
        WaitForExit(std::chrono::seconds(10));
    }
}

std::optional<int> UpdaterProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    if (mStatus || mId <= 0)
        return mStatus;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        int status = 0;
        const pid_t done = waitpid(mId, &status, WNOHANG);
        if (done == mId)
        {
            // A signal death maps to 128 plus its number, e.g. SIGKILL (9) gives 137, as a shell
            // reports it.
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return mStatus;
        }
        // An interrupted waitpid is retried; any other error ends the wait with no status.
        if (done < 0 && errno != EINTR)
            return mStatus;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        // Polling with WNOHANG every 10 ms lets the wait keep to the timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> UpdaterProcess::Terminate(std::chrono::milliseconds timeout)
{
    if (mStatus || mId <= 0)
        return mStatus;
    kill(mId, SIGTERM);
    if (auto status = WaitForExit(timeout))
        return status;
    kill(mId, SIGKILL);
    return WaitForExit(std::chrono::seconds(10));
}

std::string UpdaterProcess::ReadStandardOutput() const
{
    return ReadWholeFile(mOutputFile);
}

std::string UpdaterProcess::ReadStandardError() const
{
    return ReadWholeFile(mErrorFile);
}

} // namespace Zandrel::Test
