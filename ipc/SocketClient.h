#pragma once

#include "ipc/IMessageClient.h"
#include "ipc/SocketFrame.h"
#include "platform/FileDescriptor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

namespace Zandrel::IPC
{

// The socket transport: talks to a local service over the UNIX-domain stream socket
// "/tmp/Zandrel." plus the service name (at most 103 bytes of it), in the frames of
// SocketFrame. One reader thread per client, named "SocketClient", owns all socket traffic: it
// writes the frame a caller queued, waits for the reply when one is wanted, hands notification
// frames to the callback, and otherwise waits on the socket and a wake-up pipe in 50 ms steps.
// Callers queue work and take its outcome through a promise. Used by one caller thread at a
// time; the callback runs on the reader thread.
class SocketClient final : public IMessageClient
{
public:
    SocketClient(std::string name, std::string service, NotificationCallback callback,
                 std::uint32_t timeoutMs, bool connectNow);
    // Stops the reader thread after the outcome of a queued frame; a frame not yet written
    // then gives RequestPending.
    ~SocketClient() override;

    // Waits until the reader thread has written the frame. A frame queued while no socket is
    // open waits at most the time-out (at least 50 ms) for one, then gives ConnectionError.
    IPCErrorCode Send(const std::string& message, bool autoConnect) override;
    IPCErrorCode SendRequest(const std::string& message, bool autoConnect) override;
    // Bounded by the time-out counted from when the request was written, however the reply
    // arrives (a time-out of 0 allows one 50 ms wait in each step); reply gets the reply text
    // whatever the outcome. A frame announcing more than SocketFrame::MaxTextLength gives
    // BadFrame and closes the socket, none of its text read.
    IPCErrorCode WaitReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> Connect() override;
    IPCErrorCode Reconnect() override;

    // The socket path for a service: "/tmp/Zandrel." plus the name, cut to 103 bytes.
    static std::string SocketPath(const std::string& service);

private:
    // RequestPending, or the failed auto-connect's code.
    IPCErrorCode PrepareSend(bool autoConnect);
    void Run();
    void QueueSend(const std::string& source, const std::string& message, bool wantsReply);
    IPCErrorCode WriteFrame(const std::string& source, const std::string& message, bool reply);
    // The time-out counts from start (the start of the reply wait, or of this read).
    IPCErrorCode ReadFrame(std::stringstream& frame, bool& notification, std::uint32_t& length,
                           std::chrono::steady_clock::time_point start);
    IPCErrorCode AwaitReply();
    void ReadWaitingFrames();
    IPCErrorCode OpenSocket();
    void CloseSocket();
    void ReplaceSocket(Platform::FileDescriptor socket);
    void Fulfil(const IPCErrorCode& outcome);
    void Wake();

    Platform::FileDescriptor mSocket;
    Platform::FileDescriptor mWakeWrite;
    Platform::FileDescriptor mWakeRead;
    std::uint32_t mTimeoutMs;
    NotificationCallback mNotificationCallback;
    std::string mQueuedSource;
    std::string mQueuedMessage;
    bool mQueuedWantsReply = false;
    std::atomic<bool> mSendQueued{false};
    std::string mReply;
    std::atomic<bool> mStop{false};
    std::promise<IPCErrorCode> mResultPromise;
    std::future<IPCErrorCode> mPendingResult;
    std::thread mThread;
    std::mutex mConnectionMutex;
    std::mutex mSocketMutex;
    std::atomic<bool> mClosing{false};
    std::chrono::steady_clock::time_point mQueuedAt; // when the queued frame was handed over
};

// Waits at most 50 ms until one of up to two descriptors (-1: none) is ready for reading or
// writing; false on time-out, on a failure other than an interrupted wait, or when both are -1.
bool WaitForDescriptors(bool forReading, int first, int second);

} // namespace Zandrel::IPC
