#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Zandrel::Test
{

// A program run as a child of the test process, without a shell. The owner (a fixture) stops it
// in the destructor: SIGTERM, then SIGKILL when it has not ended after a few seconds. The child
// also gets SIGKILL when the test process dies, so no server outlives a crashed test.
// Used from the thread that made it.
class ChildProcess final
{
public:
    // Starts arguments[0] (a full path) with the arguments; standard output and standard error
    // go to outputFile (appended). IsRunning tells whether the start worked.
    ChildProcess(const std::vector<std::string>& arguments, const std::string& outputFile);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False once the child has ended (the exit is collected here).
    bool IsRunning();

    // Stops the child and waits for it; does nothing when it already ended.
    void Stop();

    pid_t GetId() const { return mId; }

private:
    pid_t mId = -1;
};

// Outcome of RunAndCapture.
struct CommandOutput
{
    int exitStatus = -1; // -1 when the program could not be run or was killed
    std::string output;  // standard output only
};

// Runs arguments[0] (a full path) to its end and returns its standard output.
CommandOutput RunAndCapture(const std::vector<std::string>& arguments);

} // namespace Zandrel::Test
