// The stand-in privileged install helper: serves the helper commands as the mach service
// "com.Zandrel.InstallHelper" and, with --socket PATH, in the socket frame on PATH.
//
// Environment: ZANDREL_INSTALL_ROOT (default "/"), ZANDREL_BLESSED_UID (the user besides root
// whose connections are taken; default none), ZANDREL_LAUNCHD_READY_FD (gets one byte once
// every transport serves). Ends on SIGTERM, SIGINT or SIGHUP.

#include "basictools/PlistDocument.h"
#include "ipc/HelperProtocol.h"
#include "tools/install_helper/EmbeddedInfoPlist.h"
#include "tools/install_helper/FrameServer.h"
#include "tools/install_helper/HelperService.h"
#include "tools/install_helper/XpcServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using namespace Zandrel::InstallHelper;

namespace
{
const char* const kServiceName = Zandrel::IPC::HelperLaunchLabel;

struct Options
{
    std::optional<std::string> mSocketPath;
    bool mXpc = true;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--socket" && i + 1 < argc)
            options.mSocketPath = argv[++i];
        else if (argument == "--no-xpc")
            options.mXpc = false;
        else
            return false;
    }
    return options.mXpc || options.mSocketPath;
}

std::string EmbeddedVersion()
{
    return GetBundleVersion(PlistDocument::FromText(EmbeddedInfoPlist));
}

std::optional<uid_t> BlessedUid()
{
    const char* text = std::getenv("ZANDREL_BLESSED_UID");
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value >= static_cast<unsigned long>(static_cast<uid_t>(-1)))
        return std::nullopt;
    return static_cast<uid_t>(value);
}

void ReportReady()
{
    const char* text = std::getenv("ZANDREL_LAUNCHD_READY_FD");
    if (!text || !*text)
        return;
    const int fd = std::atoi(text);
    const char byte = 1;
    if (fd >= 0 && write(fd, &byte, 1) == 1)
        close(fd);
}

void EndOnListenerFailure()
{
    kill(getpid(), SIGTERM);
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fprintf(stderr, "usage: %s [--socket PATH] [--no-xpc]\n", argv[0]);
        return 2;
    }

    // Blocked before any thread starts, so that only sigwait below takes them.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    HelperSettings settings;
    settings.mVersion = EmbeddedVersion();
    if (const char* root = std::getenv("ZANDREL_INSTALL_ROOT"); root && *root)
        settings.mInstallRoot = root;
    // Without a recorded blessing user only root is taken.
    settings.mBlessedUid = BlessedUid().value_or(0);
    HelperService service(settings);

    std::unique_ptr<FrameServer> frameServer;
    if (options.mSocketPath)
    {
        frameServer = std::make_unique<FrameServer>(*options.mSocketPath, service);
        if (!frameServer->Start())
        {
            std::fprintf(stderr, "install helper: cannot serve %s\n", options.mSocketPath->c_str());
            return 1;
        }
    }
    std::unique_ptr<XpcServer> xpcServer;
    if (options.mXpc)
    {
        xpcServer = std::make_unique<XpcServer>(kServiceName, service);
        if (!xpcServer->Start(&EndOnListenerFailure))
        {
            std::fprintf(stderr, "install helper: cannot serve %s\n", kServiceName);
            return 1;
        }
    }
    ReportReady();

    int received = 0;
    sigwait(&endSignals, &received);
    service.Close();
    if (xpcServer)
        xpcServer->Stop();
    if (frameServer)
        frameServer->Stop();
    return 0;
}
