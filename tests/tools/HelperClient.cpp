// Sends one request to the install helper as another user, for tests of the helper's peer check:
//   install_helper_client UID (xpc | socket SERVICE) MESSAGE
// Becomes UID, sends MESSAGE through the message client (XPC to "com.Zandrel.InstallHelper", or
// the socket transport to SERVICE), prints the reply and ends with 0 when the exchange itself
// succeeded, 1 when it did not and 2 on bad arguments or a failed change of user.
#include "ipc/IPCClient.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace Zandrel::IPC;

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string transport = argv[2];
    const bool socket = transport == "socket";
    if ((!socket && transport != "xpc") || (socket && argc < 5))
        return 2;
    const std::string message = argv[socket ? 4 : 3];
    if (setgid(uid) != 0 || setuid(uid) != 0)
        return 2;

    IPCClient client("updater", socket ? argv[3] : "InstallHelper",
                     socket ? IPCClientKind::Socket : IPCClientKind::Xpc, nullptr, 5000, !socket, true);
    std::string reply;
    IPCErrorCode code = client.SendRequest(message, true);
    if (!code)
        code = client.WaitReply(reply);
    std::printf("%s", reply.c_str());
    return code ? 1 : 0;
}
