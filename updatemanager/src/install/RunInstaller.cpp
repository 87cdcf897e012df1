#include "updatemanager/src/install/RunInstaller.h"

#include "basictools/Log.h"
#include "platform/Process.h"
#include "updatemanager/src/install/HelperCommand.h"

#include <cstdlib>
#include <optional>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr const char* kInstallCategory = "install";

bool HoldsQuoteOrControl(const std::string& text)
{
    for (const char character : text)
    {
        const unsigned char byte = static_cast<unsigned char>(character);
        if (character == '"' || byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

// HOME as the install command carries it. A value with a quotation mark or a control character
// would change the text the helper parses, so it is left out.
std::optional<std::string> HomeForHelper()
{
    const char* home = std::getenv("HOME");
    if (!home)
        return std::nullopt;
    if (HoldsQuoteOrControl(home))
    {
        CLog::GetInstance()->Log(
            kInstallCategory, LogLevel::Warning,
            "HOME holds a double quote or a control character; the silent install is sent "
            "without a home folder");
        return std::nullopt;
    }
    return std::string(home);
}
} // namespace

bool RunInstaller(const std::string& path, bool silent)
{
    CLog* log = CLog::GetInstance();
    log->Log(kInstallCategory, LogLevel::Notice, "Open", silent ? " silent" : "", " installer ", path);
    if (silent)
    {
        const std::optional<std::string> home = HomeForHelper();
        const std::string homePart = home ? "\"" + *home + "\" " : std::string();
        log->Log(kInstallCategory, LogLevel::Notice, "Silent install started (home: ", homePart, ")");
        if (path.find('"') != std::string::npos)
        {
            log->Log(kInstallCategory, LogLevel::Error,
                     "Cannot send a package path holding a double quote: ", path);
            return false;
        }
        return ExecuteHelperCommand(BuildInstallCommand(home, path));
    }
    const int status = Platform::RunProcess({"/usr/bin/open", "-W", path});
    if (status != 0)
        log->Log(kInstallCategory, LogLevel::Error, "Could not open installer ", path, " (returned ", status,
                 ")");
    return status == 0;
}

} // namespace Zandrel::UpdateManager
