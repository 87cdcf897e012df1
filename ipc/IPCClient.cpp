/*
 * Builds the transport that kind chooses, XPC or socket, and passes every operation on to it,
 * handling automatic connection itself. Send and SendRequest go through Forward. Forward connects
 * first when autoConnect is set, then calls the transport with autoConnect off, so the transport
 * never connects a second time.
 */
#include "ipc/IPCClient.h"

#include "ipc/SocketClient.h"
#include "ipc/XPCClient.h"

namespace Zandrel::IPC
{

IPCClient::IPCClient(std::string name, std::string service, IPCClientKind kind, NotificationCallback callback,
                     std::uint32_t timeoutMs, bool privileged, bool connectNow)
    : IMessageClient(std::move(name), std::move(service))
{
    // Any other kind leaves mClient empty, and every later operation then answers from the null
    // checks below.
    if (kind == IPCClientKind::Xpc)
    {
        mClient = std::make_unique<XPCClient>(mName, mService, std::move(callback), timeoutMs, privileged,
                                              connectNow);
    }
    else if (kind == IPCClientKind::Socket)
    {
        mClient = std::make_unique<SocketClient>(mName, mService, std::move(callback), timeoutMs, connectNow);
    }
    // The transport was already built with connectNow set. The result of this further Connect is
    // dropped, so a failure shows only at the next operation.
    if (connectNow)
    {
        Connect();
    }
}

IPCClient::IPCClient(std::string name, std::string service, std::uint32_t timeoutMs, bool privileged,
                     bool connectNow)
    : IPCClient(std::move(name), std::move(service), IPCClientKind::Xpc, nullptr, timeoutMs, privileged,
                connectNow)
{
}

IPCClient::~IPCClient() = default;

IPCErrorCode IPCClient::Send(const std::string& message, bool autoConnect)
{
    return Forward(message, autoConnect, false);
}

IPCErrorCode IPCClient::SendRequest(const std::string& message, bool autoConnect)
{
    return Forward(message, autoConnect, true);
}

IPCErrorCode IPCClient::Forward(const std::string& message, bool autoConnect, bool request)
{
    if (autoConnect)
    {
        // An error code converts to true, so a failed connect returns its code and nothing is
        // sent.
        const auto connected = Connect();
        if (connected.first)
        {
            return connected.first;
        }
    }
    // Reached after a successful auto-connect only when a transport exists, since Connect answers
    // ConnectionError without one.
    if (!mClient)
    {
        return IPCErrorCode::ConnectionError;
    }
    return request ? mClient->SendRequest(message, false) : mClient->Send(message, false);
}

IPCErrorCode IPCClient::WaitReply(std::string& reply)
{
    // With no transport there can be no request in flight.
    return mClient ? mClient->WaitReply(reply) : IPCErrorCode(IPCErrorCode::NoRequestPending);
}

std::pair<IPCErrorCode, bool> IPCClient::Connect()
{
    if (!mClient)
    {
        return {IPCErrorCode::ConnectionError, false};
    }
    return mClient->Connect();
}

IPCErrorCode IPCClient::Reconnect()
{
    return mClient ? mClient->Reconnect() : IPCErrorCode(IPCErrorCode::ConnectionError);
}

} // namespace Zandrel::IPC
