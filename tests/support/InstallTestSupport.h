#pragma once

#include "platform/Process.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchFolder.h"
#include "support/StatusTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

// Tools of the install tests and the update manager's install fixtures: real archives, real disk
// images, the user's stand-in for the "open" tool, checks of what is mounted, and the statuses'
// printer. A test target that includes this header defines ZANDREL_TOOL_STANDIN_DIR.
namespace Zandrel::Test
{
namespace fs = std::filesystem;

// The folder of the hdiutil, umount and open stand-ins this build made.
inline const char* const StandInFolder = ZANDREL_TOOL_STANDIN_DIR;

inline bool RunTool(const std::vector<std::string>& arguments, const std::string& folder = std::string())
{
    Platform::ProcessOptions options;
    options.workingDirectory = folder;
    options.outputFile = "/dev/null";
    return Platform::ExitStatus(Platform::RunProcess(arguments, options)) == 0;
}

inline void WriteFile(const fs::path& path, const std::string& contents, mode_t mode = 0644)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    chmod(path.c_str(), mode);
}

// The file's contents; empty when it cannot be read.
inline std::string ReadText(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// An archive of everything in folder, made by the zip tool (names relative to folder).
inline bool ZipFolder(const fs::path& folder, const fs::path& archive)
{
    return RunTool({"/usr/bin/zip", "-r", "-q", archive.string(), "."}, folder.string());
}

// A read-only squashfs disk image of folder.
inline bool MakeDiskImage(const fs::path& folder, const fs::path& image)
{
    return RunTool(
        {"/usr/bin/mksquashfs", folder.string(), image.string(), "-quiet", "-noappend", "-no-progress"});
}

// A package in the stand-in helper's format: a plain tar of folder.
inline bool MakeTarPackage(const fs::path& folder, const fs::path& package)
{
    return RunTool({"/bin/tar", "--create", "--file", package.string(), "--directory", folder.string(), "."});
}

// Every regular file and link below folder, as relative paths.
inline std::vector<std::string> ListTree(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (!it->is_directory(error) || it->is_symlink(error))
            names.push_back(it->path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// What is installed, as it is: each path below the folder with its kind, its permission bits, and
// its bytes or its link's target.
inline std::map<std::string, std::string> SnapshotTree(const fs::path& folder)
{
    std::map<std::string, std::string> items;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(folder))
    {
        struct stat status = {};
        lstat(item.path().c_str(), &status);
        const std::string mode = std::to_string(status.st_mode & 07777);
        const std::string name = item.path().lexically_relative(folder).string();
        if (item.is_symlink())
            items[name] = "link to " + fs::read_symlink(item.path()).string();
        else if (item.is_directory())
            items[name] = "folder " + mode;
        else
            items[name] = "file " + mode + " " + ReadText(item.path());
    }
    return items;
}

// Whether the kernel has something mounted at path.
inline bool IsMounted(const fs::path& path)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string device;
    std::string point;
    std::string rest;
    while (mounts >> device >> point && std::getline(mounts, rest))
    {
        std::string decoded;
        for (std::size_t i = 0; i < point.size(); ++i)
            if (point[i] == '\\' && i + 3 < point.size())
            {
                decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            }
            else
                decoded += point[i];
        if (decoded == path.string())
            return true;
    }
    return false;
}

// Loop devices whose backing file is image.
inline int LoopDevicesBackedBy(const fs::path& image)
{
    const std::string wanted = fs::weakly_canonical(image).string();
    int count = 0;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/block", error))
    {
        if (entry.path().filename().string().rfind("loop", 0) != 0)
            continue;
        std::ifstream file(entry.path() / "loop/backing_file");
        std::string backing;
        if (std::getline(file, backing) && backing == wanted)
            ++count;
    }
    return count;
}

// Waits until the condition holds, at most the limit; whether it held.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The user, as the open stand-in's handler: records every path it is handed, then waits until
// released (at most 30 s) when it is told to hold, and ends with the configured status. Made in
// folder; ZANDREL_OPEN_HANDLER points at it while the object lives.
class OpenHandler final
{
public:
    explicit OpenHandler(const fs::path& folder, int exitStatus = 0, bool hold = false)
        : mFolder(folder), mScript(folder / "open-handler.sh"),
          mStandIns("ZANDREL_TOOL_STANDINS", std::string(StandInFolder)),
          mHandler("ZANDREL_OPEN_HANDLER", mScript.string())
    {
        fs::create_directories(folder);
        std::ostringstream script;
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$1\" >> '" << (folder / "opened").string() << "'\n";
        if (hold)
            script << "i=0\nwhile [ ! -e '" << (folder / "release").string()
                   << "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n";
        script << "exit " << exitStatus << "\n";
        WriteFile(mScript, script.str(), 0755);
    }

    // Paths handed over so far, in order.
    std::vector<std::string> Opened() const
    {
        std::vector<std::string> paths;
        std::ifstream file(mFolder / "opened");
        for (std::string line; std::getline(file, line);)
            paths.push_back(line);
        return paths;
    }
    void Release() const { WriteFile(mFolder / "release", ""); }

private:
    fs::path mFolder;
    fs::path mScript;
    ScopedEnvironment mStandIns;
    ScopedEnvironment mHandler;
};

} // namespace Zandrel::Test
