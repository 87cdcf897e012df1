/*
 * Implements XPC connections over UNIX stream sockets, with one ConnectionObject for each client,
 * listener or accepted peer, each driven by Run once resumed. Callers only queue work and set
 * flags under mMutex (Send fills mOutbox, Cancel and Abort mark the end) and then Wake the
 * connection's loop through an eventfd. That loop alone connects, writes and reads frames, and
 * calls handlers, so mAwaiting, which matches replies to requests by id, is used without the lock.
 * A frame is a 4-byte host-order length followed by the EncodeMessage body. A listener accepts
 * sockets and hands each one to its event handler as a new peer connection.
 */
#include "platform/xpc_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ZandrelXpc
{
namespace
{

// Handles are reference counted by xpc_retain/xpc_release; the first reference is the caller's.
template <typename T, typename... Args>
T* NewObject(Args&&... args)
{
    // The unique_ptr only guards construction; once released, the object is owned through its
    // reference count.
    return std::make_unique<T>(std::forward<Args>(args)...).release();
}

// Sends every byte on the socket, sending the rest again after a short or interrupted send;
// MSG_NOSIGNAL turns a closed peer into a failure instead of SIGPIPE.
bool SendAll(int fd, const unsigned char* data, size_t length)
{
    while (length > 0)
    {
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
        {
            continue;
        }
        if (sent <= 0)
        {
            return false;
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Receives up to length bytes, waiting until the deadline at most; 0 when the peer closed, the
// time ran out or the receive failed.
size_t ReceiveSome(int fd, unsigned char* data, size_t length, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        // The receive never blocks, so waiting happens only in the poll below, which is bounded by
        // the deadline.
        const ssize_t got = recv(fd, data, length, MSG_DONTWAIT);
        if (got > 0)
        {
            return static_cast<size_t>(got);
        }
        // A result of 0 is an orderly close; any error other than an interruption or no-data-yet
        // ends the read.
        if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
        {
            return 0;
        }
        if (errno == EINTR)
        {
            continue;
        }
        // Rounded up: with 0.4 ms left the poll waits 1 ms, instead of the time truncating to 0
        // and the read giving up early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        // A poll error such as EINTR returns -1, and the loop just retries the receive; only a
        // timeout ends it here.
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0)
        {
            return 0;
        }
    }
}

bool WriteFrame(int fd, const std::vector<unsigned char>& body)
{
    // The length and body are copied into one buffer so that a single SendAll sends them together.
    const auto length = static_cast<uint32_t>(body.size());
    std::vector<unsigned char> frame(sizeof length);
    std::memcpy(frame.data(), &length, sizeof length);
    frame.insert(frame.end(), body.begin(), body.end());
    return SendAll(fd, frame.data(), frame.size());
}

// Reads the frame whose first bytes have arrived. Its body grows with the bytes received, never
// ahead of them, so a peer that only announces a large frame costs nothing; and the whole frame
// must arrive within FrameTimeLimit.
bool ReadFrame(int fd, std::vector<unsigned char>& body)
{
    // One deadline covers both head and body, so a peer that sends one byte at a time still fails
    // once FrameTimeLimit has passed in total.
    const auto deadline = std::chrono::steady_clock::now() + FrameTimeLimit;
    unsigned char head[sizeof(uint32_t)];
    for (size_t have = 0; have < sizeof head;)
    {
        const size_t got = ReceiveSome(fd, head + have, sizeof head - have, deadline);
        if (got == 0)
        {
            return false;
        }
        have += got;
    }
    uint32_t length = 0;
    std::memcpy(&length, head, sizeof length);
    // Checked before any body byte is stored; an oversized announcement ends the connection.
    if (length > MaxFrameBytes)
    {
        return false;
    }
    body.clear();
    unsigned char chunk[16384];
    // Example: a 40000-byte body is read in requests of at most 16384, 16384 and 7232 bytes, and
    // takes more reads when the peer sends less.
    while (body.size() < length)
    {
        const size_t got = ReceiveSome(fd, chunk, std::min(sizeof chunk, length - body.size()), deadline);
        if (got == 0)
        {
            return false;
        }
        body.insert(body.end(), chunk, chunk + got);
    }
    return true;
}

void CallHandler(const xpc_handler_t& handler, xpc_object_t object)
{
    // An unset handler is not an error: the event or reply is dropped.
    if (!handler)
    {
        return;
    }
    try
    {
        handler(object);
    }
    catch (...)
    {
        // A handler's exception must not end the connection's thread or the process.
    }
}

void PostInvalid(xpc_handler_t handler)
{
    if (handler)
    {
        // Posted to the Runtime rather than called here, so the handler never runs on the sender's
        // thread.
        Runtime::Instance().Post([handler] { CallHandler(handler, XPC_ERROR_CONNECTION_INVALID); });
    }
}

// Waits for the socket (when there is one) or the wake-up descriptor; true when the socket is
// readable or closed.
bool WaitForSocket(int socket, int wake)
{
    pollfd fds[2]{};
    // When present, the wake descriptor is always the last entry, and the check below relies on
    // that.
    nfds_t count = 0;
    if (socket >= 0)
    {
        fds[count++] = {socket, POLLIN, 0};
    }
    if (wake >= 0)
    {
        fds[count++] = {wake, POLLIN, 0};
    }
    // Without a wake-up descriptor the thread looks at its state every 50 ms instead.
    const int ready = poll(fds, count, wake >= 0 ? -1 : 50);
    // Drained so that the eventfd does not stay readable and spin the next poll; it is
    // non-blocking, so the loop stops once the eventfd is empty.
    if (wake >= 0 && ready > 0 && (fds[count - 1].revents & POLLIN) != 0)
    {
        uint64_t drained = 0;
        while (read(wake, &drained, sizeof drained) > 0)
        {
        }
    }
    // Any revents on the socket counts, so a hang-up or error also returns true, and the read that
    // follows reports the close.
    return socket >= 0 && ready > 0 && fds[0].revents != 0;
}

} // namespace

ConnectionObject* AsConnection(xpc_object_t object)
{
    // The type tag decides, so a dictionary or error passed as a connection gives null, and the
    // public calls then do nothing.
    if (object == nullptr || object->mType != XPC_TYPE_CONNECTION)
    {
        return nullptr;
    }
    return static_cast<ConnectionObject*>(object);
}

// If the eventfd cannot be made, mWake stays empty: Wake does nothing and WaitForSocket falls back
// to checking every 50 ms.
ConnectionObject::ConnectionObject(ConnectionKind kind, std::string name, bool privileged,
                                   Zandrel::Platform::FileDescriptor socket)
    : xpc_object_s(XPC_TYPE_CONNECTION, false), mKind(kind), mName(std::move(name)), mPrivileged(privileged),
      mSocket(std::move(socket)), mWake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

ConnectionObject::~ConnectionObject() {}

void ConnectionObject::SetHandler(xpc_handler_t handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = std::move(handler);
}

// Returns a copy, so the connection's thread can call the handler outside mMutex while SetHandler
// replaces it.
xpc_handler_t ConnectionObject::Handler()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHandler;
}

ucred ConnectionObject::Peer()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPeer;
}

