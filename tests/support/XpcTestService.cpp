/*
 * Provides XPC test helpers: a services folder exported through two environment variables, a log
 * that turns events and replies into short texts, and a listening service that accepts peers,
 * hands each dictionary request to a responder and then records it. Connection threads write into
 * shared vectors under one mutex and wake readers through one condition variable. Test-side waits
 * are bounded and return whatever has arrived by then. The service's mListenState and mPeers track
 * its lifecycle, and its destructor relies on both to wait until the listener and every peer have
 * ended.
 */
#include "support/XpcTestService.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unistd.h>

namespace Zandrel::Test
{
namespace
{

// Bounds every wait except the destructor's, so a missing event fails a test with partial data
// instead of hanging it.
constexpr auto WaitLimit = std::chrono::seconds(10);

} // namespace

ScopedServicesFolder::ScopedServicesFolder()
{
    // The third argument 1 overwrites any value already in the environment.
    setenv("ZANDREL_XPC_SYSTEM_SERVICES", System().c_str(), 1);
    setenv("ZANDREL_XPC_USER_SERVICES", User().c_str(), 1);
}

ScopedServicesFolder::~ScopedServicesFolder()
{
    // Removes the variables rather than restoring any earlier values.
    unsetenv("ZANDREL_XPC_SYSTEM_SERVICES");
    unsetenv("ZANDREL_XPC_USER_SERVICES");
}

std::string MessageText(xpc_object_t dictionary)
{
    size_t length = 0;
    const void* bytes = xpc_dictionary_get_data(dictionary, "message", &length);
    // The data need not end in a zero byte, so length bounds the copy. A missing key and empty
    // data both give "".
    return bytes != nullptr ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

std::string Describe(xpc_object_t object)
{
    // These error objects are compared by identity; any other non-dictionary object falls through
    // to "error".
    if (object == XPC_ERROR_CONNECTION_INVALID)
    {
        return "invalid";
    }
    if (object == XPC_ERROR_CONNECTION_INTERRUPTED)
    {
        return "interrupted";
    }
    if (object == XPC_ERROR_TERMINATION_IMMINENT)
    {
        return "termination";
    }
    if (xpc_get_type(object) == XPC_TYPE_DICTIONARY)
    {
        size_t length = 0;
        // Presence is checked separately because MessageText gives "" both ways: empty data yields
        // "dict:", a missing key yields "dict-".
        return xpc_dictionary_get_data(object, "message", &length) != nullptr ? "dict:" + MessageText(object)
                                                                              : "dict-";
    }
    return "error";
}

void EventLog::Add(xpc_object_t object)
{
    AddText(Describe(object));
}

void EventLog::AddText(const std::string& entry)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back(entry);
    mChanged.notify_all();
}

std::vector<std::string> EventLog::WaitFor(size_t count)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The result of wait_for is ignored: on timeout fewer than count entries come back, and more
    // than count may come back once it is reached.
    mChanged.wait_for(lock, WaitLimit, [&] { return mEntries.size() >= count; });
    return mEntries;
}

bool EventLog::WaitUntil(const std::string& entry)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // An entry added before the call also counts, since the predicate scans the whole log.
    return mChanged.wait_for(
        lock, WaitLimit,
        [&] { return std::find(mEntries.begin(), mEntries.end(), entry) != mEntries.end(); });
}

std::vector<std::string> EventLog::Entries()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries;
}

TestXpcService::TestXpcService(const std::string& name, bool privileged, Responder responder)
    : mResponder(std::move(responder))
{
    // A null responder is replaced by the echo one: message "hi" gets the reply "echo:hi".
    if (!mResponder)
    {
        mResponder = [](xpc_object_t request, const Request& seen)
        { Reply(request, "echo:" + seen.mMessage); };
    }
    uint64_t flags = XPC_CONNECTION_MACH_SERVICE_LISTENER;
    if (privileged)
    {
        flags |= XPC_CONNECTION_MACH_SERVICE_PRIVILEGED;
    }
    mListener = xpc_connection_create_mach_service(name.c_str(), nullptr, flags);
    xpc_connection_set_event_handler(mListener,
                                     [this](xpc_object_t event)
                                     {
                                         // New peers arrive as connection objects; any other
                                         // listener event, such as the error after cancellation,
                                         // marks the listener as ended for the waits below.
                                         if (xpc_get_type(event) == XPC_TYPE_CONNECTION)
                                         {
                                             Accept(event);
                                             return;
                                         }
                                         std::lock_guard<std::mutex> lock(mMutex);
                                         mListenState = -1;
                                         mChanged.notify_all();
                                     });
    // The handler is installed before resume, so no event is delivered before it can be handled.
    xpc_connection_resume(mListener);
}

