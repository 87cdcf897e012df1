// Arbitrary bytes as a server's whole reply to one GET, read by the real HttpClient over a loopback
// connection as a download reads it: the status line and header fields, the status rules with
// ranges, and the body in blocks or through the library's stream, to its end. The server side
// sends the bytes and ends its direction of the connection, so every reading ends at once; the
// connection is reset once the client is done, so none lingers in TIME_WAIT and any number of
// inputs run through the loopback ports.
#include "tests/fuzz/FuzzTargetSupport.h"
#include "updatemanager/src/network/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>

using namespace Zandrel::UpdateManager;

using Zandrel::Fuzz::Check;

namespace
{

// Only a fault of this harness waits this long: the client connects and sends at once.
constexpr auto kHarnessWait = std::chrono::seconds(2);
constexpr int kHarnessWaitMs = 2000;

int gListener = -1;
std::string gUrl;

// The server: one thread for the whole run, which answers each connection with the reply of the
// current input. An input hands its reply over, then its client connects; the server hands the
// connection back once it has sent the reply and ended its direction.
std::mutex gMutex;
std::condition_variable gChanged;
std::string gReply;
std::uint64_t gRound = 0;  // the input whose reply gReply holds
std::uint64_t gServed = 0; // the last input whose connection the server handed back
int gConnection = -1;      // that connection

// Reads the client's request to its blank line, sends reply and ends the sending direction.
void Answer(int connection, const std::string& reply)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos)
    {
        pollfd readable{connection, POLLIN, 0};
        if (poll(&readable, 1, kHarnessWaitMs) <= 0)
        {
            break;
        }
        const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0)
        {
            break;
        }
        request.append(buffer, static_cast<std::size_t>(count));
    }
    for (std::size_t at = 0; at < reply.size();)
    {
        const ssize_t count = send(connection, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (count <= 0)
        {
            break;
        }
        at += static_cast<std::size_t>(count);
    }
    shutdown(connection, SHUT_WR);
}

void Serve()
{
    for (;;)
    {
        const int connection = accept(gListener, nullptr, nullptr);
        if (connection < 0)
        {
            continue;
        }
        std::string reply;
        std::uint64_t round = 0;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            reply = gReply;
            round = gRound;
        }
        Answer(connection, reply);
        std::lock_guard<std::mutex> lock(gMutex);
        gServed = round;
        gConnection = connection;
        gChanged.notify_all();
    }
}

// Closes the server's side with a reset: neither side keeps the connection in TIME_WAIT.
void Reset(int connection)
{
    const linger abort{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(connection);
}

// Waits until the server has answered this input's connection and resets it.
void EndRound(std::uint64_t round)
{
    std::unique_lock<std::mutex> lock(gMutex);
    if (gChanged.wait_for(lock, kHarnessWait, [round] { return gServed == round; }))
    {
        Reset(gConnection);
        gConnection = -1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Closing a connection that was reset writes to it.
    std::signal(SIGPIPE, SIG_IGN);
    gListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    Check(gListener >= 0 && bind(gListener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(gListener, 16) == 0 &&
          getsockname(gListener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    gUrl = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/files/Product.pkg";
    std::thread(Serve).detach();
    return 0;
}

// The first byte: bit 0 asks for a range, from the byte that bits 1-7 give (a resumed download).
// The rest is the reply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const char* reply = reinterpret_cast<const char*>(data) + 1;
    const std::size_t replySize = size - 1;

    std::uint64_t round = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gReply.assign(reply, replySize);
        round = ++gRound;
    }
    {
        // A new client for each input, in the same place: it holds a block buffer of 64 KiB, and
        // fresh memory for it each time (the sanitizer's heap hands out no freed memory soon) would
        // cost more than the rest of the input.
        alignas(HttpClient) static unsigned char place[sizeof(HttpClient)];
        const std::unique_ptr<HttpClient, void (*)(HttpClient*)> client(
            new (place) HttpClient(), [](HttpClient* c) { c->~HttpClient(); });
        if ((flags & 1u) != 0)
        {
            client->SetStartPosition(flags >> 1);
        }
        client->Get(gUrl, HttpClient::HeaderFields());
        std::ostringstream body;
        std::int64_t total = 0;
        if (client->IsOk())
        {
            int idle = 0;
            while (client->HasBytesToRead())
            {
                const std::int64_t count = client->Read(body);
                Check(count >= 0 && count <= static_cast<std::int64_t>(HttpClient::kBlockSize));
                total += count;
                // A reading that brings nothing leaves the next HasBytesToRead false: the body has
                // ended or broken off, and no byte is waited for again.
                idle = count == 0 ? idle + 1 : 0;
                Check(idle < 2);
            }
            const HttpResult result = client->GetResult();
            Check(result == HttpResult::Complete || result == HttpResult::Failed ||
                  result == HttpResult::Interrupted);
        }
        else
        {
            Check(client->GetResult() == HttpResult::Failed ||
                  client->GetResult() == HttpResult::ConnectionFailed);
        }
        // Nothing comes out that the server did not send.
        Check(total <= static_cast<std::int64_t>(replySize));
        Check(static_cast<std::int64_t>(body.str().size()) == total);
        // Before the client goes: its side is reset, not closed.
        EndRound(round);
    }
    return 0;
}
