#pragma once

namespace Zandrel::IPC
{

// The transport an IPCClient builds; any other value builds none.
enum class IPCClientKind : int
{
    Xpc = 0,
    Socket = 1,
};

} // namespace Zandrel::IPC
