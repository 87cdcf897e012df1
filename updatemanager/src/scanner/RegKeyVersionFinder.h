#pragma once

#include "updatemanager/src/scanner/VersionFinder.h"

#include <string>

namespace Zandrel::UpdateManager
{

// A registry rule. This platform has no registry, so it keeps the rule's texts and never finds
// anything.
class RegKeyVersionFinder final : public VersionFinder
{
public:
    // first is split at its last "/" or "\" into the key path and the key name; without either
    // character both hold the whole of first.
    RegKeyVersionFinder(const std::wstring& first, const std::wstring& second, const std::wstring& third);

    // Sets itemExists to false and answers false; version is left alone.
    bool FindVersion(std::string& version, bool& itemExists) override;

    const std::wstring& GetKeyPath() const { return mKeyPath; }
    const std::wstring& GetKeyName() const { return mKeyName; }
    const std::wstring& GetValueName() const { return mValueName; }
    const std::wstring& GetExtraText() const { return mExtraText; }

private:
    std::wstring mKeyPath;
    std::wstring mKeyName;
    std::wstring mValueName;
    std::wstring mExtraText;
    std::wstring mFoundValue;
};

} // namespace Zandrel::UpdateManager
