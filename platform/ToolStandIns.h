#pragma once

#include <string>

namespace Zandrel::Platform
{
// The macOS tools that the install jobs run, by the names the system's code uses:
// "/usr/bin/hdiutil", "umount" and "/usr/bin/open" (exactly these texts) become stand-in
// programs of the same base name in the folder named by ZANDREL_TOOL_STANDINS, or, when that is
// unset or empty, in the main bundle's "Contents/Helpers". Every other program is returned
// unchanged. A missing stand-in is not looked for elsewhere: starting it then fails.
std::string MapToolStandIn(const std::string& program);
} // namespace Zandrel::Platform
