#include "updatemanager/src/install/UnzipInstaller.h"

#include "updatemanager/src/install/Installer.h"

namespace Zandrel::UpdateManager
{

bool UnzipInstaller(const Installer&, const std::string&)
{
    return false;
}

} // namespace Zandrel::UpdateManager