void ConnectionObject::Wake()
{
    if (mWake)
    {
        const uint64_t one = 1;
        // Each write adds one to the counter. The result is ignored: a write refused because the
        // counter is full still leaves the descriptor readable.
        [[maybe_unused]] ssize_t written = write(mWake.Get(), &one, sizeof one);
    }
}

void ConnectionObject::Resume()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only the first resume counts; later calls return without calling Start again.
        if (mResumed)
        {
            return;
        }
        mResumed = true;
    }
    if (mKind == ConnectionKind::Listener)
    {
        // Bound before resume returns, so clients may connect at once.
        std::string path;
        ino_t inode = 0;
        // Listen runs without mMutex held. If it fails, mSocket stays empty, and RunListener then
        // ends the connection with INVALID to the handler.
        Zandrel::Platform::FileDescriptor listening =
            ServiceDirectory::Listen(mName, mPrivileged, path, inode);
        std::lock_guard<std::mutex> lock(mMutex);
        mSocket = std::move(listening);
        mSocketPath = path;
        mSocketInode = inode;
    }
    Runtime::Instance().Start(this);
}

void ConnectionObject::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A second cancel does nothing, because the first one's wake-up already ends the loop.
        if (mCancelled)
        {
            return;
        }
        mCancelled = true;
        // Unblocks a read or write of the connection's thread; it closes the socket itself.
        if (mSocket && mKind != ConnectionKind::Listener)
        {
            shutdown(mSocket.Get(), SHUT_RDWR);
        }
    }
    Wake();
}

