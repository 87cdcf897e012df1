// A stand-in for a product that the updater relaunches. It appends what it was started with to
// the file named by ZANDREL_STUB_RECORD: "version", its version, "sigpipe", "ignored" or
// "default" (what it inherited for SIGPIPE), "blocked", the numbers of the signals it inherited
// blocked (joined by ",", empty when none), then each element of its argument vector, every
// field ended by a zero byte, so that tests compare the bytes exactly.
// Its name and version are the "CFBundleName" and "CFBundleVersion" of the Info.plist in the
// bundle around it (<bundle>/Contents/MacOS/<program> next to <bundle>/Contents/Info.plist). It
// prints both on standard output and exits with status 42 (or ZANDREL_STUB_STATUS), so that a
// caller can tell it ran.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>

namespace
{
std::string ReadInfoPlist()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    std::ifstream file(program.parent_path().parent_path() / "Info.plist");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string ReadKey(const std::string& plist, const std::string& key, const std::string& fallback)
{
    std::smatch match;
    if (std::regex_search(plist, match, std::regex("<key>" + key + "</key>\\s*<string>([^<]*)</string>")))
        return match[1];
    return fallback;
}

std::string ListBlockedSignals()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    std::string list;
    for (int signal = 1; signal < NSIG; ++signal)
    {
        if (sigismember(&blocked, signal) != 1)
            continue;
        if (!list.empty())
            list += ',';
        list += std::to_string(signal);
    }
    return list;
}
} // namespace

int main(int argc, char* argv[])
{
    const std::string plist = ReadInfoPlist();
    const std::string version = ReadKey(plist, "CFBundleVersion", "unknown");
    if (const char* record = std::getenv("ZANDREL_STUB_RECORD"); record != nullptr && *record != '\0')
    {
        std::ofstream file(record, std::ios::binary | std::ios::app);
        struct sigaction pipeAction = {};
        sigaction(SIGPIPE, nullptr, &pipeAction);
        const char* pipeDisposition = pipeAction.sa_handler == SIG_IGN ? "ignored" : "default";
        file << "version" << '\0' << version << '\0' << "sigpipe" << '\0' << pipeDisposition << '\0'
             << "blocked" << '\0' << ListBlockedSignals() << '\0';
        for (int index = 0; index < argc; ++index)
            file << argv[index] << '\0';
    }
    std::cout << ReadKey(plist, "CFBundleName", "Zandrel stub product") << " " << version << std::endl;
    const char* status = std::getenv("ZANDREL_STUB_STATUS");
    return status != nullptr && *status != '\0' ? std::atoi(status) : 42;
}
