/*
 * Defines the one shared success value, with an empty message, that operations copy.
 */
#include "ipc/IPCErrorCode.h"

namespace Zandrel::IPC
{

const IPCErrorCode IPCSuccess(IPCErrorCode::Success);

} // namespace Zandrel::IPC
