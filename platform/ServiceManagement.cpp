#include "platform/ServiceManagement.h"

#include "platform/FileDescriptor.h"
#include "platform/Process.h"
#include "platform/Security_internal.h"
#include "platform/WriteAll.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

const CFStringRef kSMDomainSystemLaunchd = CFSTR("kSMDomainSystemLaunchd");
const CFStringRef kSMDomainUserLaunchd = CFSTR("kSMDomainUserLaunchd");

namespace fs = std::filesystem;

namespace
{
using Zandrel::Platform::CFOwner;
using Zandrel::Platform::FileDescriptor;
using Zandrel::Platform::WriteAll;

constexpr int kReadyTimeoutMs = 10000;
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr int kJobReadyFd = 3;

std::string ToText(CFStringRef text)
{
    char buffer[1024];
    return CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8) ? std::string(buffer)
                                                                                  : std::string();
}

bool IsSystemDomain(CFStringRef domain)
{
    return domain && ToText(domain) == ToText(kSMDomainSystemLaunchd);
}

// A label names a file in the helper folder: no separators, no dot folders.
bool IsUsableLabel(const std::string& label)
{
    return !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos &&
           label.size() < 200;
}

fs::path HelperFolder()
{
    const char* folder = std::getenv("ZANDREL_PRIVILEGED_HELPER_DIR");
    return (folder && *folder) ? fs::path(folder) : fs::path("/Library/PrivilegedHelperTools");
}

fs::path PidFile(const std::string& label)
{
    return HelperFolder() / (label + ".pid");
}

