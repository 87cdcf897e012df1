/*
 * Runs a local stream-socket service on its own thread that serves one client at a time: it reads
 * length-prefixed frames, records each text for WaitForFrames and writes back whatever the
 * responder returns. The frame list is shared between that thread and test threads, so it is
 * guarded by mMutex, and every append signals mChanged. A pipe acts as the stop signal. The
 * destructor writes one byte to it and never reads it back, so the pipe stays readable. Every
 * later wait in the thread polls it and ends, which lets join return.
 */
#include "ipc/SocketTestServer.h"

#include "ipc/SocketFrame.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Zandrel::Test
{
namespace
{

// Waits for the descriptor or the stop pipe; false once stopping.
bool WaitReadable(int descriptor, int stop)
{
    pollfd fds[2] = {{descriptor, POLLIN, 0}, {stop, POLLIN, 0}};
    // If both descriptors are ready, the stop pipe wins. A failing poll also gives false, so the
    // caller gives up as if stopping.
    return poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
}

// recv may return fewer bytes than asked, so this loops until exactly length bytes have arrived. A
// zero return (the peer closed) or an error fails the read. A length of 0 returns true at once
// without polling.
bool ReadAll(int descriptor, int stop, char* data, size_t length)
{
    while (length > 0)
    {
        if (!WaitReadable(descriptor, stop))
        {
            return false;
        }
        const ssize_t got = recv(descriptor, data, length, 0);
        if (got <= 0)
        {
            return false;
        }
        data += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace

SocketTestServer::SocketTestServer(std::string path, Responder responder)
    : mPath(std::move(path)), mResponder(std::move(responder))
{
    int ends[2];
    // This pipe is the stop signal. Its read end is watched by every wait in the server thread.
    if (pipe2(ends, O_CLOEXEC) != 0)
    {
        throw std::runtime_error("pipe");
    }
    mStopRead = ends[0];
    mStopWrite = ends[1];
    mListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL. With Linux's 108-byte sun_path, for example,
    // the path may have at most 107 characters.
    if (mPath.size() >= sizeof address.sun_path)
    {
        throw std::runtime_error("path too long");
    }
    std::memcpy(address.sun_path, mPath.c_str(), mPath.size() + 1);
    // A socket file left at the path would make bind fail, so it is removed first.
    unlink(mPath.c_str());
    if (bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(mListener, 8) != 0)
    {
        throw std::runtime_error("cannot listen on " + mPath);
    }
    // The thread starts last, once the listener and the pipe exist, because Run uses both at once.
    mThread = std::thread([this] { Run(); });
}

SocketTestServer::~SocketTestServer()
{
    const char one = 1;
    // The byte is never consumed, so the stop pipe stays readable for the rest of the thread's
    // life.
    [[maybe_unused]] const ssize_t written = write(mStopWrite, &one, 1);
    // The join must come before the closes below, since the thread polls these descriptors until
    // it returns.
    mThread.join();
    close(mListener);
    close(mStopRead);
    close(mStopWrite);
    unlink(mPath.c_str());
}

void SocketTestServer::Run()
{
    while (WaitReadable(mListener, mStopRead))
    {
        const int client = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is ignored, and the loop goes back to waiting.
        if (client < 0)
        {
            continue;
        }
        // Serving blocks the loop, so further clients wait in the listen backlog until this one is
        // done.
        const bool goOn = Serve(client);
        close(client);
        if (!goOn)
        {
            return;
        }
    }
}

// Serves one client until it leaves or an answer closes it; false when the server stops.
bool SocketTestServer::Serve(int client)
{
    for (;;)
    {
        char head[Zandrel::IPC::SocketFrame::LengthBytes];
        std::string text;
        bool whole = ReadAll(client, mStopRead, head, sizeof head);
        if (whole)
        {
            // The header is read first. The text is then sized to the length it decodes to and
            // filled in place. A length of 0 reads nothing and records an empty text.
            text.assign(Zandrel::IPC::SocketFrame::DecodeLength(head), '\0');
            whole = ReadAll(client, mStopRead, text.data(), text.size());
        }
        if (!whole)
        {
            pollfd stop = {mStopRead, POLLIN, 0};
            // This zero-timeout poll tells the causes apart. If the stop pipe is readable, it
            // returns false and Run ends. Otherwise the client closed or failed, it returns true,
            // and Run accepts the next client.
            return poll(&stop, 1, 0) == 0; // the client left, or the server stops
        }
        {
            // The frame is recorded before the responder runs, so WaitForFrames sees it even if
            // the answer is slow or dripped.
            std::lock_guard<std::mutex> lock(mMutex);
            mFrames.push_back(text);
            mChanged.notify_all();
        }
        // Without a responder, the answer is empty: nothing is sent and the connection stays open.
        const Answer answer = mResponder ? mResponder(text) : Answer{};
        if (answer.mDripMs > 0)
        {
            for (const char byte : answer.mBytes)
            {
                pollfd stop = {mStopRead, POLLIN, 0};
                // Each byte is followed by a wait of mDripMs on the stop pipe. A 0 result
                // (timeout) continues. For example, 3 bytes at 20 ms take about 60 ms, including
                // the pause after the last byte.
                if (send(client, &byte, 1, MSG_NOSIGNAL) != 1 || poll(&stop, 1, answer.mDripMs) != 0)
                {
                    break; // the client left, or the server stops
                }
            }
        }
        else if (!answer.mBytes.empty())
        {
            send(client, answer.mBytes.data(), answer.mBytes.size(), MSG_NOSIGNAL);
        }
        if (answer.mClose)
        {
            // Returning true lets Run close this client and accept another.
            return true;
        }
    }
}

std::vector<std::string> SocketTestServer::WaitForFrames(size_t count)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The wait gives up after 10 s. It returns every frame recorded, which may be fewer or more
    // than count, so callers check the size.
    mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mFrames.size() >= count; });
    return mFrames;
}

std::string SocketTestServer::Frame(const std::string& text)
{
    return Zandrel::IPC::SocketFrame::Encode(text);
}

std::string SocketTestServer::UniqueService(size_t length)
{
    static std::atomic<int> counter{0};
    // The counter is shared by all calls in the process. For example, pid 4242 on its first call
    // gives "test-4242-0", and a length of 20 appends 9 'x' characters. A length at or below the
    // name's size leaves it unpadded.
    std::string name = "test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (name.size() < length)
    {
        name.append(length - name.size(), 'x');
    }
    return name;
}

} // namespace Zandrel::Test
