/*
 * Starts an installer and waits for it, either silently through the helper's install command or
 * visibly through /usr/bin/open, logging each path taken.
 */
#include "updatemanager/src/install/RunInstaller.h"

#include "basictools/Log.h"
#include "platform/Process.h"
#include "updatemanager/src/install/HelperCommand.h"

#include <optional>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"install"};
} // namespace

bool RunInstaller(const std::string& path, bool silent)
{
    kLog.Log(LogLevel::Notice, "Open", silent ? " silent" : "", " installer ", path);
    if (silent)
    {
        const std::optional<std::string> home = GetHomeForInstallCommand();
        // The home, quoted with a trailing space, or empty when there is none; it is used only in
        // the log line.
        const std::string homePart = home ? "\"" + *home + "\" " : std::string();
        kLog.Log(LogLevel::Notice, "Silent install started (home: ", homePart, ")");
        // A double quote in the path refuses the install before any command is built.
        if (path.find('"') != std::string::npos)
        {
            kLog.Log(LogLevel::Error, "Cannot send a package path holding a double quote: ", path);
            return false;
        }
        return ExecuteHelperCommand(BuildInstallCommand(home, path));
    }
    const int status = Platform::RunProcess({"/usr/bin/open", "-W", path});
    if (status != 0)
        kLog.Log(LogLevel::Error, "Could not open installer ", path, " (returned ", status, ")");
    return status == 0;
}

} // namespace Zandrel::UpdateManager
