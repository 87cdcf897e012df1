/*
 * Talks to the privileged install helper over IPC and builds the command texts it accepts.
 * ExecuteHelperCommand first probes the helper's version with a short timeout and compares it with
 * the bundled plist. When the helper does not answer or the versions differ, it requests the bless
 * right and re-registers the helper before sending the real command on a new client. The builders
 * quote paths without escaping, so GetHomeForInstallCommand and CarriesWholeUninstallerPath screen
 * the text beforehand.
 */
#include "updatemanager/src/install/HelperCommand.h"

#include "basictools/Log.h"
#include "basictools/PlistDocument.h"
#include "ipc/IPCClient.h"
#include "platform/CoreFoundation.h"
#include "platform/Security.h"
#include "platform/ServiceManagement.h"

#include <cstdlib>
#include <memory>
#include <thread>

namespace Zandrel::UpdateManager
{
namespace
{
using Platform::CFOwner;

struct AuthorizationDeleter
{
    void operator()(AuthorizationOpaqueRef* authorization) const
    {
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    }
};
using AuthorizationOwner = std::unique_ptr<AuthorizationOpaqueRef, AuthorizationDeleter>;

constexpr CLogChannel kLog{"install"};

// One try: the request, then its reply when the request went out.
IPC::IPCErrorCode SendAndWait(IPC::IMessageClient& client, const std::string& text, std::string& reply)
{
    IPC::IPCErrorCode code = client.SendRequest(text, true);
    if (!code)
        code = client.WaitReply(reply);
    return code;
}

// Up to HelperTries tries with a pause after each; the code of the last try.
IPC::IPCErrorCode SendWithRetries(IPC::IMessageClient& client, const std::string& text, std::string& reply)
{
    IPC::IPCErrorCode code = IPC::IPCErrorCode(IPC::IPCErrorCode::ConnectionError);
    for (int attempt = 0; attempt < HelperTries; ++attempt)
    {
        code = SendAndWait(client, text, reply);
        // The pause follows every try, the successful one included, so even a first-try answer
        // costs 100 ms, and five failed tries cost at least 500 ms plus their timeouts.
        std::this_thread::sleep_for(HelperPauseAfterTry);
        if (!code)
            break;
    }
    return code;
}

// The helper version that the main bundle's "InstallHelper-Info.plist" describes; nullopt when
// the file cannot be found or its path does not fit the buffer.
std::optional<std::string> BundledHelperVersion()
{
    CFOwner<CFStringRef> name(
        CFStringCreateWithCString(kCFAllocatorDefault, HelperPlistResource, kCFStringEncodingUTF8));
    CFOwner<CFURLRef> url(CFBundleCopyResourceURL(CFBundleGetMainBundle(), name.Get(), nullptr, nullptr));
    if (!url.Get())
        return std::nullopt;
    CFOwner<CFStringRef> path(CFURLCopyFileSystemPath(url.Get(), kCFURLPOSIXPathStyle));
    char buffer[HelperPlistPathBufferSize];
    // The conversion fails when the path and its terminating zero need more than the 256-byte
    // buffer, which gives nullopt and so a bless.
    if (!path.Get() || !CFStringGetCString(path.Get(), buffer, sizeof buffer, kCFStringEncodingUTF8))
        return std::nullopt;
    PlistDocument plist(buffer);
    return plist.mTopDict ? GetBundleVersion(plist) : std::string();
}

bool NeedsBlessing()
{
    IPC::IPCClient probe(HelperClientName, HelperServiceName, HelperProbeTimeoutMs, true, true);
    std::string reply;
    // A code that tests true is a failed exchange: a helper that never answers is treated as
    // missing and gets blessed.
    if (SendWithRetries(probe, HelperVersionCommand, reply))
        return true;
    const std::optional<std::string> expected = BundledHelperVersion();
    // The reply must equal the bundled version text exactly; an installed helper answering "1.2"
    // against a bundled "1.3" leads to a new bless.
    return !expected || *expected != reply;
}

bool BlessHelper()
{
    AuthorizationRef created = nullptr;
    if (AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kAuthorizationFlagDefaults, &created) !=
        errAuthorizationSuccess)
        return false;
    AuthorizationOwner authorization(created);
    AuthorizationItem right{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
    AuthorizationRights rights{1, &right};
    // Allowing interaction lets the system ask the user for credentials, blocking this thread
    // until the user answers. Extend and preauthorize obtain the right now rather than inside
    // SMJobBless.
    const AuthorizationFlags flags = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
                                     kAuthorizationFlagPreAuthorize;
    if (AuthorizationCopyRights(authorization.get(), &rights, kAuthorizationEmptyEnvironment, flags,
                                nullptr) != errAuthorizationSuccess)
        return false;
    CFOwner<CFStringRef> label(
        CFStringCreateWithCString(kCFAllocatorDefault, HelperLaunchLabel, kCFStringEncodingUTF8));
    return SMJobBless(kSMDomainSystemLaunchd, label.Get(), authorization.get(), nullptr);
}
} // namespace

bool ExecuteHelperCommand(const std::string& command)
{
    if (NeedsBlessing())
    {
        kLog.Log(LogLevel::Warning, "Need to InstallHelper");
        if (!BlessHelper())
        {
            kLog.Log(LogLevel::Error, "Failed to InstallHelper");
            return false;
        }
    }

    IPC::IPCClient client(HelperClientName, HelperServiceName, HelperCommandTimeoutMs, true, true);
    std::string reply;
    // The exchange must have gone through and the reply must equal HelperSuccessReply exactly; any
    // other text is a failure.
    const bool succeeded = !SendWithRetries(client, command, reply) && reply == HelperSuccessReply;
    if (!succeeded)
        kLog.Log(LogLevel::Error, "Failed to execute " + command);
    return succeeded;
}

std::string BuildInstallCommand(const std::optional<std::string>& home, const std::string& packagePath)
{
    // With home "/Users/a" and package "/tmp/p.pkg", HelperInstallCommand is followed by `
    // "/Users/a"  COMMAND "/tmp/p.pkg"`, with two blanks before COMMAND. Without a home, two
    // blanks separate the command word from COMMAND.
    std::string command = std::string(HelperInstallCommand) + " ";
    if (home)
        command += "\"" + *home + "\" ";
    command += " COMMAND \"" + packagePath + "\"";
    return command;
}

std::string BuildInstallCommand(const std::string& packagePath)
{
    return BuildInstallCommand(GetHomeForInstallCommand(), packagePath);
}

std::optional<std::string> GetHomeForInstallCommand()
{
    const char* home = std::getenv("HOME");
    if (!home)
        return std::nullopt;
    for (const char* character = home; *character; ++character)
        if (*character == '"' || static_cast<unsigned char>(*character) < 0x20 || *character == 0x7f)
        {
            kLog.Log(LogLevel::Warning,
                     "HOME holds a double quote or a control character; the silent install is "
                     "sent without a home folder");
            return std::nullopt;
        }
    return std::string(home);
}

std::string BuildUninstallCommand(const std::string& uninstallerPath)
{
    std::string command = std::string(HelperUninstallCommand) + " ";
    // Marks already at the ends are kept, not doubled: a path given bare and one given in
    // quotation marks both end up inside one pair of marks.
    if (uninstallerPath.empty() || uninstallerPath.front() != '"')
        command += '"';
    command += uninstallerPath;
    if (command.back() != '"')
        command += '"';
    return command;
}

bool CarriesWholeUninstallerPath(const std::string& uninstallCommand)
{
    const std::size_t open = uninstallCommand.find('"');
    if (open == std::string::npos)
        return true;
    const std::size_t next = uninstallCommand.find('"', open + 1);
    // The second mark must be the last character: a command ending in "/a/b" passes, while one
    // ending in "/a"b" has a mark inside the pair and fails.
    return next == std::string::npos || next == uninstallCommand.size() - 1;
}
} // namespace Zandrel::UpdateManager
