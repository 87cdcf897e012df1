/*
 * Supplies the macOS-only socket calls with Linux ones: the peer identity comes from SO_PEERCRED,
 * and SIGPIPE suppression comes from a flag on each send.
 */
#include "platform/SocketStandIns.h"

#include <sys/socket.h>

int getpeereid(int socket, uid_t* euid, gid_t* egid)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    {
        return -1;
    }
    // Either out pointer may be null to skip that value.
    if (euid != nullptr)
    {
        *euid = peer.uid;
    }
    if (egid != nullptr)
    {
        *egid = peer.gid;
    }
    return 0;
}

namespace Zandrel::Platform
{
int SetNoSigPipe(int)
{
    return 0; // nothing to set: every send carries the flag
}

const int NoSigPipeSendFlags = MSG_NOSIGNAL;
} // namespace Zandrel::Platform
