#pragma once

#include "ipc/IMessageClient.h"
#include "ipc/IPCClientKind.h"

#include <cstdint>
#include <memory>

namespace Zandrel::IPC
{

// The message client the system creates: owns one transport (XPC or socket) and forwards to
// it, connecting first when asked to. SetName changes this object's name only; the transport
// keeps the name it was built with, and that one is sent as "source". Without a transport (a
// kind that is neither Xpc nor Socket) every send and connect answers ConnectionError and
// WaitReply NoRequestPending. Used by one thread at a time.
class IPCClient final : public IMessageClient
{
public:
    IPCClient(std::string name, std::string service, IPCClientKind kind, NotificationCallback callback,
              std::uint32_t timeoutMs, bool privileged, bool connectNow);
    // Kind Xpc, no notification callback.
    IPCClient(std::string name, std::string service, std::uint32_t timeoutMs, bool privileged,
              bool connectNow);
    // Destroys the transport, which waits for a request in flight.
    ~IPCClient() override;

    IPCErrorCode Send(const std::string& message, bool autoConnect) override;
    IPCErrorCode SendRequest(const std::string& message, bool autoConnect) override;
    IPCErrorCode WaitReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

private:
    IPCErrorCode Forward(const std::string& message, bool autoConnect, bool request);

    std::unique_ptr<IMessageClient> mClient;
};

} // namespace Zandrel::IPC
