#include "platform/Process.h"
#include "platform/FileDescriptor.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Zandrel::Platform
{
namespace
{
using Test::ReadWholeFile;
using Test::ScratchFolder;

// Runs the program with its output into a file of the folder; {exit status, output}.
std::pair<int, std::string> RunAndRead(const ScratchFolder& folder, const std::vector<std::string>& arguments,
                                       ProcessOptions options = {})
{
    options.outputFile = folder.Join("output");
    unlink(options.outputFile.c_str());
    const int status = ExitStatus(RunProcess(arguments, options));
    return {status, ReadWholeFile(options.outputFile)};
}

struct ExitCase
{
    const char* mLabel;
    std::vector<std::string> mArguments;
    int mExitStatus;
};

void PrintTo(const ExitCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ProcessExitTest : public testing::TestWithParam<ExitCase>
{
};

TEST_P(ProcessExitTest, GivesTheExitStatusBack)
{
    EXPECT_EQ(ExitStatus(RunProcess(GetParam().mArguments)), GetParam().mExitStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProcessExitTest,
    testing::Values(ExitCase{"Success", {"/bin/sh", "-c", "exit 0"}, 0},
                    ExitCase{"Failure", {"/bin/sh", "-c", "exit 3"}, 3},
                    ExitCase{"HighStatus", {"/bin/sh", "-c", "exit 255"}, 255},
                    ExitCase{"KilledBySignal", {"/bin/sh", "-c", "kill -KILL $$"}, -1},
                    ExitCase{"FoundThroughPath", {"true"}, 0},
                    ExitCase{"ArgumentsReachTheProgram", {"/bin/sh", "-c", "exit $1", "sh", "9"}, 9}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.mLabel); });

TEST(ProcessTest, ReportsAProgramThatCannotStart)
{
    ScratchFolder folder;
    const std::string plain = folder.WriteFile("plain", "data").string();
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {""}, {"/nonexistent/program"}, {"zandrel-no-such-program"}, {plain}, {folder.Join("")}})
    {
        EXPECT_EQ(RunProcess(arguments), -1) << (arguments.empty() ? "(none)" : arguments[0]);
        EXPECT_EQ(StartProcess(arguments), -1);
    }
    EXPECT_EQ(WaitForProcess(-1), -1);
    EXPECT_EQ(ExitStatus(-1), -1);
}

TEST(ProcessTest, RefusesAnOutputFileThatCannotBeMade)
{
    ProcessOptions options;
    options.outputFile = "/nonexistent/folder/output";
    EXPECT_EQ(RunProcess({"/bin/true"}, options), -1);
}

TEST(ProcessTest, LooksABareNameUpThroughTheCallersPath)
{
    ScratchFolder folder;
    const std::string program =
        folder.WriteFile("bin/zandrel-probe", "#!/bin/sh\necho found \"$@\"\n").string();
    chmod(program.c_str(), 0755);
    folder.WriteFile("first/zandrel-probe", "not executable");
    const std::string saved = std::getenv("PATH");
    setenv("PATH", (folder.Join("first") + ":" + folder.Join("bin") + ":/usr/bin:/bin").c_str(), 1);

    const auto [status, output] = RunAndRead(folder, {"zandrel-probe", "x"});

    // An empty entry is the caller's working folder, also for a child that starts elsewhere.
    char* const caller = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(folder.Join("bin").c_str()), 0);
    setenv("PATH", ":/usr/bin:/bin", 1);
    ProcessOptions elsewhere;
    elsewhere.workingDirectory = "/";
    const auto fromHere = RunAndRead(folder, {"zandrel-probe", "y"}, elsewhere);
    EXPECT_EQ(chdir(caller), 0);
    std::free(caller);

    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "found x\n");
    EXPECT_EQ(fromHere, std::make_pair(0, std::string("found y\n")));
}

TEST(ProcessTest, GivesStandardInputFromDevNullAndNoOtherDescriptor)
{
    ScratchFolder folder;
    const FileDescriptor inherited(open("/dev/zero", O_RDONLY));
    ASSERT_TRUE(inherited);

    EXPECT_EQ(RunAndRead(folder, {"/bin/readlink", "/proc/self/fd/0"}),
              std::make_pair(0, std::string("/dev/null\n")));
    // The number may be taken by a file of the program's own, but not by the caller's /dev/zero.
    const std::string output =
        RunAndRead(folder, {"/bin/readlink", "/proc/self/fd/" + std::to_string(inherited.Get())}).second;
    EXPECT_EQ(output.find("/dev/zero"), std::string::npos) << output;
    // The program reads its standard input to the end at once instead of waiting.
    EXPECT_EQ(RunAndRead(folder, {"/bin/cat"}), std::make_pair(0, std::string()));
}

