#include "updatemanager/src/install/DiskImage.h"

namespace Zandrel::UpdateManager
{

std::string MakeUniquePath(const std::string& base)
{
    return base;
}

bool MountDiskImage(const std::string&, const std::string&)
{
    return false;
}

void UnmountDiskImage(const std::string&) {}

std::string FindFileWithExtension(const std::string&, const std::string&)
{
    return std::string();
}

} // namespace Zandrel::UpdateManager
