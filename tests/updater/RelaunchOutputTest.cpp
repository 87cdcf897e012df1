// What the updater wrote without a line end must reach its output file before the relaunched
// product replaces the process: into a file, standard output is fully buffered, and execv drops
// whatever is still in the buffer.
#include "updater/ProcessEnd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Zandrel::Updater
{
namespace
{

// The exit status of the child, or -1 when it did not end within ten seconds (it is killed then).
int WaitBounded(pid_t child)
{
    int status = 0;
    for (int i = 0; i < 1000; ++i)
    {
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

TEST(RelaunchOutputTest, OutputWithoutALineEndSurvivesTheRelaunch)
{
    char name[] = "/tmp/zandrel-relaunch-output-XXXXXX";
    const int file = mkstemp(name);
    ASSERT_GE(file, 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        dup2(file, STDOUT_FILENO);
        std::cout << "Update status not handled: 1";
        std::printf("%s", "|");
        RelaunchProduct({"\"/bin/echo\"", "\"relaunched\""});
        _exit(99); // execv failed
    }
    close(file);

    EXPECT_EQ(WaitBounded(child), 0);
    std::ifstream in(name, std::ios::binary);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(name);
    EXPECT_EQ(output, "Update status not handled: 1|\"relaunched\"\n");
}

} // namespace
} // namespace Zandrel::Updater
