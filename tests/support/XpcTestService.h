#pragma once

#include "platform/xpc.h"
#include "support/ScratchFolder.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Zandrel::Test
{

// A private services folder for the test process: both services variables point into a fresh
// temporary folder while it lives. Build it before any connection reaches a socket.
class ScopedServicesFolder final
{
public:
    ScopedServicesFolder();
    ~ScopedServicesFolder();
    ScopedServicesFolder(const ScopedServicesFolder&) = delete;
    ScopedServicesFolder& operator=(const ScopedServicesFolder&) = delete;

    std::string Root() const { return mRoot.GetPath().string(); }
    std::string System() const { return mRoot.Join("system"); }
    std::string User() const { return mRoot.Join("user"); }

private:
    Zandrel::Test::ScratchFolder mRoot{"zandrel-xpc-test"};
};

// Events or replies as short texts, in arrival order: "invalid", "interrupted",
// "termination", "error", or "dict:" followed by the "message" data ("dict-" when absent).
// Fed from connection threads, read by the test.
class EventLog final
{
public:
    void Add(xpc_object_t object);
    void AddText(const std::string& entry);
    // Waits (at most 10 s, so a fault fails instead of hanging) for count entries.
    std::vector<std::string> WaitFor(size_t count);
    // Waits (at most 10 s) until entry has been added; false when it never came.
    bool WaitUntil(const std::string& entry);
    std::vector<std::string> Entries();
    xpc_handler_t Handler()
    {
        return [this](xpc_object_t object) { Add(object); };
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEntries;
};

std::string Describe(xpc_object_t object);
std::string MessageText(xpc_object_t dictionary); // the "message" data as text

// A service on the XPC stand-in for tests. Every request it receives is handed to the responder
// on the peer's thread, then recorded; the default responder replies "echo:" plus the message.
// The destructor cancels the listener and every peer and waits until each has ended.
class TestXpcService final
{
public:
    struct Request
    {
        std::string mSource;
        std::string mMessage;
        bool mHasMessage = false;
        uid_t mEuid = 0;
        pid_t mPid = 0;
    };
    // request is borrowed; retain it to reply later.
    using Responder = std::function<void(xpc_object_t request, const Request& seen)>;

    TestXpcService(const std::string& name, bool privileged, Responder responder = nullptr);
    ~TestXpcService();
    TestXpcService(const TestXpcService&) = delete;
    TestXpcService& operator=(const TestXpcService&) = delete;

    // Waits (at most 10 s) for the listener's end; false while it still listens.
    bool WaitUntilEnded();
    std::vector<Request> WaitForRequests(size_t count);
    // Sends a message on its own to every connected peer.
    void Notify(const std::string& text, bool withMessage = true);
    // Closes every peer connection, as a service that exits does.
    void DropPeers();
    // Waits (at most 10 s) until every client has gone; false when one is still connected.
    bool WaitForNoPeers();

    static void Reply(xpc_object_t request, const std::string& text);
    static void ReplyWithoutMessage(xpc_object_t request);

private:
    void Accept(xpc_connection_t peer);
    void PeerEvent(xpc_connection_t peer, xpc_object_t event);

    Responder mResponder;
    xpc_connection_t mListener = nullptr;
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mListenState = 0;                 // -1 once the listener ended or failed
    std::vector<xpc_connection_t> mPeers; // retained, until their end
    std::vector<Request> mRequests;
};

} // namespace Zandrel::Test