TEST(ProcessTest, HandsOverTheDescriptorsAskedFor)
{
    ScratchFolder folder;
    const FileDescriptor zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
    const FileDescriptor null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero && null);
    ProcessOptions options;
    // A swap: the source of the second move is the target of the first.
    options.descriptors = {{zero.Get(), null.Get()}, {null.Get(), zero.Get()}};
    const std::string script = "readlink /proc/self/fd/" + std::to_string(zero.Get()) + " /proc/self/fd/" +
                               std::to_string(null.Get());

    EXPECT_EQ(RunAndRead(folder, {"/bin/sh", "-c", script}, options),
              std::make_pair(0, std::string("/dev/null\n/dev/zero\n")));

    options.descriptors = {{zero.Get(), 7}};
    EXPECT_EQ(RunAndRead(folder, {"/bin/readlink", "/proc/self/fd/7"}, options),
              std::make_pair(0, std::string("/dev/zero\n")));
}

// Targets handed to a child, among a spread of inheritable descriptors of the caller's.
struct DescriptorSpreadCase
{
    const char* mLabel;
    std::vector<int> mTargets;
};

void PrintTo(const DescriptorSpreadCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ProcessDescriptorSpreadTest : public testing::TestWithParam<DescriptorSpreadCase>
{
};

// The child's descriptors as ls lists them: "number -> target" for each, but for the one that
// ls itself holds on the listed folder.
std::map<int, std::string> ChildDescriptors(const std::string& listing)
{
    std::map<int, std::string> descriptors;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
    {
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        const std::size_t numberStart = line.rfind(' ', arrow - 1) + 1;
        const std::string target = line.substr(arrow + 4);
        if (target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
            target.compare(target.size() - 3, 3, "/fd") == 0)
            continue;
        descriptors[std::stoi(line.substr(numberStart, arrow - numberStart))] = target;
    }
    return descriptors;
}

TEST_P(ProcessDescriptorSpreadTest, GivesTheChildOnlyStandardOnesAndTheChosen)
{
    ScratchFolder folder;
    // Inheritable descriptors on every free number up to 200, and one far above.
    std::vector<FileDescriptor> spread;
    for (;;)
    {
        FileDescriptor opened(open("/dev/null", O_RDONLY));
        ASSERT_TRUE(opened);
        const int number = opened.Get();
        spread.push_back(std::move(opened));
        if (number >= 200)
            break;
    }
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int far = static_cast<int>(std::min<rlim_t>(1000, limit.rlim_cur - 1));
    spread.emplace_back(fcntl(spread.front().Get(), F_DUPFD, far));
    ASSERT_TRUE(spread.back());
    const FileDescriptor zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero);
    ProcessOptions options;
    std::map<int, std::string> expected;
    for (const int target : GetParam().mTargets)
    {
        options.descriptors.emplace_back(zero.Get(), target);
        expected[target] = "/dev/zero";
    }
    options.outputFile = folder.Join("output");
    expected[0] = "/dev/null";
    expected[1] = options.outputFile;
    expected[2] = options.outputFile;

    const int status = ExitStatus(RunProcess({"/bin/ls", "-ln", "/proc/self/fd/"}, options));

    ASSERT_EQ(status, 0);
    const std::string listing = ReadWholeFile(options.outputFile);
    EXPECT_EQ(ChildDescriptors(listing), expected) << listing;
}

INSTANTIATE_TEST_SUITE_P(Targets, ProcessDescriptorSpreadTest,
                         testing::Values(DescriptorSpreadCase{"NoneChosen", {}},
                                         DescriptorSpreadCase{"LowOnesWithGaps", {4, 9}},
                                         DescriptorSpreadCase{"RightAboveStandardError", {3}},
                                         DescriptorSpreadCase{"LowAndHigh", {5, 150}},
                                         DescriptorSpreadCase{"AboveTheSpread", {300}}),
                         [](const testing::TestParamInfo<DescriptorSpreadCase>& info)
                         { return std::string(info.param.mLabel); });

