// Asks the install helper as another user, for tests of the helper's peer check:
//   install_helper_client UID (xpc | socket SERVICE) MESSAGE
//   install_helper_client UID probe PATH WAIT_MS [stall]
// Becomes UID. The first form sends MESSAGE through the message client (XPC to
// "com.Zandrel.InstallHelper", or the socket transport to SERVICE), prints the reply and ends
// with 0 when the exchange itself succeeded, 1 when it did not. The second connects a bare
// socket to PATH, sends nothing (with "stall": the head of a frame of 100 bytes and 3 of them),
// and prints "closed" when the other end closes within WAIT_MS, "open" otherwise; it ends with 0
// once connected, 1 when it could not connect. Both end with 2 on bad arguments or a failed change
// of user.
#include "ipc/IPCClient.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Zandrel::IPC;

namespace
{
int Probe(const std::string& path, int waitMs, bool stall)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return 1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    if (stall)
    {
        const char head[] = {100, 0, 0, 0, 's', 'o', 'u'};
        if (send(fd, head, sizeof head, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof head))
            return 1;
    }
    pollfd watched{fd, POLLIN, 0};
    char byte = 0;
    const bool closed = poll(&watched, 1, waitMs) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    std::printf("%s", closed ? "closed" : "open");
    close(fd);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string transport = argv[2];
    const bool socket = transport == "socket";
    const bool probe = transport == "probe";
    if ((!socket && !probe && transport != "xpc") || ((socket || probe) && argc < 5))
        return 2;
    if (setgid(uid) != 0 || setuid(uid) != 0)
        return 2;
    if (probe)
        return Probe(argv[3], std::atoi(argv[4]), argc > 5 && std::string(argv[5]) == "stall");

    const std::string message = argv[socket ? 4 : 3];
    IPCClient client("updater", socket ? argv[3] : "InstallHelper",
                     socket ? IPCClientKind::Socket : IPCClientKind::Xpc, nullptr, 5000, !socket, true);
    std::string reply;
    IPCErrorCode code = client.SendRequest(message, true);
    if (!code)
        code = client.WaitReply(reply);
    std::printf("%s", reply.c_str());
    return code ? 1 : 0;
}