// Like Cancel, but mAborted makes Invalidate call no handler at all. It takes effect even after a
// cancel.
void ConnectionObject::Abort()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAborted = true;
        if (mSocket && mKind != ConnectionKind::Listener)
        {
            shutdown(mSocket.Get(), SHUT_RDWR);
        }
    }
    Wake();
}

void ConnectionObject::Send(DictionaryObject& message, xpc_handler_t replyHandler)
{
    // A listener carries no messages, so a reply handler gets INVALID at once.
    if (mKind == ConnectionKind::Listener)
    {
        PostInvalid(std::move(replyHandler));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // mFinished is set by Invalidate; after that the message is dropped and its reply handler
        // gets INVALID.
        if (!mFinished)
        {
            WireMessage head;
            head.mId = mNextId++;
            // A nonzero mReplyTo marks the message as a reply; Deliver on the receiving side uses
            // it to find the handler that is waiting.
            head.mReplyTo = message.mReplyTo;
            head.mWantsReply = static_cast<bool>(replyHandler);
            mOutbox.push_back({EncodeMessage(head, message), head.mId, std::move(replyHandler)});
            // A moved-from std::function is not guaranteed to be empty, so it is cleared to make
            // the check below mean that the message was not queued.
            replyHandler = nullptr;
        }
    }
    if (replyHandler)
    {
        PostInvalid(std::move(replyHandler));
        return;
    }
    Wake();
}

void ConnectionObject::CloseSocketLocked()
{
    mSocket.Reset();
}

void ConnectionObject::Run()
{
    if (mKind == ConnectionKind::Listener)
    {
        RunListener();
    }
    else
    {
        RunStream();
    }
}

void ConnectionObject::RunStream()
{
    // Each pass takes the whole outbox, sends it, and then waits for one incoming frame or a
    // wake-up.
    for (;;)
    {
        std::deque<Outgoing> outgoing;
        int socket = -1;
        bool ending = false;
        bool callHandlers = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Abort wins over cancel: when both are set, no handler is called.
            ending = mAborted || mCancelled;
            callHandlers = !mAborted;
            if (!ending)
            {
                // The queue is swapped out so that Send can keep filling mOutbox while this loop
                // writes without the lock.
                outgoing.swap(mOutbox);
                socket = mSocket.Get();
            }
        }
        if (ending)
        {
            Invalidate(callHandlers);
            return;
        }
        bool again = false;
        while (!outgoing.empty())
        {
            if (socket < 0)
            {
                // Only a client reaches here: it connects lazily, when a message goes out.
                ucred peer{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
                Zandrel::Platform::FileDescriptor connected;
                if (mKind == ConnectionKind::Client)
                {
                    connected = ServiceDirectory::Connect(mName, mPrivileged, peer);
                }
                std::lock_guard<std::mutex> lock(mMutex);
                // A cancel or abort that arrives during the connect is treated like a failed
                // connect, and the new socket goes unused.
                if (!connected || mCancelled || mAborted)
                {
                    mCancelled = true; // a missing or refused service leaves the connection dead
                    // Putting the messages back lets Invalidate give their reply handlers INVALID
                    // on the next pass.
                    mOutbox.insert(mOutbox.begin(), std::make_move_iterator(outgoing.begin()),
                                   std::make_move_iterator(outgoing.end()));
                    again = true;
                    break;
                }
                socket = connected.Get();
                mSocket = std::move(connected);
                mPeer = peer;
            }
            Outgoing out = std::move(outgoing.front());
            outgoing.pop_front();
            if (out.mReplyHandler)
            {
                // Registered before the write, so that a failed write still reaches this handler,
                // with INTERRUPTED, through Interrupted.
                mAwaiting.emplace(out.mId, std::move(out.mReplyHandler));
            }
            if (!WriteFrame(socket, out.mBody))
            {
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    // Unsent messages return to the front of the queue in order and go out after
                    // the next connect.
                    mOutbox.insert(mOutbox.begin(), std::make_move_iterator(outgoing.begin()),
                                   std::make_move_iterator(outgoing.end()));
                }
                // For a client this resets mSocket, so the next pass reads -1 and reconnects; a
                // peer is marked cancelled instead and ends on the next pass.
                Interrupted();
                again = true;
                break;
            }
        }
        if (again)
        {
            continue;
        }
        // Blocks until a frame starts, the socket closes, or a wake-up arrives; a wake-up only
        // restarts the pass.
        if (WaitForSocket(socket, mWake.Get()))
        {
            std::vector<unsigned char> body;
            // A late, oversized, truncated or undecodable frame is handled the same way as the
            // peer closing.
            if (!ReadFrame(socket, body) || !Deliver(body))
            {
                Interrupted();
            }
        }
    }
}

