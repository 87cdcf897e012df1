#include "updater/UpdaterProcess.h"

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
    return std::string(ZANDREL_BINARY_ROOT) + "Updater.app/Contents/MacOS/updater";
}

UpdaterProcess::UpdaterProcess(const std::string& program, const std::vector<std::string>& arguments,
                               const std::map<std::string, std::optional<std::string>>& environment,
                               const std::string& outputFolder)
    : mOutputFile(outputFolder + "/stdout.txt"), mErrorFile(outputFolder + "/stderr.txt")
{
    std::map<std::string, std::string> variables;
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
    std::vector<char*> environmentVector;
    for (std::string& text : environmentTexts)
        environmentVector.push_back(text.data());
    environmentVector.push_back(nullptr);
    std::vector<std::string> argumentTexts = arguments;
    std::vector<char*> argumentVector;
    for (std::string& text : argumentTexts)
        argumentVector.push_back(text.data());
    argumentVector.push_back(nullptr);

    const pid_t parent = getpid();
    mId = fork();
    if (mId == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        const int output = open(mOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int error = open(mErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int input = open("/dev/null", O_RDONLY);
        if (output < 0 || error < 0 || input < 0)
            _exit(127);
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(error, STDERR_FILENO);
        execve(program.c_str(), argumentVector.data(), environmentVector.data());
        _exit(127);
    }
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
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return mStatus;
        }
        if (done < 0 && errno != EINTR)
            return mStatus;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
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
