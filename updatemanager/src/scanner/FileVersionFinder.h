#pragma once

#include "updatemanager/src/scanner/VersionFinder.h"

#include <string>

namespace Zandrel::UpdateManager
{

// Reads the version of an application bundle from its "Contents/Info.plist". The item is the
// bundle folder itself; a bundle without a readable property list exists but has no version.
class FileVersionFinder : public VersionFinder
{
public:
    // path gets its path macros replaced here.
    explicit FileVersionFinder(const std::string& path);

    bool FindVersion(std::string& version, bool& itemExists) override;

    const std::string& GetPath() const { return mPath; }

protected:
    // The path's status names any kind of object; a status that cannot be read counts as missing.
    bool ItemExists() const;

    std::string mPath;
};

} // namespace Zandrel::UpdateManager
