#pragma once

#include <string>
#include <vector>

namespace Zandrel::InstallHelper
{
// Runs a program by argument list, without a shell, with standard input from /dev/null and the
// environment given ("NAME=value" texts), and waits for it. arguments[0] is the program's path.
// Returns its exit status, or -1 when it could not be started or was ended by a signal.
int RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
} // namespace Zandrel::InstallHelper
