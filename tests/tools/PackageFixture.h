#pragma once

#include "tools/install_helper/ChildProcess.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Zandrel::InstallHelper
{
// One file of a package made for a test; folders on its way are made as needed.
struct PackageFile
{
    std::string mName;
    std::string mContent;
    mode_t mMode = 0644;
};

// Lays the files out in stage and archives stage with tar ("./"-relative names unless the
// options change them). False when tar fails.
inline bool MakePackage(const std::filesystem::path& stage, const std::filesystem::path& archive,
                        const std::vector<PackageFile>& files, const std::vector<std::string>& options = {})
{
    for (const PackageFile& file : files)
    {
        const std::filesystem::path path = stage / file.mName;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << file.mContent;
        chmod(path.c_str(), file.mMode);
    }
    std::vector<std::string> arguments{"/bin/tar", "--create", "--file", archive.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"--directory", stage.string(), "."});
    return RunProgram(arguments, {"PATH=/usr/bin:/bin", "LC_ALL=C"}) == 0;
}
} // namespace Zandrel::InstallHelper