// Creates the folder when missing; it must then be a folder owned by root that nobody else may
// write, or a local user could swap the executable that runs as root.
bool PrepareHelperFolder(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    struct stat info
    {
    };
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsExecutableFile(const fs::path& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

// Copies source next to target under a temporary name and renames it over target, so that a
// running older helper keeps its file and the new one appears whole.
bool InstallExecutable(const fs::path& source, const fs::path& target)
{
    FileDescriptor input(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.Get() < 0)
        return false;
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    FileDescriptor output(mkostemp(temporary.data(), O_CLOEXEC));
    if (output.Get() < 0)
        return false;
    bool written = true;
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = read(input.Get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            written = count == 0;
            break;
        }
        written = WriteAll(output.Get(), buffer, static_cast<std::size_t>(count));
        if (!written)
            break;
    }
    written = written && fchown(output.Get(), 0, 0) == 0 && fchmod(output.Get(), 0544) == 0 &&
              fsync(output.Get()) == 0;
    output.Reset();
    if (written && rename(temporary.c_str(), target.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

pid_t ReadJobPid(const std::string& label)
{
    std::ifstream file(PidFile(label));
    long pid = 0;
    if (!(file >> pid) || pid <= 1)
        return 0;
    return static_cast<pid_t>(pid);
}

bool IsAlive(pid_t pid)
{
    // A job that is our child has ended only once it is reaped: its /proc entry shows a zombie
    // a little earlier (as soon as its main thread is gone, before the others are), and a
    // zombie left unreaped keeps its process id taken.
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(pid, &status, WNOHANG);
    while (waited < 0 && errno == EINTR);
    if (waited == pid)
        return false;
    if (waited == 0)
        return true;
    // Not our child (a job of an earlier run): a zombie whose parent does not reap it counts as
    // ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The pid file may be stale and its number taken by another process: only a process running
// the job's executable is signalled.
bool RunsExecutable(pid_t pid, const fs::path& executable)
{
    std::error_code error;
    const std::string running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    return !error && (running == executable.string() || running == executable.string() + " (deleted)");
}

bool WaitForEnd(pid_t pid, std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (IsAlive(pid))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool StopJob(const std::string& label)
{
    const pid_t pid = ReadJobPid(label);
    std::error_code error;
    fs::remove(PidFile(label), error);
    if (pid == 0 || !IsAlive(pid) || !RunsExecutable(pid, HelperFolder() / label))
        return false;
    kill(pid, SIGTERM);
    if (!WaitForEnd(pid, kStopGrace))
    {
        kill(pid, SIGKILL);
        WaitForEnd(pid, kStopGrace);
    }
    return true;
}

std::vector<std::string> JobEnvironment()
{
    std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "ZANDREL_BLESSED_UID=" + std::to_string(getuid()),
                                         "ZANDREL_LAUNCHD_READY_FD=" + std::to_string(kJobReadyFd)};
    for (char** entry = environ; entry && *entry; ++entry)
    {
        const std::string variable(*entry);
        if (variable.rfind("ZANDREL_", 0) == 0 && variable.rfind("ZANDREL_BLESSED_UID=", 0) != 0 &&
            variable.rfind("ZANDREL_LAUNCHD_READY_FD=", 0) != 0)
            environment.push_back(variable);
    }
    return environment;
}

// Starts the job and waits until it reports that it serves; 0 when it does not. The job leads
// a session of its own in "/", its standard input and output on /dev/null, its standard error
// the starter's, and the write end of the ready pipe as descriptor kJobReadyFd.
pid_t StartJob(const fs::path& executable)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return 0;
    FileDescriptor readEnd(ready[0]);
    FileDescriptor writeEnd(ready[1]);
    const FileDescriptor null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null)
        return 0;

    Zandrel::Platform::ProcessOptions options;
    options.environment = JobEnvironment();
    options.useEnvironment = true;
    options.descriptors = {{null.Get(), STDOUT_FILENO}, {writeEnd.Get(), kJobReadyFd}};
    options.workingDirectory = "/";
    options.newSession = true;
    const char* tie = std::getenv("ZANDREL_LAUNCHD_TIE_TO_PARENT");
    if (tie && *tie)
        options.parentDeathSignal = SIGKILL;
    const pid_t pid = Zandrel::Platform::StartProcess({executable.string()}, options);
    if (pid <= 0)
        return 0;
    writeEnd.Reset();

    char byte = 0;
    pollfd waitFor{readEnd.Get(), POLLIN, 0};
    int polled;
    do
        polled = poll(&waitFor, 1, kReadyTimeoutMs);
    while (polled < 0 && errno == EINTR);
    if (polled == 1 && read(readEnd.Get(), &byte, 1) == 1)
        return pid;
    kill(pid, SIGKILL);
    WaitForEnd(pid, kStopGrace);
    return 0;
}

bool WritePidFile(const std::string& label, pid_t pid)
{
    std::ofstream file(PidFile(label), std::ios::trunc);
    file << pid << '\n';
    return static_cast<bool>(file.flush());
}
} // namespace

Boolean SMJobBless(CFStringRef domain, CFStringRef executableLabel, AuthorizationRef authorization,
                   CFErrorRef* error)
{
    if (error)
        *error = nullptr;
    const std::string label = ToText(executableLabel);
    if (!IsSystemDomain(domain) || !IsUsableLabel(label) ||
        !AuthorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper))
        return false;

    const CFOwner<CFURLRef> bundleUrl(CFBundleCopyBundleURL(CFBundleGetMainBundle()));
    const CFOwner<CFStringRef> bundlePath(
        bundleUrl ? CFURLCopyFileSystemPath(bundleUrl.Get(), kCFURLPOSIXPathStyle) : nullptr);
    const std::string bundle = bundlePath ? ToText(bundlePath.Get()) : std::string();
    const fs::path source = fs::path(bundle) / "Contents" / "Library" / "LaunchServices" / label;
    const fs::path folder = HelperFolder();
    if (bundle.empty() || !IsExecutableFile(source) || !PrepareHelperFolder(folder))
        return false;

    StopJob(label);
    const fs::path target = folder / label;
    if (!InstallExecutable(source, target))
        return false;
    const pid_t pid = StartJob(target);
    if (pid == 0)
        return false;
    if (!WritePidFile(label, pid))
    {
        kill(pid, SIGKILL);
        WaitForEnd(pid, kStopGrace);
        return false;
    }
    return true;
}

Boolean SMJobRemove(CFStringRef domain, CFStringRef jobLabel, AuthorizationRef, Boolean, CFErrorRef* error)
{
    if (error)
        *error = nullptr;
    const std::string label = ToText(jobLabel);
    if (!IsSystemDomain(domain) || !IsUsableLabel(label))
        return false;
    return StopJob(label);
}
