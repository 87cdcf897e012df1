#pragma once

// Internals of the XPC stand-in shared by its source files; nothing outside platform/xpc*.cpp
// includes this.

#include "platform/FileDescriptor.h"
#include "platform/xpc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

struct xpc_type_s
{
    const char* mName;
};

// Base of every handle. Permanent objects (the error constants) ignore retain and release.
struct xpc_object_s
{
    xpc_object_s(xpc_type_t type, bool permanent) : mType(type), mPermanent(permanent) {}
    virtual ~xpc_object_s() = default;
    xpc_object_s(const xpc_object_s&) = delete;
    xpc_object_s& operator=(const xpc_object_s&) = delete;

    std::atomic<long> mRefs{1};
    const xpc_type_t mType;
    const bool mPermanent;
};

namespace ZandrelXpc
{

struct StringObject final : xpc_object_s
{
    explicit StringObject(std::string text) : xpc_object_s(XPC_TYPE_STRING, false), mText(std::move(text)) {}
    std::string mText;
};

struct DataObject final : xpc_object_s
{
    DataObject(const void* bytes, size_t length);
    std::vector<unsigned char> mBytes;
};

// A dictionary (or an error, which is a permanent dictionary of type error). Values are held
// retained. A received message also knows the connection it came over and its message id; a
// reply knows the id it answers.
struct DictionaryObject final : xpc_object_s
{
    DictionaryObject() : xpc_object_s(XPC_TYPE_DICTIONARY, false) {}
    // A permanent error with its description.
    explicit DictionaryObject(const char* errorDescription);
    ~DictionaryObject() override;

    void Set(const std::string& key, xpc_object_t value); // takes over one reference

    std::map<std::string, xpc_object_t> mValues;
    xpc_connection_t mRemote = nullptr; // retained
    uint64_t mMessageId = 0;
    bool mWantsReply = false;
    uint64_t mReplyTo = 0; // 0: not a reply
};

DictionaryObject* AsDictionary(xpc_object_t object); // null unless a plain dictionary

// Wire form of a message: id, the id it answers (0 when none), whether a reply is wanted, and
// the string and data values. EncodeMessage gives the frame body without its length prefix.
struct WireMessage
{
    uint64_t mId = 0;
    uint64_t mReplyTo = 0;
    bool mWantsReply = false;
};
std::vector<unsigned char> EncodeMessage(const WireMessage& head, const DictionaryObject& values);
// Null when the body is malformed.
DictionaryObject* DecodeMessage(const std::vector<unsigned char>& body, WireMessage& head);

// Largest frame body accepted from a peer.
constexpr uint32_t MaxFrameBytes = 16u * 1024u * 1024u;
// How long a frame may take to arrive whole once its first byte has come; a connection whose
// frame takes longer is ended (interrupted for a client, done for a service's peer).
constexpr std::chrono::seconds FrameTimeLimit{5};
// Connections waiting to be accepted by a listener; their peers are not checked yet.
constexpr int ListenBacklog = 16;

// Services folders and the ownership rules of xpc.h.
class ServiceDirectory final
{
public:
    // A connected socket to the named service, none when it is missing or not trusted; peer
    // receives the listening process's credentials.
    static Zandrel::Platform::FileDescriptor Connect(const std::string& name, bool privileged, ucred& peer);
    // A listening socket for the named service, or none; path and inode identify the socket file
    // so that RemoveSocket removes only this listener's file.
    static Zandrel::Platform::FileDescriptor Listen(const std::string& name, bool privileged,
                                                    std::string& path, ino_t& inode);
    static void RemoveSocket(const std::string& path, ino_t inode);
};

class ConnectionObject;

// Process-wide owner of the connection threads and of the thread that calls reply handlers of
// messages sent on an already dead connection. Its destructor, at exit, stops every connection
// (without calling further handlers) and joins every thread.
class Runtime final
{
public:
    static Runtime& Instance();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs connection->Run() on a new owned thread, holding a reference meanwhile.
    void Start(ConnectionObject* connection);
    // Runs task on the runtime's own thread; dropped once the process exits.
    void Post(std::function<void()> task);
    bool ShuttingDown() const { return mShuttingDown.load(); }

private:
    Runtime() = default;
    struct Worker
    {
        std::thread mThread;
        ConnectionObject* mConnection = nullptr; // null once the thread is done with it
    };
    void Finished(ConnectionObject* connection);
    void ReapLocked(std::vector<std::thread>& done);
    void RunTasks();

    std::mutex mMutex;
    std::vector<std::unique_ptr<Worker>> mWorkers;
    std::atomic<bool> mShuttingDown{false};
    std::thread mTaskThread;
    std::condition_variable mTaskReady;
    std::deque<std::function<void()>> mTasks;
};

enum class ConnectionKind
{
    Client,
    Listener,
    Peer
};

// One connection handle: a client of a service, a listener, or a listener's peer. All socket
// traffic and every handler call happens on its own thread (Run), started by resume; other
// threads only queue messages, cancel and wake it.
class ConnectionObject final : public xpc_object_s
{
public:
    ConnectionObject(ConnectionKind kind, std::string name, bool privileged,
                     Zandrel::Platform::FileDescriptor socket);
    ~ConnectionObject() override;

    void SetHandler(xpc_handler_t handler);
    void Resume();
    void Cancel();
    void Abort(); // process exit: stop without calling handlers
    void Send(DictionaryObject& message, xpc_handler_t replyHandler);
    void Run();

    const ConnectionKind mKind;
    const std::string mName;
    const bool mPrivileged;

    ucred Peer();

private:
    struct Outgoing
    {
        std::vector<unsigned char> mBody;
        uint64_t mId = 0;
        xpc_handler_t mReplyHandler;
    };
    void RunListener();
    void RunStream();
    bool Deliver(const std::vector<unsigned char>& body);
    void Interrupted();
    void Invalidate(bool callHandlers);
    xpc_handler_t Handler();
    void Wake();
    void CloseSocketLocked();

    std::mutex mMutex;
    xpc_handler_t mHandler;
    bool mResumed = false;
    bool mCancelled = false;
    bool mAborted = false;
    bool mFinished = false;
    Zandrel::Platform::FileDescriptor mSocket;
    Zandrel::Platform::FileDescriptor mWake; // an eventfd
    ucred mPeer{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    uint64_t mNextId = 1;
    std::deque<Outgoing> mOutbox;
    std::string mSocketPath; // listener only
    ino_t mSocketInode = 0;
    std::map<uint64_t, xpc_handler_t> mAwaiting; // connection thread only
};

ConnectionObject* AsConnection(xpc_object_t object);

} // namespace ZandrelXpc
