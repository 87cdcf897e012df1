#pragma once

#include "ipc/HelperProtocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Zandrel::UpdateManager
{
// The privileged install helper's channel: its name, its bless and the command texts it takes.
inline constexpr const char* HelperClientName = "updater";
using IPC::HelperCreateSharedFolderCommand;
using IPC::HelperInstallCommand;
using IPC::HelperLaunchLabel;
using IPC::HelperServiceName;
using IPC::HelperUninstallCommand;
using IPC::HelperVersionCommand;
inline constexpr const char* HelperPlistResource = "InstallHelper-Info.plist";
inline constexpr const char* HelperSuccessReply = "ok";
inline constexpr int HelperTries = 5;
inline constexpr std::chrono::milliseconds HelperPauseAfterTry{100};
inline constexpr std::uint32_t HelperProbeTimeoutMs = 30;
inline constexpr std::uint32_t HelperCommandTimeoutMs = 0;
inline constexpr std::size_t HelperPlistPathBufferSize = 256;

// Sends one command to the install helper, blessing the helper first when it does not answer
// its version probe, when the bundle's "InstallHelper-Info.plist" cannot be read, or when the
// versions differ. True only when the helper answered exactly "ok"; the reason of a false result
// is logged under "install". Blocks the calling thread for the whole exchange, the
// authorisation included, and keeps no state between calls.
bool ExecuteHelperCommand(const std::string& command);

// "INSTALL", a blank, the home folder in quotation marks and a blank when home is given, a
// blank, "COMMAND", a blank and the package path in quotation marks. Nothing is escaped: a
// package path holding a quotation mark must not be sent.
std::string BuildInstallCommand(const std::optional<std::string>& home, const std::string& packagePath);
// The same with GetHomeForInstallCommand as home folder.
std::string BuildInstallCommand(const std::string& packagePath);
// The environment variable HOME as the install command may carry it: nullopt when it is unset,
// and, with a warning line, when it holds a quotation mark or a control character (either would
// change the text that the helper parses).
std::optional<std::string> GetHomeForInstallCommand();

// "UNINSTA", a blank and the uninstaller path, given a quotation mark in front unless it starts
// with one and at the end unless the text then ends with one.
std::string BuildUninstallCommand(const std::string& uninstallerPath);
// False when the uninstall command's path holds a quotation mark inside its enclosing pair: the
// helper would read a different path, so such a command must not be sent.
bool CarriesWholeUninstallerPath(const std::string& uninstallCommand);
} // namespace Zandrel::UpdateManager
