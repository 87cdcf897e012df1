#pragma once

namespace Zandrel::InstallHelper
{
// The helper's own Info.plist, built into the executable (the bundle carries the same text as
// "InstallHelper-Info.plist"), so that a blessed copy outside any bundle still knows its version.
extern const char* const EmbeddedInfoPlist;
} // namespace Zandrel::InstallHelper
