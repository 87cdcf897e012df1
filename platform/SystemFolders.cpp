/*
 * Prefixes "/Library/" and "/Volumes/" paths with the install root after trimming its trailing
 * slashes, e.g. root "/tmp/r//" and "/Library/X" give "/tmp/r/Library/X".
 */
#include "platform/SystemFolders.h"

#include <cstdlib>

namespace Zandrel::Platform
{
std::string SystemFolderPath(const std::string& macPath)
{
    if (macPath.rfind("/Library/", 0) != 0 && macPath.rfind("/Volumes/", 0) != 0)
        return macPath;
    const char* variable = std::getenv("ZANDREL_INSTALL_ROOT");
    std::string root = variable && *variable ? variable : "/";
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root == "/" ? macPath : root + macPath;
}
} // namespace Zandrel::Platform
