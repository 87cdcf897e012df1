#include "updater/ProcessEnd.h"

#include "basictools/Log.h"
#include "updater/UpdaterCommandLine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

namespace Zandrel::Updater
{

namespace
{
void FlushStandardStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}
} // namespace

void ReleaseProcessOutput()
{
    // While a log file is open std::cout writes into it: flush it there, then close the file,
    // which points std::cout back at the terminal.
    FlushStandardStreams();
    CLog::GetInstance();
    CLog::DestroyInstance();
    FlushStandardStreams();
}

void EndProcessNow(int status)
{
    ReleaseProcessOutput();
    std::_Exit(status);
}

void ReportFailure(const std::string& reason)
{
    std::cerr << "updater: " << reason << std::endl;
}

int RelaunchProduct(const std::vector<std::string>& arguments)
{
    const std::vector<std::string> elements = arguments;
    std::vector<char*> argumentVector;
    argumentVector.reserve(elements.size() + 1);
    for (const std::string& element : elements)
        argumentVector.push_back(const_cast<char*>(element.c_str()));
    argumentVector.push_back(nullptr);
    const std::string program = RelaunchProgramPath(elements.front());

    // execv keeps the signal mask, and the network library blocks SIGPIPE in this thread: the
    // product must start with nothing blocked, as it would from the system. Unblocked while still
    // ignored, so that a SIGPIPE pending from a broken connection is dropped, not delivered.
    sigset_t none;
    sigset_t previous;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &previous);
    std::signal(SIGPIPE, SIG_DFL);
    ReleaseProcessOutput();
    execv(program.c_str(), argumentVector.data());
    const int error = errno;

    std::signal(SIGPIPE, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ReportFailure("cannot relaunch \"" + program + "\": " + std::strerror(error));
    return 1;
}

} // namespace Zandrel::Updater
