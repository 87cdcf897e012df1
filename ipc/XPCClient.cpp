/*
 * Sends messages to an XPC mach service and hands replies from the system's handler threads to the
 * calling thread through a promise and future pair. Reconnect builds a connection whose event and
 * reply handlers reach the client only through a shared gate. Disconnect empties that gate under
 * its mutex, so a handler already running finishes first and any later one finds no owner. For a
 * request, SendRequest sets up the promise and sends. WaitReply or Disconnect then takes the
 * future, which frees the client for its next request.
 */
#include "ipc/XPCClient.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace Zandrel::IPC
{

// Shared by the client and every handler block of one connection; the mutex keeps handler calls
// and Disconnect's clearing of mOwner from overlapping.
struct XPCClient::HandlerGate
{
    std::mutex mMutex;
    XPCClient* mOwner = nullptr;
};

XPCClient::XPCClient(std::string name, std::string service, NotificationCallback callback,
                     std::uint32_t timeoutMs, bool privileged, bool connectNow)
    : IMessageClient(std::move(name), std::move(service)), mTimeoutMs(timeoutMs), mPrivileged(privileged),
      mNotificationCallback(std::move(callback))
{
    if (connectNow)
    {
        Connect();
    }
}

XPCClient::~XPCClient()
{
    Disconnect();
}

std::pair<IPCErrorCode, bool> XPCClient::Connect()
{
    // The second value tells whether this call made the connection; an existing one is kept as it
    // is.
    if (mConnected)
    {
        return {IPCSuccess, false};
    }
    return {Reconnect(), true};
}

IPCErrorCode XPCClient::Reconnect()
{
    Disconnect();
    // A fresh promise and an empty future: a request of the old connection can no longer be waited
    // for, and PrepareSend sees none pending.
    mReplyPromise = std::promise<IPCErrorCode>();
    mPendingReply = std::future<IPCErrorCode>();
    // Set before the connection exists; only an error event other than interruption clears it,
    // which is what Disconnect's wait loop watches for.
    mConnected = true;

    const std::string serviceName = "com.Zandrel." + mService;
    mConnection = xpc_connection_create_mach_service(
        serviceName.c_str(), nullptr, mPrivileged ? XPC_CONNECTION_MACH_SERVICE_PRIVILEGED : 0);
    // A new gate for each connection, so the old connection's handlers keep only the old, emptied
    // gate.
    mGate = std::make_shared<HandlerGate>();
    mGate->mOwner = this;
    xpc_connection_set_event_handler(mConnection,
                                     [gate = mGate](xpc_object_t event)
                                     {
                                         std::lock_guard<std::mutex> lock(gate->mMutex);
                                         if (gate->mOwner != nullptr)
                                         {
                                             gate->mOwner->OnEvent(event);
                                         }
                                     });
    xpc_connection_resume(mConnection);
    // The system reaches the service lazily: a missing one shows only in a reply or an event.
    return IPCSuccess;
}

void XPCClient::Disconnect()
{
    if (mConnected && mConnection != nullptr)
    {
        xpc_connection_cancel(mConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Blocks until the reply handler sets the promise; after the cancel that outcome is a
    // ConnectionError, and it is discarded.
    if (mPendingReply.valid())
    {
        TakePendingReply();
    }
    // Polls at most ten times for 10 ms each, waiting for the event handler to report the invalid
    // connection by clearing mConnected.
    for (int i = 0; i < 10 && mConnected; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mConnection != nullptr)
    {
        // A late event of the old connection must find no client behind it.
        {
            // Taking the mutex waits out a handler that is already inside the gate.
            std::lock_guard<std::mutex> lock(mGate->mMutex);
            mGate->mOwner = nullptr;
        }
        mGate.reset();
        xpc_release(mConnection);
        mConnection = nullptr;
    }
    mConnected = false;
}

void XPCClient::OnEvent(xpc_object_t event)
{
    if (xpc_get_type(event) == XPC_TYPE_ERROR)
    {
        if (event == XPC_ERROR_TERMINATION_IMMINENT)
        {
            xpc_connection_cancel(mConnection); // the invalid-connection event follows
        }
        else if (event != XPC_ERROR_CONNECTION_INTERRUPTED)
        {
            mConnected = false;
        }
        return;
    }
    // A dictionary from the service is a notification; one without a data "message" entry is
    // ignored.
    if (xpc_get_type(event) == XPC_TYPE_DICTIONARY && mNotificationCallback)
    {
        size_t length = 0;
        const void* bytes = xpc_dictionary_get_data(event, "message", &length);
        if (bytes != nullptr)
        {
            mNotificationCallback(std::string(static_cast<const char*>(bytes), length));
        }
    }
}

void XPCClient::OnReply(xpc_object_t reply)
{
    // Error objects other than an invalid or interrupted connection give ReplyError.
    IPCErrorCode code(IPCErrorCode::ReplyError);
    if (reply == XPC_ERROR_CONNECTION_INVALID || reply == XPC_ERROR_CONNECTION_INTERRUPTED)
    {
        code = IPCErrorCode::ConnectionError;
    }
    else if (xpc_get_type(reply) != XPC_TYPE_ERROR)
    {
        size_t length = 0;
        const void* bytes = xpc_dictionary_get_data(reply, "message", &length);
        // A reply without a data "message" entry still succeeds, with the reply text left empty as
        // SendRequest cleared it.
        if (bytes != nullptr)
        {
            mReply.assign(static_cast<const char*>(bytes), length);
        }
        code = IPCErrorCode::Success;
    }
    // Moved out first: the waiter may replace the member as soon as the value is set.
    std::promise<IPCErrorCode> promise = std::move(mReplyPromise);
    // set_value throws future_error when the promise has no shared state or already holds a value;
    // the outcome then has no waiter and is dropped.
    try
    {
        promise.set_value(code);
    }
    catch (const std::future_error&)
    {
    }
}

xpc_object_t XPCClient::MakeMessage(const std::string& message) const
{
    const char* keys[] = {"source", "message"};
    xpc_object_t values[] = {xpc_string_create(mName.c_str()),
                             xpc_data_create(message.data(), message.size())};
    xpc_object_t dictionary = xpc_dictionary_create(keys, values, 2);
    // The dictionary retains its values, so the local references are released once it is made.
    xpc_release(values[0]);
    xpc_release(values[1]);
    return dictionary;
}

IPCErrorCode XPCClient::PrepareSend(bool autoConnect)
{
    // Only one request may be outstanding until WaitReply or Disconnect takes its future.
    if (mPendingReply.valid())
    {
        return IPCErrorCode::RequestPending;
    }
    if (autoConnect)
    {
        Connect(); // lazy: a missing service shows only later
    }
    // With auto-connect off and no earlier connection, there is nothing to send on.
    return mConnection != nullptr ? IPCSuccess : IPCErrorCode(IPCErrorCode::ConnectionError);
}

IPCErrorCode XPCClient::Send(const std::string& message, bool autoConnect)
{
    const IPCErrorCode ready = PrepareSend(autoConnect);
    // A code that tests true is a failure; success tests false.
    if (ready)
    {
        return ready;
    }
    xpc_object_t dictionary = MakeMessage(message);
    xpc_connection_send_message(mConnection, dictionary);
    xpc_release(dictionary);
    return IPCSuccess;
}

IPCErrorCode XPCClient::SendRequest(const std::string& message, bool autoConnect)
{
    const IPCErrorCode ready = PrepareSend(autoConnect);
    if (ready)
    {
        return ready;
    }
    // The future exists before the send, so a reply that arrives at once still finds a promise
    // with a waiter.
    mReplyPromise = std::promise<IPCErrorCode>();
    mPendingReply = mReplyPromise.get_future();
    mReply.clear();
    xpc_object_t dictionary = MakeMessage(message);
    // The reply handler goes through the gate like the event handler, so a reply after Disconnect
    // reaches no client.
    xpc_connection_send_message_with_reply(mConnection, dictionary, nullptr,
                                           [gate = mGate](xpc_object_t reply)
                                           {
                                               std::lock_guard<std::mutex> lock(gate->mMutex);
                                               if (gate->mOwner != nullptr)
                                               {
                                                   gate->mOwner->OnReply(reply);
                                               }
                                           });
    xpc_release(dictionary);
    return IPCSuccess;
}

IPCErrorCode XPCClient::WaitReply(std::string& reply)
{
    if (!mPendingReply.valid())
    {
        return IPCErrorCode::NoRequestPending;
    }
    // A time-out of 0 skips the timed wait and blocks in TakePendingReply until the reply comes.
    if (mTimeoutMs != 0 &&
        mPendingReply.wait_for(std::chrono::milliseconds(mTimeoutMs)) != std::future_status::ready)
    {
        // The cancelled request delivers its outcome (ConnectionError) and the late answer is
        // lost with the connection.
        xpc_connection_cancel(mConnection);
        const IPCErrorCode outcome = TakePendingReply();
        if (!outcome)
        {
            reply = mReply; // answered just before the cancel took effect
        }
        return outcome;
    }
    const IPCErrorCode outcome = TakePendingReply();
    reply = mReply;
    return outcome;
}

IPCErrorCode XPCClient::TakePendingReply()
{
    // Moving the future out leaves mPendingReply invalid, which lets PrepareSend accept the next
    // request even when get throws.
    std::future<IPCErrorCode> pending = std::move(mPendingReply);
    try
    {
        return pending.get();
    }
    catch (const std::future_error&)
    {
        // A promise destroyed or replaced without a value yields broken_promise, reported as a
        // lost connection.
        return IPCErrorCode::ConnectionError;
    }
}

} // namespace Zandrel::IPC
