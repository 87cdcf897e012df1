#pragma once

#include <string>

namespace Zandrel::UpdateManager
{

// Silent: sends "INSTALL" for the package to the privileged helper and answers its success.
// Otherwise "/usr/bin/open -W PATH", which returns when the opened installer has quit; true only
// for status 0. Both wait without a time limit.
bool RunInstaller(const std::string& path, bool silent);

} // namespace Zandrel::UpdateManager
