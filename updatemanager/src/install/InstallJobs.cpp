#include "updatemanager/src/install/InstallJobs.h"

#include "updatemanager/src/install/InstallThread.h"
#include "updatemanager/src/install/Installer.h"

namespace Zandrel::UpdateManager
{

bool QueueInstall(Installer* installer)
{
    return InstallThread::GetInstance()->Push(installer);
}

void RunInstallJob(Installer&) {}

void RunUninstallJob(Installer&) {}

bool InstallComponent(const std::string&, Installer&, InstallerComponent&)
{
    return false;
}

} // namespace Zandrel::UpdateManager
