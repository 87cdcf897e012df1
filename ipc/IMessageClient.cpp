/*
 * Holds the name and service that the transports use; SetName replaces only this object's own
 * name.
 */
#include "ipc/IMessageClient.h"

namespace Zandrel::IPC
{

IMessageClient::IMessageClient(std::string name, std::string service)
    : mName(std::move(name)), mService(std::move(service))
{
}

void IMessageClient::SetName(const std::string& name)
{
    mName = name;
}

} // namespace Zandrel::IPC
