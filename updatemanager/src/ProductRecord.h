#pragma once

#include "updatemanager/src/ProductKey.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{

// Installed-version text of a product that was not found.
inline constexpr char NotInstalledVersion[] = "not_installed";
// Installed-version text of a product found without a readable version.
inline constexpr char UnknownVersion[] = "unknown";

// What is known locally about one product before the resources server is asked: installed
// version, uninstaller candidates and switches for the server request. A plain value, copied
// freely (update manager's product map, scanner's record list); used on the main thread.
struct ProductRecord
{
    ProductRecord(const ProductKey& key, const std::string& name, const std::string& version,
                  const std::string& installFolder);
    ProductRecord(const std::string& sku, const std::string& type, const std::string& name,
                  const std::string& version, const std::string& installFolder);

    ProductKey mKey;
    std::string mName;
    // "not_installed", "unknown", empty, or a dotted version such as "1.2.3".
    std::string mVersion;
    // Candidate uninstaller paths, most preferred first.
    std::vector<std::string> mUninstallers;
    bool mHasUninstaller = false;
    // Lowest installed version for which an uninstaller may be used; empty: no lower limit.
    std::string mUninstallerMinVersion;
    std::uint64_t mUninstallerIndex = 0;
    std::string mInstallFolder;
    bool mGetResources = true;
    bool mMacArmPatchNeeded = false;
    boost::property_tree::ptree mProperties;
    std::string mPrefsPath;
};

// Rewrites mHasUninstaller and mUninstallerIndex from the version texts and the first candidate
// path that exists now. A path whose status cannot be read (other than being absent) counts as
// missing.
void FindUninstaller(ProductRecord& record);

// The uninstaller to run: empty without candidates; the first candidate when the index is stale.
std::string GetUninstallerPath(const ProductRecord& record);

} // namespace Zandrel::UpdateManager
