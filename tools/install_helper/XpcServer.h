#pragma once

#include <atomic>
#include <string>

struct xpc_object_s;

namespace Zandrel::InstallHelper
{
class HelperService;

// Serves the helper commands as a privileged mach service: every request's "message" data is
// one command, answered with a reply whose "message" data is the helper's answer. A peer that
// is neither root nor the blessing user gets the refusal as the answer to every request.
// Started and stopped by its owner's thread; handlers run on the XPC connection threads.
class XpcServer final
{
public:
    XpcServer(std::string serviceName, HelperService& service);
    ~XpcServer();
    XpcServer(const XpcServer&) = delete;
    XpcServer& operator=(const XpcServer&) = delete;

    // Listens and then asks itself for its version, so that true means clients are answered.
    // onFailure is called, on a connection thread, when the listener ends by itself.
    bool Start(void (*onFailure)());
    void Stop();

private:
    void OnPeer(xpc_object_s* peer);

    const std::string mServiceName;
    HelperService& mService;
    xpc_object_s* mListener = nullptr;
    std::atomic<bool> mStopping{false};
};
} // namespace Zandrel::InstallHelper
