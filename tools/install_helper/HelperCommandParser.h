#pragma once

#include <optional>
#include <string>

namespace Zandrel::InstallHelper
{
enum class HelperCommandKind
{
    Invalid,
    Version,
    CreateSharedFolder,
    Install,
    Uninstall
};

// One command text taken apart, without a shell: quoted texts run from a quotation mark to the
// next (the uninstaller path to the last), nothing is unescaped.
struct HelperCommand
{
    HelperCommandKind mKind = HelperCommandKind::Invalid;
    std::optional<std::string> mHome; // INSTALL only, when the command carries a home folder
    std::string mPath;                // the package of INSTALL, the uninstaller of UNINSTA
};

// Accepts exactly "GETVERSION", "CREAQVX", "INSTALL" ["\"home\" "] " COMMAND \"package\"" and
// "UNINSTA \"path\""; anything else is Invalid.
HelperCommand ParseHelperCommand(const std::string& text);
} // namespace Zandrel::InstallHelper
