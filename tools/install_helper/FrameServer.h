#pragma once

#include "ipc/SocketFrame.h"
#include "platform/FileDescriptor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace Zandrel::InstallHelper
{
class HelperService;

// Serves the helper commands on a local stream socket in the socket transport's frame. Each
// connection's peer is checked once, from its socket credentials, when it is accepted; a refused
// peer's connection is closed at once. "GETVERSION" is answered at once; any other command runs
// on a thread of its own connection, so that one connection's long command holds up no other.
// A frame must arrive whole within FrameTimeLimit of its first byte, or its connection is closed.
// The owner starts and stops it on one thread; its own thread does all other socket work.
class FrameServer final
{
public:
    FrameServer(std::string path, HelperService& service);
    ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    // Binds the socket (anyone may connect; the peer check decides) and starts serving. False
    // when the path is taken by something other than a socket or cannot be bound.
    bool Start();
    // Waits for the commands in progress, then closes every connection.
    void Stop();

    static constexpr std::uint32_t MaxFrameLength = IPC::SocketFrame::MaxTextLength;
    static constexpr std::chrono::seconds FrameTimeLimit{5};

private:
    using Clock = std::chrono::steady_clock;
    struct Connection
    {
        explicit Connection(Platform::FileDescriptor fd) : mFd(std::move(fd)) {}
        Platform::FileDescriptor mFd;
        IPC::SocketFrameReader mReader{MaxFrameLength};
        Clock::time_point mFrameStarted; // first byte of the frame not yet whole
        std::thread mWorker;             // runs a command; the loop leaves the descriptor alone
        std::atomic<bool> mWorkerDone{false};
        bool mWorkerFailed = false; // the worker could not write its answer
    };

    void Run();
    void Accept();
    // False when the connection is to be closed.
    bool ReadFrom(Connection& connection);
    bool ProcessFrames(Connection& connection);
    void RunCommand(Connection& connection, std::string message, bool wantsReply);
    // False when the connection is to be closed.
    bool FinishCommand(Connection& connection);
    void Wake();

    const std::string mPath;
    HelperService& mService;
    Platform::FileDescriptor mListener;
    Platform::FileDescriptor mWakeRead;
    Platform::FileDescriptor mWakeWrite;
    std::map<int, std::unique_ptr<Connection>> mConnections;
    Clock::time_point mAcceptPausedUntil; // out of descriptors: the listener rests meanwhile
    std::atomic<bool> mStop{false};
    std::thread mThread;
};
} // namespace Zandrel::InstallHelper
