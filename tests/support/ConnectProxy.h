#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zandrel::Test
{

// An HTTP CONNECT proxy on 127.0.0.1 that lets a TLS client name a host other than the loopback
// address while every byte still goes to 127.0.0.1: a "CONNECT host:port" tunnel always leads to
// 127.0.0.1 at that port, whatever the host. Serves one connection at a time on its own thread,
// started by the constructor (ready once constructed) and stopped and joined by the destructor.
// GetTargets may be called from any thread.
class ConnectProxy final
{
public:
    ConnectProxy();
    ~ConnectProxy();

    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    uint16_t GetPort() const { return mPort; }
    // The "host:port" of every CONNECT request so far.
    std::vector<std::string> GetTargets() const;

private:
    void Serve();
    void ServeConnection(int client);

    int mListener = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    mutable std::mutex mMutex;
    std::vector<std::string> mTargets;
    std::thread mThread;
};

} // namespace Zandrel::Test
