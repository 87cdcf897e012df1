#pragma once

#include "ipc/IMessageClient.h"
#include "platform/xpc.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>

namespace Zandrel::IPC
{

// The XPC transport: talks to the mach service "com.Zandrel." plus the service name, among the
// privileged (system-domain) services when asked to. Each message is a dictionary with the
// client's name as "source" (string) and the text as "message" (data). Replies arrive on a
// system thread and are handed to WaitReply through a promise; WaitReply waits at most the
// time-out (0: without limit) and, when it runs out, cancels the connection. Owned and used by
// one thread at a time; the connection's handlers touch only the connected flag, the reply
// text and the promise, and never reach a client once it has disconnected from them.
class XPCClient final : public IMessageClient
{
public:
    XPCClient(std::string name, std::string service, NotificationCallback callback, std::uint32_t timeoutMs,
              bool privileged, bool connectNow);
    // Disconnects: cancels the connection and waits for the outcome of a request in flight.
    ~XPCClient() override;

    // ConnectionError when there is no connection to send on (auto-connect off, never connected).
    IPCErrorCode Send(const std::string& message, bool autoConnect) override;
    IPCErrorCode SendRequest(const std::string& message, bool autoConnect) override;
    IPCErrorCode WaitReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

    // Ends the connection; a request in flight is awaited and its outcome discarded.
    void Disconnect();

private:
    struct HandlerGate;

    void OnEvent(xpc_object_t event);
    void OnReply(xpc_object_t reply);
    // RequestPending, or ConnectionError when there is no connection to send on.
    IPCErrorCode PrepareSend(bool autoConnect);
    xpc_object_t MakeMessage(const std::string& message) const;
    IPCErrorCode TakePendingReply();

    xpc_connection_t mConnection = nullptr;
    std::atomic<bool> mConnected{false};
    std::future<IPCErrorCode> mPendingReply;
    std::promise<IPCErrorCode> mReplyPromise;
    std::string mReply;
    std::uint32_t mTimeoutMs;
    bool mPrivileged;
    NotificationCallback mNotificationCallback;
    // Lets the current connection's handlers reach this client until Disconnect closes it.
    std::shared_ptr<HandlerGate> mGate;
};

} // namespace Zandrel::IPC