bool ConnectionObject::Deliver(const std::vector<unsigned char>& body)
{
    WireMessage head;
    DictionaryObject* message = DecodeMessage(body, head);
    if (message == nullptr)
    {
        return false;
    }
    // The message holds a reference to the connection through mRemote, so a handler that retains
    // the message can still reply later.
    message->mRemote = xpc_retain(this);
    message->mMessageId = head.mId;
    message->mWantsReply = head.mWantsReply;
    // Example: a request sent with id 7 is answered by a reply with mReplyTo 7, which removes and
    // calls the handler stored under 7; a reply to an id no longer awaited is dropped.
    if (head.mReplyTo != 0)
    {
        auto found = mAwaiting.find(head.mReplyTo);
        if (found != mAwaiting.end())
        {
            xpc_handler_t handler = std::move(found->second);
            mAwaiting.erase(found);
            CallHandler(handler, message);
        }
    }
    else
    {
        CallHandler(Handler(), message);
    }
    // The handlers only borrowed the message; this drops the reference it was created with.
    xpc_release(message);
    return true;
}

void ConnectionObject::Interrupted()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCancelled || mAborted)
        {
            return; // the next pass ends the connection
        }
        if (mKind == ConnectionKind::Peer)
        {
            mCancelled = true; // the client went away: this peer is done
            return;
        }
        CloseSocketLocked();
    }
    // A client reaches its service again with the next message.
    auto awaiting = std::move(mAwaiting);
    // A moved-from map is valid but not guaranteed empty; clear makes it empty before any handler
    // runs.
    mAwaiting.clear();
    for (auto& entry : awaiting)
    {
        CallHandler(entry.second, XPC_ERROR_CONNECTION_INTERRUPTED);
    }
    // Outstanding reply handlers learn of the interruption before the event handler does.
    CallHandler(Handler(), XPC_ERROR_CONNECTION_INTERRUPTED);
}

void ConnectionObject::Invalidate(bool callHandlers)
{
    std::deque<Outgoing> outbox;
    xpc_handler_t handler;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        CloseSocketLocked();
        if (mKind == ConnectionKind::Listener)
        {
            // The inode recorded at bind time is passed along with the path.
            ServiceDirectory::RemoveSocket(mSocketPath, mSocketInode);
        }
        outbox.swap(mOutbox);
        // From here on, Send refuses messages and mHandler is empty, so no later event reaches the
        // old handler.
        mFinished = true;
        handler = std::move(mHandler);
        mHandler = nullptr;
    }
    auto awaiting = std::move(mAwaiting);
    mAwaiting.clear();
    // After Abort the handlers are destroyed without ever being called.
    if (!callHandlers)
    {
        return;
    }
    // The event handler first: whoever waits for a reply then finds the connection already
    // marked dead when the reply handler wakes it.
    CallHandler(handler, XPC_ERROR_CONNECTION_INVALID);
    for (auto& entry : awaiting)
    {
        CallHandler(entry.second, XPC_ERROR_CONNECTION_INVALID);
    }
    // Messages that were never sent: their reply handlers still run once, and CallHandler skips
    // the entries that have none.
    for (auto& out : outbox)
    {
        CallHandler(out.mReplyHandler, XPC_ERROR_CONNECTION_INVALID);
    }
}

