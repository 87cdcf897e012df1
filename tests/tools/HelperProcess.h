#pragma once

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Zandrel::InstallHelper
{
// A program run for a test: started with an argument list and environment, its standard
// output collected; Wait gives its exit status. The child ends with the test process.
class TestProcess final
{
public:
    // When ready is set, the child gets ZANDREL_LAUNCHD_READY_FD and the constructor waits
    // (at most ten seconds) for its byte; IsReady tells whether it came.
    TestProcess(std::vector<std::string> arguments, std::vector<std::string> environment, bool ready)
    {
        int output[2];
        int readyPipe[2];
        if (pipe2(output, O_CLOEXEC) != 0 || pipe2(readyPipe, O_CLOEXEC) != 0)
            return;
        if (ready)
            environment.push_back("ZANDREL_LAUNCHD_READY_FD=3");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        mPid = fork();
        if (mPid == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(output[1], STDOUT_FILENO);
            dup2(readyPipe[1], 3);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(output[1]);
        close(readyPipe[1]);
        mOutput = output[0];
        if (ready)
        {
            pollfd wait{readyPipe[0], POLLIN, 0};
            char byte = 0;
            mReady = poll(&wait, 1, 10000) == 1 && read(readyPipe[0], &byte, 1) == 1;
        }
        close(readyPipe[0]);
    }
    ~TestProcess()
    {
        if (mPid > 0 && !mWaited)
        {
            kill(mPid, SIGTERM);
            Wait();
        }
        if (mOutput >= 0)
            close(mOutput);
    }
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    bool IsReady() const { return mReady; }

    // Its exit status, -1 when it did not exit normally; reads its output to the end first.
    int Wait()
    {
        char buffer[512];
        for (ssize_t count; mOutput >= 0 && (count = read(mOutput, buffer, sizeof buffer)) > 0;)
            mText.append(buffer, static_cast<std::size_t>(count));
        int status = 0;
        mWaited = true;
        if (mPid <= 0 || waitpid(mPid, &status, 0) != mPid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Output() const { return mText; }

private:
    pid_t mPid = -1;
    int mOutput = -1;
    bool mReady = false;
    bool mWaited = false;
    std::string mText;
};
} // namespace Zandrel::InstallHelper
