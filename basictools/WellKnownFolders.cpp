/*
 * Maps well-known folder indices to fixed paths, expanding a leading "~" from HOME. Also finds the
 * file path of the loaded module that holds this code.
 */
#include "basictools/WellKnownFolders.h"

#include "basictools/StringTools.h"

#include <climits>
#include <cstdlib>
#include <iostream>

#include <dlfcn.h>

namespace
{
// Indexed by SpecialFolder, so the order must match the enum values.
const char* const FolderTexts[] = {
    "/Library/", "", "", "~/Desktop/", "~/Downloads/", "~/", "/", "~/Documents/",
};
constexpr unsigned FolderCount = sizeof(FolderTexts) / sizeof(FolderTexts[0]);
} // namespace

bool GetSpecialFolder(SpecialFolder folder, std::string& out)
{
    const auto index = static_cast<unsigned>(folder);
    if (index >= FolderCount)
        return false;
    out = FolderTexts[index];
    if (!out.empty() && out[0] == '~')
    {
        if (const char* home = std::getenv("HOME"))
            out.replace(0, 1, home);
    }
    return true;
}

std::string GetDyLibFullPath()
{
    Dl_info info{};
    // Any address inside this module identifies it, so the function's own address is used.
    if (dladdr(reinterpret_cast<const void*>(&GetDyLibFullPath), &info) == 0 || info.dli_fname == nullptr)
    {
        std::cerr << "dladdr failed" << std::endl;
        return std::string();
    }
    std::string path = info.dli_fname;
    if (path.empty() || path[0] != '/')
    {
        char resolved[PATH_MAX] = {};
        // When realpath fails, the relative name is kept.
        if (realpath(info.dli_fname, resolved) != nullptr)
            path = resolved;
    }
    return ReplaceAll(path, "/./", "/");
}

std::string GetParentFolder(const std::string& path)
{
    const std::size_t last = path.find_last_not_of("/\\");
    if (last == std::string::npos)
        return std::string();
    const std::size_t slash = path.rfind('/', last);
    // "/a/b/" gives "/a", while "/a" and "a" both give empty, so a folder at the root has no
    // parent here.
    if (slash == std::string::npos || slash == 0)
        return std::string();
    return path.substr(0, slash);
}

std::string GetPathSeparator()
{
    return "/";
}