void ConnectionObject::RunListener()
{
    // Read once: only Invalidate, on this same loop, closes the listening socket.
    int listening = -1;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        listening = mSocket.Get();
    }
    for (;;)
    {
        bool ending = false;
        bool callHandlers = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // !mSocket covers a Listen that failed in Resume.
            ending = mAborted || mCancelled || !mSocket;
            callHandlers = !mAborted;
        }
        if (ending)
        {
            Invalidate(callHandlers);
            return;
        }
        if (!WaitForSocket(listening, mWake.Get()))
        {
            continue;
        }
        // Close-on-exec, so programs this process starts do not inherit the client's socket.
        Zandrel::Platform::FileDescriptor accepted(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted)
        {
            if (errno != EINTR && errno != EAGAIN)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // out of descriptors
            }
            continue;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        // SO_PEERCRED gives the client's pid, uid and gid as of the connect; if it cannot be read,
        // the socket is dropped instead of being handed on.
        if (getsockopt(accepted.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        {
            continue;
        }
        auto* peer =
            NewObject<ConnectionObject>(ConnectionKind::Peer, mName, mPrivileged, std::move(accepted));
        // Set without the lock, since the peer has not been handed to anyone yet.
        peer->mPeer = credentials;
        CallHandler(Handler(), peer);
        // Drops the creation reference; the peer lives on only if the handler resumed or retained
        // it.
        xpc_release(peer);
    }
}

} // namespace ZandrelXpc

using ZandrelXpc::AsConnection;
using ZandrelXpc::AsDictionary;

xpc_connection_t xpc_connection_create_mach_service(const char* name, dispatch_queue_t, uint64_t flags)
{
    const auto kind = (flags & XPC_CONNECTION_MACH_SERVICE_LISTENER) != 0
                          ? ZandrelXpc::ConnectionKind::Listener
                          : ZandrelXpc::ConnectionKind::Client;
    // Created without a socket: a listener binds it in Resume, and a client connects when its
    // first message goes out.
    return ZandrelXpc::NewObject<ZandrelXpc::ConnectionObject>(
        kind, name != nullptr ? name : "", (flags & XPC_CONNECTION_MACH_SERVICE_PRIVILEGED) != 0,
        Zandrel::Platform::FileDescriptor());
}

void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler)
{
    if (auto* target = AsConnection(connection))
    {
        target->SetHandler(std::move(handler));
    }
}

void xpc_connection_resume(xpc_connection_t connection)
{
    if (auto* target = AsConnection(connection))
    {
        target->Resume();
    }
}

void xpc_connection_cancel(xpc_connection_t connection)
{
    if (auto* target = AsConnection(connection))
    {
        target->Cancel();
    }
}

void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message)
{
    auto* target = AsConnection(connection);
    auto* dictionary = AsDictionary(message);
    // The type check keeps out the error objects, which are dictionaries of type XPC_TYPE_ERROR.
    // Such a message, or a non-connection target, is dropped silently.
    if (target != nullptr && dictionary != nullptr && dictionary->mType == XPC_TYPE_DICTIONARY)
    {
        target->Send(*dictionary, nullptr);
    }
}

void xpc_connection_send_message_with_reply(xpc_connection_t connection, xpc_object_t message,
                                            dispatch_queue_t, xpc_handler_t handler)
{
    auto* target = AsConnection(connection);
    auto* dictionary = AsDictionary(message);
    if (target == nullptr || dictionary == nullptr || dictionary->mType != XPC_TYPE_DICTIONARY)
    {
        // Even a malformed call gets its reply handler called once, with INVALID, away from the
        // caller's thread.
        ZandrelXpc::PostInvalid(std::move(handler));
        return;
    }
    target->Send(*dictionary, std::move(handler));
}

const char* xpc_connection_get_name(xpc_connection_t connection)
{
    auto* target = AsConnection(connection);
    return target != nullptr ? target->mName.c_str() : nullptr;
}

uid_t xpc_connection_get_euid(xpc_connection_t connection)
{
    auto* target = AsConnection(connection);
    // A non-connection object gives the same values as a connection that has not connected yet.
    return target != nullptr ? target->Peer().uid : static_cast<uid_t>(-1);
}

gid_t xpc_connection_get_egid(xpc_connection_t connection)
{
    auto* target = AsConnection(connection);
    return target != nullptr ? target->Peer().gid : static_cast<gid_t>(-1);
}

pid_t xpc_connection_get_pid(xpc_connection_t connection)
{
    auto* target = AsConnection(connection);
    return target != nullptr ? target->Peer().pid : 0;
}
