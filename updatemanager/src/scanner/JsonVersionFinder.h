#pragma once

#include "updatemanager/src/scanner/FileVersionFinder.h"

#include <string>

namespace Zandrel::UpdateManager
{

// Reads the text of the root member "version" of a JSON file. The item is the file.
class JsonVersionFinder final : public FileVersionFinder
{
public:
    // path gets its path macros replaced here.
    explicit JsonVersionFinder(const std::string& path);

    bool FindVersion(std::string& version, bool& itemExists) override;
};

} // namespace Zandrel::UpdateManager
