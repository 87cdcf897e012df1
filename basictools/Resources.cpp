#include "basictools/Resources.h"

#include "basictools/Log.h"
#include "basictools/WellKnownFolders.h"

namespace Zandrel
{
namespace
{
const char* const Category = "description";
}

Resources::Resources()
{
    CLog* log = CLog::GetInstance();
    GetSpecialFolder(SpecialFolder::Data, mProgramDataPath);
    log->Log(Category, LogLevel::Info, "[CONF] ProgramData Path : ", mProgramDataPath);
    const std::size_t last = mProgramDataPath.find_last_not_of("/\\");
    mProgramDataPath.erase(last == std::string::npos ? 0 : last + 1);

    const std::string modulePath = GetDyLibFullPath();
    log->Log(Category, LogLevel::Notice, "[CONF] GetDyLibFullPath filename:", modulePath);
    if (modulePath.empty())
    {
        log->Log(Category, LogLevel::Notice, "[CONF] DyLibFullPath not found - Path : ", modulePath);
        return;
    }
    mProductName = ProductNameFromModulePath(modulePath);
    log->Log(Category, LogLevel::Notice, "[CONF] productname:", mProductName);
}

std::string Resources::GetResourcesFolder() const
{
    if (mResourcesFolder.empty())
        CLog::GetInstance()->Log(Category, LogLevel::Error, "Resources Folder not yet defined");
    return mResourcesFolder;
}

std::string Resources::ProductNameFromModulePath(const std::string& modulePath)
{
    const std::size_t slash = modulePath.rfind('/');
    const std::string fileName = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
    std::string name = fileName.substr(0, fileName.rfind('.'));
    if (name == "Plenum Deck 3")
        name = "Plenum Deck 4";
    return name;
}

} // namespace Zandrel
