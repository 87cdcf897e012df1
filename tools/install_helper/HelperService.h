#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace Zandrel::InstallHelper
{
struct HelperSettings
{
    std::string mVersion;           // answer to "GETVERSION"
    std::string mInstallRoot = "/"; // packages and the shared folder go below it
    uid_t mBlessedUid = 0;          // the one user besides root whose connections are taken
};

// Carries out the helper commands for every transport. Replies are "ok" or the version on
// success and a text starting with "error: " otherwise. Thread-safe: commands run one at a time.
class HelperService final
{
public:
    explicit HelperService(HelperSettings settings);
    HelperService(const HelperService&) = delete;
    HelperService& operator=(const HelperService&) = delete;

    // Only root, the user who blessed the helper and the helper's own user may give it orders.
    bool AcceptsPeer(uid_t uid) const;
    std::string Handle(const std::string& command);
    // Whether Handle answers the command at once, whatever else runs ("GETVERSION").
    static bool AnswersAtOnce(const std::string& command);
    // Waits for the command in progress; every later command is refused.
    void Close();

private:
    std::string CreateSharedFolder() const;
    std::string Install(const std::optional<std::string>& home, const std::string& package) const;
    std::string Uninstall(const std::string& uninstaller) const;

    const HelperSettings mSettings;
    std::mutex mMutex;
    bool mClosed = false;
};
} // namespace Zandrel::InstallHelper
