#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zandrel::Test
{

// A local stream-socket service for the socket transport's tests, listening on a given path
// (replacing a file left there). It reads the client's length-prefixed frames, records their
// texts and writes back whatever the responder returns (raw bytes, possibly several frames or
// nothing), at once or one byte at a time with a pause between bytes. An answer closes the
// connection when close is set. One thread, started by the constructor, stopped and joined by
// the destructor, which also removes the socket file.
class SocketTestServer final
{
public:
    struct Answer
    {
        std::string mBytes;
        bool mClose = false;
        int mDripMs = 0; // pause after each byte; 0 sends all bytes at once
    };
    using Responder = std::function<Answer(const std::string& frameText)>;

    SocketTestServer(std::string path, Responder responder);
    ~SocketTestServer();
    SocketTestServer(const SocketTestServer&) = delete;
    SocketTestServer& operator=(const SocketTestServer&) = delete;

    // Waits (at most 10 s) for count frames and returns the texts seen so far.
    std::vector<std::string> WaitForFrames(size_t count);

    // A frame as the protocol writes it: the text's length (4 bytes, machine order), the text.
    static std::string Frame(const std::string& text);
    // A socket path unique to this process and call, for a service name of the given length.
    static std::string UniqueService(size_t length = 0);

private:
    void Run();
    bool Serve(int client);

    std::string mPath;
    Responder mResponder;
    int mListener = -1;
    int mStopRead = -1;
    int mStopWrite = -1;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mFrames;
    std::thread mThread;
};

} // namespace Zandrel::Test
