#pragma once

#include "basictools/Singleton.h"

#include <string>

namespace Zandrel
{

// Process-wide, read-only after construction (CSingleton<Resources>::GetInstance): the program-data
// path and the product name, computed once from the well-known folders and the module path.
class Resources : public CSingleton<Resources>
{
public:
    Resources();
    ~Resources() override = default;

    const std::string& GetProgramDataPath() const { return mProgramDataPath; }
    const std::string& GetProductName() const { return mProductName; }
    // Logs "Resources Folder not yet defined" while the folder is empty.
    std::string GetResourcesFolder() const;

    // The module file name up to its last "."; "Plenum Deck 3" is reported as "Plenum Deck 4".
    static std::string ProductNameFromModulePath(const std::string& modulePath);

private:
    std::string mProgramDataPath;
    std::string mProductName;
    std::string mResourcesFolder;
};

} // namespace Zandrel
