#pragma once

#include "ipc/IPCErrorCode.h"

#include <functional>
#include <string>
#include <utility>

namespace Zandrel::IPC
{

// Receives the text of a message that the service sends on its own; called on a thread of the
// transport, never the caller's.
using NotificationCallback = std::function<void(const std::string&)>;

// A client of one named service that sends short text messages and takes one text reply per
// request. At most one request is in flight: after a successful SendRequest, Send and
// SendRequest answer RequestPending until WaitReply has taken the reply. Used by one thread at
// a time; no operation throws, logs or retries.
class IMessageClient
{
public:
    IMessageClient(std::string name, std::string service);
    virtual ~IMessageClient() = default;
    IMessageClient(const IMessageClient&) = delete;
    IMessageClient& operator=(const IMessageClient&) = delete;

    // Changes this object's own name only.
    virtual void SetName(const std::string& name);
    // Sends one message for which no reply is expected.
    virtual IPCErrorCode Send(const std::string& message, bool autoConnect) = 0;
    // Sends one message and arms the client for its reply; Success means sent, not answered.
    virtual IPCErrorCode SendRequest(const std::string& message, bool autoConnect) = 0;
    // Waits for the armed reply and puts its text into reply; NoRequestPending (reply
    // unchanged) when nothing is armed.
    virtual IPCErrorCode WaitReply(std::string& reply) = 0;
    // Connects unless already connected; the bool is true when this call made a new connection.
    virtual std::pair<IPCErrorCode, bool> Connect() = 0;
    // Drops any connection and connects again.
    virtual IPCErrorCode Reconnect() = 0;

protected:
    std::string mName;    // sent as the "source" of each message
    std::string mService; // the service talked to
};

} // namespace Zandrel::IPC
