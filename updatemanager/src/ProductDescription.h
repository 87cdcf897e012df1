#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{

// One downloadable component of a product, as the resources server describes it.
struct ComponentDescription
{
    std::string mName;
    std::string mPermalink;
    std::string mChecksum; // MD5 of the file, hexadecimal
    std::string mHash;     // content hash, compared with the installed component's record
    std::string mVersion;
    std::string mKind; // also names the component's install record
    std::uint64_t mSize = 0;
};

// What the resources server says about a product's latest version; filled by
// AddResourceServerInfo. A plain value held in ProductInfo, read on the main thread.
struct ProductDescription
{
    std::string mLatestVersion;
    std::string mPermalink; // installer download URL
    std::string mProductPageUrl;
    std::string mReleaseNotesUrl; // "file://" URL of the written release notes; empty when none
    std::string mPlatformMinVersion;
    std::string mPlatformMaxVersion;
    std::string mDisplayVersion;
    bool mIs64BitOnly = false;
    std::string mResourcesUrl;
    std::string mFaqUrl;
    std::uint64_t mSize = 0;
    std::string mChecksum; // MD5 of the installer, hexadecimal
    std::string mBuyUrl;
    std::string mProductSku;
    int mMajorVersion = 0;
    boost::property_tree::ptree mParams;
    std::vector<ComponentDescription> mComponents;
};

// The resources-server path asking for descriptions of the given SKUs of one type, without
// escaping: server "/api/resources/" type "/" skus joined by ";" ["/" platform] "/" which.
std::string BuildResourcesUrl(const std::string& server, const std::string& type,
                              const std::vector<std::string>& skus, const std::string& platform,
                              const char* which);

} // namespace Zandrel::UpdateManager