TEST(ProcessTest, AppendsStandardOutputAndErrorToTheOutputFile)
{
    ScratchFolder folder;
    const std::string file = folder.WriteFile("log", "before\n").string();
    ProcessOptions options;
    options.outputFile = file;

    EXPECT_EQ(ExitStatus(RunProcess({"/bin/sh", "-c", "echo out; echo err >&2"}, options)), 0);

    EXPECT_EQ(ReadWholeFile(file), "before\nout\nerr\n");
    options.outputFile = folder.Join("new");
    EXPECT_EQ(ExitStatus(RunProcess({"/bin/true"}, options)), 0);
    struct stat info
    {
    };
    ASSERT_EQ(stat(options.outputFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ProcessTest, GivesTheEnvironmentAskedForOrTheCallersOwn)
{
    ScratchFolder folder;
    setenv("ZANDREL_PROCESS_TEST", "inherited", 1);
    ProcessOptions options;
    options.environment = {"ONLY=this", "SECOND=too"};
    options.useEnvironment = true;

    const auto given = RunAndRead(folder, {"/usr/bin/env"}, options);
    const auto inherited = RunAndRead(folder, {"/usr/bin/env"});

    unsetenv("ZANDREL_PROCESS_TEST");
    EXPECT_EQ(given, std::make_pair(0, std::string("ONLY=this\nSECOND=too\n")));
    EXPECT_NE(inherited.second.find("ZANDREL_PROCESS_TEST=inherited\n"), std::string::npos);
}

TEST(ProcessTest, RunsTheProgramAskedForUnderTheNameGiven)
{
    ScratchFolder folder;
    ProcessOptions options;
    options.program = "sh";

    EXPECT_EQ(RunAndRead(folder, {"zandrel-name", "-c", "echo $0"}, options),
              std::make_pair(0, std::string("zandrel-name\n")));
    options.program = "/nonexistent/program";
    EXPECT_EQ(RunProcess({"/bin/true"}, options), -1);
}

TEST(ProcessTest, StartsInTheWorkingFolderAskedFor)
{
    ScratchFolder folder;
    const std::string program = folder.WriteFile("work/probe", "#!/bin/sh\npwd\n").string();
    chmod(program.c_str(), 0755);
    ProcessOptions options;
    options.workingDirectory = folder.Join("work");

    EXPECT_EQ(RunAndRead(folder, {"./probe"}, options), std::make_pair(0, folder.Join("work") + "\n"));
    options.workingDirectory = folder.Join("missing");
    EXPECT_EQ(RunProcess({"/bin/pwd"}, options), -1);
}

TEST(ProcessTest, LeadsASessionOfItsOwnOnlyWhenAsked)
{
    const std::vector<std::string> leads{"/bin/sh", "-c", "set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ]"};
    ProcessOptions options;
    EXPECT_EQ(ExitStatus(RunProcess(leads, options)), 1);
    options.newSession = true;
    EXPECT_EQ(ExitStatus(RunProcess(leads, options)), 0);
}

TEST(ProcessTest, GivesTheChildDefaultSignalHandling)
{
    struct sigaction ignore
    {
    };
    struct sigaction previous
    {
    };
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &previous);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, &blocked, &mask);

    const int ignored = RunProcess({"/bin/sh", "-c", "kill -TERM $$; exit 7"});
    const int masked = RunProcess({"/bin/sh", "-c", "kill -USR1 $$; exit 7"});

    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGTERM, &previous, nullptr);
    ASSERT_TRUE(WIFSIGNALED(ignored));
    EXPECT_EQ(WTERMSIG(ignored), SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(masked));
    EXPECT_EQ(WTERMSIG(masked), SIGUSR1);
}

TEST(ProcessTest, EndsWithTheThreadThatStartedItWhenAsked)
{
    ProcessOptions options;
    options.parentDeathSignal = SIGKILL;
    int pid = -1;
    std::thread starter([&] { pid = StartProcess({"/bin/sleep", "20"}, options); });
    starter.join();
    ASSERT_GT(pid, 0);

    const int status = WaitForProcess(pid);

    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}
} // namespace
} // namespace Zandrel::Platform
