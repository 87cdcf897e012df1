#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace Zandrel::InstallHelper
{
class HelperService;

// Serves the helper commands on a local stream socket in the length-prefixed frame of the
// socket transport. Each connection's peer is checked once, from its socket credentials; a
// refused peer gets the refusal as the answer to its first frame and is disconnected.
// The owner starts and stops it on one thread; its own thread does all socket work.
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
    void Stop();

    static constexpr std::uint32_t MaxFrameLength = 1u << 20;

private:
    struct Connection
    {
        bool mAccepted = false;
        std::string mInput;
    };

    void Run();
    void Accept();
    // False when the connection is to be closed.
    bool ReadFrom(int fd, Connection& connection);
    bool Answer(int fd, const Connection& connection, const std::string& frameText);

    const std::string mPath;
    HelperService& mService;
    int mListener = -1;
    int mWakeRead = -1;
    int mWakeWrite = -1;
    std::map<int, Connection> mConnections;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};
} // namespace Zandrel::InstallHelper
