#pragma once

#include "platform/FileDescriptor.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zandrel::Test
{

// How a ChildProcess runs.
struct ChildOptions
{
    // "NAME=value" texts that replace the test's environment; the test's own when not set.
    std::optional<std::vector<std::string>> environment;
    // When not empty, standard output and standard error are appended to this file.
    std::string outputFile;
    // Standard output is kept for Output() (standard error stays the test's). Not with outputFile.
    bool captureOutput = false;
    // The child gets ZANDREL_LAUNCHD_READY_FD=3 and the constructor waits (at most ten seconds)
    // for the byte that it writes there once it serves.
    bool waitUntilReady = false;
    // When not empty, the folder the child starts in.
    std::string workingDirectory;
    // Descriptors of the test handed to the child: {test's descriptor, number in the child}, after
    // the output options (so {file, 2} gives standard error a file of its own).
    std::vector<std::pair<int, int>> descriptors;
};

// A program run as a child of the test, by argument list without a shell, standard input from
// /dev/null and no descriptor of the test's beyond standard output and error. The child gets
// SIGKILL when the thread that started it ends, so none outlives a crashed test; the destructor
// stops it: SIGTERM, then SIGKILL when it has not ended after a few seconds. A program named
// without a "/" is looked up through PATH. Used from the thread that made it.
class ChildProcess final
{
public:
    ChildProcess(const std::vector<std::string>& arguments, const ChildOptions& options = {});
    // Standard output and standard error appended to outputFile.
    ChildProcess(const std::vector<std::string>& arguments, const std::string& outputFile);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when it could not be started or has ended (its exit is collected here).
    bool IsRunning();
    // Whether the ready byte came (see ChildOptions::waitUntilReady).
    bool IsReady() const { return mReady; }

    // Stops the child and waits for it; does nothing when it has already ended.
    void Stop();

    // Waits for its end, stopping it when it has not ended within limit. Its exit status; -1 when
    // it could not be started or did not exit by itself.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

    // The captured standard output, complete once Wait has returned.
    const std::string& Output() const { return mOutput; }

    pid_t GetId() const { return mId; }

private:
    void Collect(int waitStatus);
    bool EndsWithin(std::chrono::milliseconds limit);

    pid_t mId = -1;
    int mExitStatus = -1;
    bool mReady = false;
    Platform::FileDescriptor mCapture;
    std::string mOutput;
};

// Outcome of RunAndCapture.
struct CommandOutput
{
    int exitStatus = -1; // -1 when the program could not be run or was killed
    std::string output;  // standard output only
};

// Runs the program to its end (at most a minute) and returns its standard output.
CommandOutput RunAndCapture(const std::vector<std::string>& arguments, ChildOptions options = {});

} // namespace Zandrel::Test
