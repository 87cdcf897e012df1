#include "updatemanager/src/install/RunInstaller.h"

namespace Zandrel::UpdateManager
{

bool RunInstaller(const std::string&, bool)
{
    return false;
}

} // namespace Zandrel::UpdateManager