// Neither wait here has a limit: if the listener never reports its end, or a peer never delivers
// its invalid event, destruction blocks.
TestXpcService::~TestXpcService()
{
    // The listener ends first, so that no peer is accepted after the others were dropped.
    xpc_connection_cancel(mListener);
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mListenState == -1; });
    }
    DropPeers();
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mPeers.empty(); });
    }
    xpc_release(mListener);
}

bool TestXpcService::WaitUntilEnded()
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, WaitLimit, [this] { return mListenState == -1; });
}

void TestXpcService::Accept(xpc_connection_t peer)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The retained reference in mPeers keeps the raw pointer captured by the handler alive
        // until PeerEvent releases it on invalid.
        mPeers.push_back(xpc_retain(peer));
    }
    // Captures this, which is why the destructor waits until every peer has left mPeers.
    xpc_connection_set_event_handler(peer, [this, peer](xpc_object_t event) { PeerEvent(peer, event); });
    xpc_connection_resume(peer);
}

void TestXpcService::PeerEvent(xpc_connection_t peer, xpc_object_t event)
{
    if (xpc_get_type(event) != XPC_TYPE_DICTIONARY)
    {
        // Only invalid ends a peer; interrupted and other errors leave it listed.
        if (event == XPC_ERROR_CONNECTION_INVALID)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPeers.erase(std::remove(mPeers.begin(), mPeers.end(), peer), mPeers.end());
            mChanged.notify_all();
            // The peer's thread holds its own reference while it delivers this event.
            xpc_release(peer);
        }
        return;
    }
    Request seen;
    const char* source = xpc_dictionary_get_string(event, "source");
    seen.mSource = source != nullptr ? source : "";
    size_t length = 0;
    seen.mHasMessage = xpc_dictionary_get_data(event, "message", &length) != nullptr;
    seen.mMessage = MessageText(event);
    seen.mEuid = xpc_connection_get_euid(peer);
    seen.mPid = xpc_connection_get_pid(peer);
    // Recorded once answered, so that a test sees what the responder did.
    mResponder(event, seen);
    std::lock_guard<std::mutex> lock(mMutex);
    mRequests.push_back(seen);
    mChanged.notify_all();
}

std::vector<TestXpcService::Request> TestXpcService::WaitForRequests(size_t count)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, WaitLimit, [&] { return mRequests.size() >= count; });
    return mRequests;
}

void TestXpcService::Notify(const std::string& text, bool withMessage)
{
    // One dictionary goes to every peer and is released once after the loop.
    xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
    if (withMessage)
    {
        xpc_dictionary_set_data(message, "message", text.data(), text.size());
    }
    else
    {
        // Receivers then see no "message" key, which EventLog records as "dict-".
        xpc_dictionary_set_string(message, "other", text.c_str());
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // The lock keeps the peer list from changing while sending.
    for (xpc_connection_t peer : mPeers)
    {
        xpc_connection_send_message(peer, message);
    }
    xpc_release(message);
}

void TestXpcService::DropPeers()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (xpc_connection_t peer : mPeers)
    {
        // Only cancels; each peer leaves mPeers later, when PeerEvent sees its invalid event, so
        // use WaitForNoPeers to observe that.
        xpc_connection_cancel(peer);
    }
}

bool TestXpcService::WaitForNoPeers()
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, WaitLimit, [this] { return mPeers.empty(); });
}

void TestXpcService::Reply(xpc_object_t request, const std::string& text)
{
    // The reply is sent on the request's own remote connection, so it can be sent later from any
    // thread if the request was retained.
    xpc_object_t reply = xpc_dictionary_create_reply(request);
    xpc_dictionary_set_data(reply, "message", text.data(), text.size());
    xpc_connection_send_message(xpc_dictionary_get_remote_connection(request), reply);
    xpc_release(reply);
}

void TestXpcService::ReplyWithoutMessage(xpc_object_t request)
{
    xpc_object_t reply = xpc_dictionary_create_reply(request);
    xpc_dictionary_set_string(reply, "other", "nothing");
    xpc_connection_send_message(xpc_dictionary_get_remote_connection(request), reply);
    xpc_release(reply);
}

} // namespace Zandrel::Test
