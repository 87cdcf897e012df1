#pragma once

#include "ipc/HelperProtocol.h"
#include "platform/CoreFoundation.h"
#include "platform/Security.h"
#include "platform/ServiceManagement.h"
#include "support/ScratchFolder.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Zandrel::Test
{
// Executables built for the tests: the helper the build bundles, and one with an older version.
// A test target that includes this header defines both paths (see tests/platform/CMakeLists.txt).
inline const char* const CurrentHelper = ZANDREL_INSTALL_HELPER;
inline const char* const OldHelper = ZANDREL_OLD_INSTALL_HELPER;
inline const char* const CurrentHelperVersion = "1.0.0";
inline const char* const OldHelperVersion = "0.9.0";

inline std::string InfoPlistWithVersion(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleIdentifier</key><string>" +
           std::string(IPC::HelperLaunchLabel) + "</string>\n<key>CFBundleVersion</key><string>" + version +
           "</string>\n</dict>\n</plist>\n";
}

// A private world for the helper and its blessing, made of folders that every user may pass
// through (so that a refused user reaches the helper's own check): the services folder, the
// helper folder, the install root and the bundles. The environment points the stand-ins at it;
// every job it blessed is stopped when it goes, and a test process that dies takes its helper
// with it. One per test.
class HelperSandbox final
{
public:
    HelperSandbox()
    {
        for (const char* folder : {"services", "helpers", "root", "bundles"})
            std::filesystem::create_directories(mTemp.Join(folder));
        chmod(mTemp.GetPath().c_str(), 0755);
        setenv("ZANDREL_XPC_SYSTEM_SERVICES", mTemp.Join("services").c_str(), 1);
        setenv("ZANDREL_PRIVILEGED_HELPER_DIR", mTemp.Join("helpers").c_str(), 1);
        setenv("ZANDREL_INSTALL_ROOT", mTemp.Join("root").c_str(), 1);
        setenv("ZANDREL_LAUNCHD_TIE_TO_PARENT", "1", 1);
        unsetenv("ZANDREL_AUTHORIZATION_REFUSE");
        unsetenv("ZANDREL_MAIN_BUNDLE");
    }
    ~HelperSandbox()
    {
        SMJobRemove(kSMDomainSystemLaunchd, Label().Get(), nullptr, true, nullptr);
        for (const char* variable :
             {"ZANDREL_XPC_SYSTEM_SERVICES", "ZANDREL_PRIVILEGED_HELPER_DIR", "ZANDREL_INSTALL_ROOT",
              "ZANDREL_LAUNCHD_TIE_TO_PARENT", "ZANDREL_AUTHORIZATION_REFUSE", "ZANDREL_MAIN_BUNDLE"})
            unsetenv(variable);
    }
    HelperSandbox(const HelperSandbox&) = delete;
    HelperSandbox& operator=(const HelperSandbox&) = delete;

    // Lays out <name>.app with the helper executable (when given) and the resource text (when
    // given) as "InstallHelper-Info.plist", and makes it the main bundle.
    std::string UseBundle(const std::string& name, const std::optional<std::string>& helper,
                          const std::optional<std::string>& plistText)
    {
        const std::filesystem::path bundle = mTemp.Join("bundles/" + name + ".app");
        const std::filesystem::path services = bundle / "Contents/Library/LaunchServices";
        const std::filesystem::path resources = bundle / "Contents/Resources";
        std::filesystem::create_directories(services);
        std::filesystem::create_directories(resources);
        std::filesystem::create_directories(bundle / "Contents/MacOS");
        if (helper)
            std::filesystem::copy_file(*helper, services / IPC::HelperLaunchLabel,
                                       std::filesystem::copy_options::overwrite_existing);
        if (plistText)
            std::ofstream(resources / "InstallHelper-Info.plist") << *plistText;
        setenv("ZANDREL_MAIN_BUNDLE", bundle.c_str(), 1);
        return bundle.string();
    }

    // Blesses the main bundle's helper as the updater would, without the version probe. Only root
    // may: anyone else gets false.
    static bool Bless()
    {
        AuthorizationRef authorization = nullptr;
        if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) !=
            errAuthorizationSuccess)
            return false;
        AuthorizationItem right{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
        AuthorizationRights rights{1, &right};
        const bool blessed =
            AuthorizationCopyRights(authorization, &rights, nullptr, kAuthorizationFlagExtendRights,
                                    nullptr) == errAuthorizationSuccess &&
            SMJobBless(kSMDomainSystemLaunchd, Label().Get(), authorization, nullptr);
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
        return blessed;
    }

    // The running helper's process id, 0 when no job is recorded or it has ended.
    pid_t JobPid() const
    {
        std::ifstream file(mTemp.Join("helpers/" + std::string(IPC::HelperLaunchLabel) + ".pid"));
        long pid = 0;
        if (!(file >> pid) || pid <= 1 || kill(static_cast<pid_t>(pid), 0) != 0)
            return 0;
        return static_cast<pid_t>(pid);
    }

    // The helper's launch label as a string to hand to the service management calls.
    static Platform::CFOwner<CFStringRef> Label()
    {
        return Platform::CFOwner<CFStringRef>(
            CFStringCreateWithCString(kCFAllocatorDefault, IPC::HelperLaunchLabel, kCFStringEncodingUTF8));
    }

    std::string Sub(const std::string& name) const { return mTemp.Join(name); }
    std::string Root(const std::string& name) const { return mTemp.Join("root/" + name); }

private:
    ScratchFolder mTemp;
};
} // namespace Zandrel::Test
