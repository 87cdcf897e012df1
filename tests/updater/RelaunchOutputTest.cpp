// What the updater wrote without a line end must reach its output file before the relaunched
// product replaces the process: into a file, standard output is fully buffered, and execv drops
// whatever is still in the buffer. And the product must not inherit the updater's signal state.
#include "updater/ProcessEnd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Zandrel::Updater::Test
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

    // What this process still holds unwritten would otherwise be written by the child too.
    std::fflush(nullptr);
    std::cout.flush();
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

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct SignalCase
{
    const char* name;
    // A SIGPIPE from a broken connection already waits, blocked and ignored, when the relaunch starts.
    bool sigpipePending;
};

class RelaunchSignalTest : public testing::TestWithParam<SignalCase>
{
};

TEST_P(RelaunchSignalTest, ProductStartsWithNothingBlockedAndSigpipeAtItsDefault)
{
    char folder[] = "/tmp/zandrel-relaunch-signals-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string record = std::string(folder) + "/record";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The updater's main thread as the network library leaves it, plus signals of its own.
        std::signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : {SIGPIPE, SIGUSR1, SIGTERM})
            sigaddset(&blocked, signal);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        if (GetParam().sigpipePending)
            raise(SIGPIPE);
        setenv("ZANDREL_STUB_RECORD", record.c_str(), 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        RelaunchProduct({std::string("\"") + ZANDREL_STUB_PRODUCT + "\"", "\"argument\""});
        _exit(99); // execv failed
    }

    EXPECT_EQ(WaitBounded(child), 42) << "the stub product did not run to its end";
    const std::string text = ReadFile(record);
    unlink(record.c_str());
    rmdir(folder);
    std::vector<std::string> fields;
    for (size_t start = 0, end = text.find('\0'); end != std::string::npos; end = text.find('\0', start))
    {
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(fields.size(), 8u) << text;
    EXPECT_EQ(fields[2], "sigpipe");
    EXPECT_EQ(fields[3], "default");
    EXPECT_EQ(fields[4], "blocked");
    EXPECT_EQ(fields[5], "") << "signals still blocked in the product";
    EXPECT_EQ(fields[7], "\"argument\"");
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaunchSignalTest,
                         testing::Values(SignalCase{"NothingPending", false},
                                         SignalCase{"SigpipePending", true}),
                         [](const testing::TestParamInfo<SignalCase>& info)
                         { return std::string(info.param.name); });

} // namespace
} // namespace Zandrel::Updater::Test
