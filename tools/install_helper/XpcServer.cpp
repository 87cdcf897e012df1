/*
 * Serves helper commands over XPC as a privileged mach service. Start makes and resumes a
 * listener, then sends itself a version request to prove it answers. Each new peer goes to OnPeer,
 * which asks the service whether its effective user id is accepted and, if so, answers every
 * dictionary message with the service's reply. Every handler reaches the service only through the
 * shared Gate, under a shared lock. Stop takes that lock exclusively, so it waits for handlers in
 * flight, then clears the service pointer so that later handlers do nothing.
 */
#include "tools/install_helper/XpcServer.h"

#include "ipc/HelperProtocol.h"
#include "platform/xpc.h"
#include "tools/install_helper/HelperService.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace Zandrel::InstallHelper
{
namespace
{
// Start reports false when no answer comes within this time.
constexpr auto kSelfCheckLimit = std::chrono::seconds(5);

// Empty when the request has no "message" data; the bytes are copied with their length, so zero
// bytes are kept.
std::string MessageText(xpc_object_t dictionary)
{
    std::size_t length = 0;
    const void* bytes = xpc_dictionary_get_data(dictionary, "message", &length);
    return bytes ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

void SendReply(xpc_connection_t peer, xpc_object_t request, const std::string& text)
{
    xpc_object_t reply = xpc_dictionary_create_reply(request);
    // No reply can be made for a request that did not ask for one; nothing is sent then.
    if (!reply)
        return;
    xpc_dictionary_set_string(reply, "source", "InstallHelper");
    xpc_dictionary_set_data(reply, "message", text.data(), text.size());
    xpc_connection_send_message(peer, reply);
    xpc_release(reply);
}

// Sends "GETVERSION" to the service and reports whether any answer came back.
bool AnswersItself(const std::string& serviceName)
{
    xpc_connection_t connection = xpc_connection_create_mach_service(serviceName.c_str(), nullptr,
                                                                     XPC_CONNECTION_MACH_SERVICE_PRIVILEGED);
    xpc_connection_set_event_handler(connection, [](xpc_object_t) {});
    xpc_connection_resume(connection);
    // The promise is shared with the reply handler, which may still run after a timeout has
    // returned from here. An error object as the reply sets false.
    auto answered = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = answered->get_future();
    xpc_object_t request = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_string(request, "source", "InstallHelper");
    xpc_dictionary_set_data(request, "message", IPC::HelperVersionCommand,
                            std::strlen(IPC::HelperVersionCommand));
    xpc_connection_send_message_with_reply(
        connection, request, nullptr,
        [answered](xpc_object_t reply) { answered->set_value(xpc_get_type(reply) == XPC_TYPE_DICTIONARY); });
    xpc_release(request);
    const bool ok = outcome.wait_for(kSelfCheckLimit) == std::future_status::ready && outcome.get();
    xpc_connection_cancel(connection);
    xpc_release(connection);
    return ok;
}
} // namespace

struct XpcServer::Gate
{
    std::shared_mutex mMutex;
    HelperService* mService = nullptr; // null once the server stopped
};

XpcServer::XpcServer(std::string serviceName, HelperService& service)
    : mServiceName(std::move(serviceName)), mGate(std::make_shared<Gate>())
{
    mGate->mService = &service;
}

XpcServer::~XpcServer()
{
    Stop();
}

bool XpcServer::Start(void (*onFailure)())
{
    mListener = xpc_connection_create_mach_service(mServiceName.c_str(), nullptr,
                                                   XPC_CONNECTION_MACH_SERVICE_LISTENER |
                                                       XPC_CONNECTION_MACH_SERVICE_PRIVILEGED);
    if (!mListener)
        return false;
    // The gate is captured by value, so handlers still running after the server is gone keep it
    // alive.
    xpc_connection_set_event_handler(mListener,
                                     [gate = mGate, onFailure](xpc_object_t event)
                                     {
                                         if (xpc_get_type(event) == XPC_TYPE_CONNECTION)
                                         {
                                             OnPeer(gate, event);
                                             return;
                                         }
                                         // onFailure only runs while the service is still set. The
                                         // invalidation that Stop's own cancel causes comes after
                                         // mService was cleared, so it is ignored.
                                         std::shared_lock<std::shared_mutex> lock(gate->mMutex);
                                         if (event == XPC_ERROR_CONNECTION_INVALID && gate->mService &&
                                             onFailure)
                                             onFailure();
                                     });
    xpc_connection_resume(mListener);
    return AnswersItself(mServiceName);
}

void XpcServer::Stop()
{
    if (!mListener)
        return;
    {
        // This waits until every handler holding the shared lock has left. After it, each handler
        // sees null.
        std::unique_lock<std::shared_mutex> lock(mGate->mMutex);
        mGate->mService = nullptr;
    }
    // mListener is cleared first, so a second Stop, such as the destructor's, returns at once.
    xpc_connection_t listener = mListener;
    mListener = nullptr;
    xpc_connection_cancel(listener);
    xpc_release(listener);
}

void XpcServer::OnPeer(const std::shared_ptr<Gate>& gate, xpc_connection_t peer)
{
    {
        std::shared_lock<std::shared_mutex> lock(gate->mMutex);
        if (!gate->mService)
            return; // stopped: the unresumed peer is closed
        // The lock is held across AcceptsPeer, so Stop cannot clear the service during the call.
        if (!gate->mService->AcceptsPeer(xpc_connection_get_euid(peer)))
        {
            xpc_connection_cancel(peer); // refused: closed at once, nothing read
            return;
        }
    }
    xpc_connection_set_event_handler(peer,
                                     [gate, peer](xpc_object_t message)
                                     {
                                         // Error events on the peer are not dictionaries and are
                                         // ignored.
                                         if (xpc_get_type(message) != XPC_TYPE_DICTIONARY)
                                             return;
                                         // Shared: a version probe is answered while a command runs.
                                         std::shared_lock<std::shared_mutex> lock(gate->mMutex);
                                         if (!gate->mService)
                                             return;
                                         // Handle runs under the shared lock, so Stop waits for a
                                         // running command to finish.
                                         SendReply(peer, message,
                                                   gate->mService->Handle(MessageText(message)));
                                     });
    xpc_connection_resume(peer);
}
} // namespace Zandrel::InstallHelper
