#include "tools/install_helper/HelperCommandParser.h"

#include "ipc/HelperProtocol.h"

namespace Zandrel::InstallHelper
{
namespace
{
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A text that is one quotation mark, a content free of quotation marks and a closing mark.
std::optional<std::string> Unquote(const std::string& text)
{
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return std::nullopt;
    std::string content = text.substr(1, text.size() - 2);
    if (content.find('"') != std::string::npos)
        return std::nullopt;
    return content;
}

HelperCommand ParseInstall(const std::string& arguments)
{
    // With a home folder: "\"home\"  COMMAND \"package\""; without: " COMMAND \"package\"".
    HelperCommand command;
    std::string rest = arguments;
    std::optional<std::string> home;
    if (StartsWith(rest, "\""))
    {
        const auto close = rest.find('"', 1);
        if (close == std::string::npos)
            return command;
        home = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!StartsWith(rest, " "))
            return command;
        rest = rest.substr(1);
    }
    const std::string keyword = " COMMAND ";
    if (!StartsWith(rest, keyword))
        return command;
    const std::optional<std::string> package = Unquote(rest.substr(keyword.size()));
    if (!package || package->empty())
        return command;
    command.mKind = HelperCommandKind::Install;
    command.mHome = home;
    command.mPath = *package;
    return command;
}

HelperCommand ParseUninstall(const std::string& arguments)
{
    // The updater sends a path holding quotation marks unchanged, so the path runs from the
    // first mark to the last.
    HelperCommand command;
    if (arguments.size() < 3 || arguments.front() != '"' || arguments.back() != '"')
        return command;
    command.mKind = HelperCommandKind::Uninstall;
    command.mPath = arguments.substr(1, arguments.size() - 2);
    return command;
}
} // namespace

HelperCommand ParseHelperCommand(const std::string& text)
{
    const std::string install = std::string(IPC::HelperInstallCommand) + " ";
    const std::string uninstall = std::string(IPC::HelperUninstallCommand) + " ";
    if (text == IPC::HelperVersionCommand)
        return {HelperCommandKind::Version, std::nullopt, {}};
    if (text == IPC::HelperCreateSharedFolderCommand)
        return {HelperCommandKind::CreateSharedFolder, std::nullopt, {}};
    if (StartsWith(text, install))
        return ParseInstall(text.substr(install.size()));
    if (StartsWith(text, uninstall))
        return ParseUninstall(text.substr(uninstall.size()));
    return {};
}
} // namespace Zandrel::InstallHelper
