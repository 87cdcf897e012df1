/*
 * Starts a test's child program through Platform::StartProcess and follows it to its end by
 * polling waitpid. The constructor can route standard output into an unlinked temporary file and
 * can pass a readiness pipe whose write end the child finds at descriptor 3. IsRunning,
 * EndsWithin, Wait and Stop all hand an ended child to Collect, which stores the status, reads any
 * captured output and sets mId to -1. Once mId is -1, a later Stop or Wait makes no waitpid or
 * kill call.
 */
#include "support/ChildProcess.h"

#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace Zandrel::Test
{
namespace
{

constexpr int kReadyFd = 3;
constexpr int kReadyTimeoutMs = 10000;
constexpr auto kStopGrace = std::chrono::seconds(3);

// An unnamed file that the child writes its output to; read back once it has ended, so that a
// chatty child never blocks on a full pipe.
Platform::FileDescriptor MakeCaptureFile()
{
    // mkostemp replaces the six X characters; unlinking at once leaves only the descriptor, so the
    // file goes away when the last copy of it is closed.
    char name[] = "/tmp/zandrel-output-XXXXXX";
    Platform::FileDescriptor file(mkostemp(name, O_CLOEXEC));
    if (file)
        unlink(name);
    return file;
}

std::string ReadFrom(int fd)
{
    std::string text;
    char buffer[4096];
    // pread from an explicit offset reads from the start, whatever file position the child's
    // writes left; EINTR retries, and end of file or an error returns what was read so far.
    for (off_t offset = 0;;)
    {
        const ssize_t count = pread(fd, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
}

bool WaitForByte(int fd)
{
    pollfd waitFor{fd, POLLIN, 0};
    int polled;
    do
        polled = poll(&waitFor, 1, kReadyTimeoutMs);
    while (polled < 0 && errno == EINTR);
    char byte = 0;
    // True only when a byte arrived in time; a timeout, a poll error or end of file (the child
    // closed its end without writing) gives false.
    return polled == 1 && read(fd, &byte, 1) == 1;
}

ChildOptions OutputTo(const std::string& outputFile)
{
    ChildOptions options;
    options.outputFile = outputFile;
    return options;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const ChildOptions& options)
{
    Platform::ProcessOptions process;
    process.outputFile = options.outputFile;
    process.workingDirectory = options.workingDirectory;
    process.parentDeathSignal = SIGKILL;
    if (options.environment)
    {
        process.environment = *options.environment;
        process.useEnvironment = true;
    }
    if (options.captureOutput && options.outputFile.empty())
    {
        mCapture = MakeCaptureFile();
        if (!mCapture)
            return;
        process.descriptors.emplace_back(mCapture.Get(), STDOUT_FILENO);
    }
    process.descriptors.insert(process.descriptors.end(), options.descriptors.begin(),
                               options.descriptors.end());
    Platform::FileDescriptor readyRead;
    Platform::FileDescriptor readyWrite;
    if (options.waitUntilReady)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        readyRead.Reset(ends[0]);
        readyWrite.Reset(ends[1]);
        process.descriptors.emplace_back(readyWrite.Get(), kReadyFd);
        const std::string variable = "ZANDREL_LAUNCHD_READY_FD=" + std::to_string(kReadyFd);
        if (!process.useEnvironment)
        {
            // The variable has to sit on top of the test's own environment, so that environment is
            // copied first when the options gave none.
            for (char** entry = environ; entry && *entry; ++entry)
                process.environment.emplace_back(*entry);
            process.useEnvironment = true;
        }
        process.environment.push_back(variable);
    }

    mId = Platform::StartProcess(arguments, process);
    // Closing the parent's write end right after the start lets the read end reach end of file
    // when the child exits without writing, so WaitForByte returns at once instead of after ten
    // seconds.
    readyWrite.Reset();
    if (mId > 0 && readyRead)
        mReady = WaitForByte(readyRead.Get());
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& outputFile)
    : ChildProcess(arguments, OutputTo(outputFile))
{
}

ChildProcess::~ChildProcess()
{
    Stop();
}

void ChildProcess::Collect(int waitStatus)
{
    mExitStatus = Platform::ExitStatus(waitStatus);
    mId = -1;
    if (mCapture)
        mOutput = ReadFrom(mCapture.Get());
}

bool ChildProcess::IsRunning()
{
    if (mId <= 0)
        return false;
    int status = 0;
    pid_t done;
    do
        done = waitpid(mId, &status, WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == 0)
        return true;
    // A waitpid error collects with -1 in place of a wait status, so the child counts as ended
    // either way.
    Collect(done == mId ? status : -1);
    return false;
}

bool ChildProcess::EndsWithin(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (IsRunning())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int ChildProcess::Wait(std::chrono::milliseconds limit)
{
    if (EndsWithin(limit))
        return mExitStatus;
    Stop();
    return -1;
}

void ChildProcess::Stop()
{
    if (!IsRunning())
        return;
    kill(mId, SIGTERM);
    // Three seconds after SIGTERM, then SIGKILL and three more; if it still has not ended, mId
    // stays set and a later IsRunning can collect it.
    if (!EndsWithin(kStopGrace))
    {
        kill(mId, SIGKILL);
        EndsWithin(kStopGrace);
    }
}

CommandOutput RunAndCapture(const std::vector<std::string>& arguments, ChildOptions options)
{
    // Set on the copy, so the caller's options are unchanged; a non-empty outputFile still wins,
    // since the constructor captures only when outputFile is empty.
    options.captureOutput = true;
    ChildProcess child(arguments, options);
    CommandOutput result;
    result.exitStatus = child.Wait();
    result.output = child.Output();
    return result;
}

} // namespace Zandrel::Test
