#pragma once

#include <memory>
#include <string>

struct xpc_object_s;

namespace Zandrel::InstallHelper
{
class HelperService;

// Serves the helper commands as a privileged mach service: every request's "message" data is
// one command, answered with a reply whose "message" data is the helper's answer. The
// connection of a peer that is neither root nor the blessing user is closed at once.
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
    struct Gate;
    static void OnPeer(const std::shared_ptr<Gate>& gate, xpc_object_s* peer);

    const std::string mServiceName;
    // Handlers of the listener and of its peers may still run on connection threads after
    // Stop (peers outlive the listener), so they reach the service only through this gate,
    // which Stop closes once every handler in flight has left it.
    std::shared_ptr<Gate> mGate;
    xpc_object_s* mListener = nullptr;
};
} // namespace Zandrel::InstallHelper
