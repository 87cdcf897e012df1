#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Zandrel::Test
{

// The built updater program (inside the build's Updater.app).
std::string UpdaterProgramPath();

// One run of a program as a child of the test, with its own environment additions, standard
// output and standard error kept apart in files of the given folder. The destructor kills a
// child that is still running (SIGKILL, by its id) and waits for it; the child also dies with
// the test process. Used from the thread that made it.
class UpdaterProcess final
{
public:
    // Starts program with the arguments (argument 0 is the program's name as the child sees it).
    // An environment value of nullopt removes the variable.
    UpdaterProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::optional<std::string>>& environment,
                   const std::string& outputFolder);
    ~UpdaterProcess();

    UpdaterProcess(const UpdaterProcess&) = delete;
    UpdaterProcess& operator=(const UpdaterProcess&) = delete;

    pid_t GetId() const { return mId; }

    // The exit status once the child has ended within timeout (128 + the signal number when a
    // signal ended it); nullopt while it still runs.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
    // Asks the child to stop (SIGTERM) and waits for it up to timeout, then kills it.
    std::optional<int> Terminate(std::chrono::milliseconds timeout);

    std::string ReadStandardOutput() const;
    std::string ReadStandardError() const;

private:
    pid_t mId = -1;
    std::optional<int> mStatus;
    std::string mOutputFile;
    std::string mErrorFile;
};

} // namespace Zandrel::Test
