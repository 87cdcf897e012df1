/*
 * Stands in for the install helper over XPC. The constructor opens a privileged listener on
 * IPC::HelperLaunchLabel and passes each new peer connection to Serve, which sets a handler for
 * that peer. Each handler reads the dictionary's "message" bytes and records them under mMutex,
 * then either cancels the peer or sends a reply built from the request. Build the helper before
 * the code under test connects, and read Received() once it is done.
 */
#pragma once

#include "ipc/HelperProtocol.h"
#include "platform/xpc.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zandrel::Test
{
// An install helper played by the test, serving "com.Zandrel.InstallHelper" in the sandbox's
// services folder: it records every command, answers "GETVERSION" with its version (late when
// asked to) and any other command with a set reply, and can lose the reply to the first
// commands by dropping the connection after recording them. Handlers run on XPC threads.
class FakeHelper final
{
public:
    // Fixed at construction and stored const, so handlers on several XPC threads read it without
    // taking the lock.
    struct Behaviour
    {
        std::string mVersion;
        // Slept on the handler's thread, and only before answering GETVERSION; other commands are
        // answered at once.
        std::chrono::milliseconds mVersionDelay{0};
        std::string mCommandReply = "ok";
        // How many commands other than GETVERSION lose their reply. With 2, the first two such
        // commands close their connection and the third gets mCommandReply.
        int mLostReplies = 0;
    };

    explicit FakeHelper(Behaviour behaviour) : mBehaviour(std::move(behaviour))
    {
        mListener = xpc_connection_create_mach_service(IPC::HelperLaunchLabel, nullptr,
                                                       XPC_CONNECTION_MACH_SERVICE_LISTENER |
                                                           XPC_CONNECTION_MACH_SERVICE_PRIVILEGED);
        xpc_connection_set_event_handler(mListener,
                                         [this](xpc_object_t peer)
                                         {
                                             if (xpc_get_type(peer) == XPC_TYPE_CONNECTION)
                                                 Serve(peer);
                                         });
        xpc_connection_resume(mListener);
    }
    ~FakeHelper()
    {
        xpc_connection_cancel(mListener);
        xpc_release(mListener);
    }
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;

    // Returns a copy taken under the lock, since handlers may be appending at the same time.
    std::vector<std::string> Received() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceived;
    }

private:
    void Serve(xpc_connection_t peer)
    {
        xpc_connection_set_event_handler(
            peer,
            [this, peer](xpc_object_t message)
            {
                if (xpc_get_type(message) != XPC_TYPE_DICTIONARY)
                    return;
                std::size_t length = 0;
                const void* bytes = xpc_dictionary_get_data(message, "message", &length);
                // A message without a "message" field is recorded as an empty string.
                const std::string text(bytes ? static_cast<const char*>(bytes) : "", bytes ? length : 0);
                bool lose = false;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mReceived.push_back(text);
                    if (text != IPC::HelperVersionCommand && mLostReplies < mBehaviour.mLostReplies)
                    {
                        ++mLostReplies;
                        lose = true;
                    }
                }
                if (lose)
                {
                    // Cancelling the whole peer connection gives the sender a connection error
                    // instead of an answer.
                    xpc_connection_cancel(peer);
                    return;
                }
                if (text == IPC::HelperVersionCommand)
                    std::this_thread::sleep_for(mBehaviour.mVersionDelay);
                const std::string answer =
                    text == IPC::HelperVersionCommand ? mBehaviour.mVersion : mBehaviour.mCommandReply;
                xpc_object_t reply = xpc_dictionary_create_reply(message);
                xpc_dictionary_set_data(reply, "message", answer.data(), answer.size());
                xpc_connection_send_message(peer, reply);
                xpc_release(reply);
            });
        xpc_connection_resume(peer);
    }

    const Behaviour mBehaviour;
    xpc_connection_t mListener = nullptr;
    mutable std::mutex mMutex;
    std::vector<std::string> mReceived;
    // Counts the replies already lost; kept outside Behaviour, which is const.
    int mLostReplies = 0;
};
} // namespace Zandrel::Test
