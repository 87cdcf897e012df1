#pragma once

#include <string>
#include <vector>

namespace Zandrel::Platform
{
// What a child process is given. By default it inherits the caller's environment; standard
// output and standard error go where the caller's go.
struct ProcessOptions
{
    // "NAME=value" texts; used instead of the caller's environment when useEnvironment is set.
    std::vector<std::string> environment;
    bool useEnvironment = false;
    // When not empty, standard output and standard error are appended to this file.
    std::string outputFile;
};

// Stand-in for posix_spawn plus waitpid: runs arguments[0] with the arguments, without a shell,
// with standard input from /dev/null and no descriptor of the caller's beyond standard output and
// error, and waits for its end. A program named without a "/" is looked up through PATH.
// Returns the wait status as waitpid gives it (decode with WIFEXITED and WEXITSTATUS), or -1
// when the program could not be started. Interrupted waits are resumed.
int RunProcess(const std::vector<std::string>& arguments, const ProcessOptions& options = {});

// Starts the program as RunProcess does but does not wait: returns its process id, or -1.
int StartProcess(const std::vector<std::string>& arguments, const ProcessOptions& options = {});

// Waits for a process that StartProcess started: its wait status, or -1.
int WaitForProcess(int processId);
} // namespace Zandrel::Platform
