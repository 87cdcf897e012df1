#pragma once

#include <string>

namespace Zandrel::Platform
{
// Where the macOS system folders that the install jobs use lie on this machine. A path in
// "/Library/" or "/Volumes/" is placed below the install root that the stand-in install helper
// also works in (ZANDREL_INSTALL_ROOT, "/" when unset or empty), so that the shared folder the
// helper's "CREAQVX" creates is the one the updater looks for, and disk images are mounted in
// "<root>/Volumes". Every other path is returned unchanged.
std::string SystemFolderPath(const std::string& macPath);
} // namespace Zandrel::Platform
