/*
 * Builds the process-wide paths once. The program-data folder comes from the well-known folder
 * table, with trailing separators trimmed. The product name comes from the file name of the module
 * that holds this code. When that module path cannot be found, the constructor returns early and
 * the product name stays empty.
 */
#include "basictools/Resources.h"

#include "basictools/Log.h"
#include "basictools/WellKnownFolders.h"

namespace Zandrel
{
namespace
{
constexpr CLogChannel kLog{"description"};
}

Resources::Resources()
{
    GetSpecialFolder(SpecialFolder::Data, mProgramDataPath);
    kLog.Log(LogLevel::Info, "[CONF] ProgramData Path : ", mProgramDataPath);
    const std::size_t last = mProgramDataPath.find_last_not_of("/\\");
    // "/Library/" becomes "/Library"; a text made only of separators becomes empty.
    mProgramDataPath.erase(last == std::string::npos ? 0 : last + 1);

    const std::string modulePath = GetDyLibFullPath();
    kLog.Log(LogLevel::Notice, "[CONF] GetDyLibFullPath filename:", modulePath);
    if (modulePath.empty())
    {
        kLog.Log(LogLevel::Notice, "[CONF] DyLibFullPath not found - Path : ", modulePath);
        return;
    }
    mProductName = ProductNameFromModulePath(modulePath);
    kLog.Log(LogLevel::Notice, "[CONF] productname:", mProductName);
}

std::string Resources::GetResourcesFolder() const
{
    if (mResourcesFolder.empty())
        kLog.Log(LogLevel::Error, "Resources Folder not yet defined");
    return mResourcesFolder;
}

std::string Resources::ProductNameFromModulePath(const std::string& modulePath)
{
    const std::size_t slash = modulePath.rfind('/');
    const std::string fileName = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
    // "/x/Foo.dylib" gives "Foo" and "Foo.1.dylib" gives "Foo.1"; a file name with no dot is kept
    // whole.
    std::string name = fileName.substr(0, fileName.rfind('.'));
    if (name == "Plenum Deck 3")
        name = "Plenum Deck 4";
    return name;
}

} // namespace Zandrel
