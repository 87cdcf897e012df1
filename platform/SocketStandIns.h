#pragma once

// Socket interfaces that macOS has and Linux lacks, for code outside platform/.

#include <sys/types.h>

// getpeereid (macOS <unistd.h>): the effective user and group of the process at the other end
// of a connected UNIX-domain socket, as they were when it connected or started listening.
// 0 on success; -1 with errno set otherwise.
int getpeereid(int socket, uid_t* euid, gid_t* egid);

namespace Zandrel::Platform
{
// Stand-in of the socket option SO_NOSIGPIPE, by which a write to a socket whose peer has gone
// fails with EPIPE instead of raising SIGPIPE. Linux sockets have no such option, only a flag
// for each write, so the stand-in comes in two halves: SetNoSigPipe once on the socket (0 on
// success, -1 with errno otherwise) and NoSigPipeSendFlags in the flags of every send on it.
int SetNoSigPipe(int socket);
extern const int NoSigPipeSendFlags;
} // namespace Zandrel::Platform
