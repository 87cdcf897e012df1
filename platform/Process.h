#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Zandrel::Platform
{
// What a child process is given. By default it inherits the caller's environment and working
// folder; standard output and standard error go where the caller's go.
struct ProcessOptions
{
    // "NAME=value" texts; used instead of the caller's environment when useEnvironment is set.
    std::vector<std::string> environment;
    bool useEnvironment = false;
    // When not empty, standard output and standard error are appended to this file (made with
    // mode 0600 when missing).
    std::string outputFile;
    // Descriptors of the caller handed to the child: {caller's descriptor, number in the child}.
    // Applied after outputFile, so they may also replace standard output or error.
    std::vector<std::pair<int, int>> descriptors;
    // When not empty, the child starts in this folder (a relative program path is taken from it).
    std::string workingDirectory;
    // The child leads a session of its own, with no controlling terminal.
    bool newSession = false;
    // When not 0, the child gets this signal when the thread that started it ends.
    int parentDeathSignal = 0;
    // When not empty, the program to run (looked up as arguments[0] would be); arguments[0] is
    // then only the name that the program sees as its own.
    std::string program;
};

// Stand-in for posix_spawn plus waitpid: runs arguments[0] with the arguments, without a shell,
// with standard input from /dev/null, default signal handling, and no descriptor of the caller's
// beyond standard output and error (and those handed over in the options), and waits for its
// end. A program named without a "/" is looked up through the caller's PATH.
// Returns the wait status as waitpid gives it (decode with WIFEXITED and WEXITSTATUS, or
// ExitStatus below), or -1 when the program could not be started. Interrupted waits are resumed.
int RunProcess(const std::vector<std::string>& arguments, const ProcessOptions& options = {});

// Starts the program as RunProcess does but does not wait: returns its process id, or -1.
int StartProcess(const std::vector<std::string>& arguments, const ProcessOptions& options = {});

// Waits for a process that StartProcess started: its wait status, or -1.
int WaitForProcess(int processId);

// The exit status that a wait status carries, or -1 when the process did not exit by itself
// (ended by a signal) or the status is -1.
int ExitStatus(int waitStatus);
} // namespace Zandrel::Platform
