/*
 * Turns one product description from the resources server's answer into a ProductDescription and
 * the record's name. ReadDescription checks that the description is for this product and reads
 * every required member. It validates the latest version before writing anything, then writes the
 * release notes and fills the target, ending with the components. The inner AddResourceServerInfo
 * wraps it and turns any ptree_error into a log line and false. The two public overloads differ
 * only in how the resources folder is found. That folder is a function called only when there are
 * notes to write.
 */
#include "updatemanager/src/ResourceServerInfo.h"

#include "basictools/Log.h"
#include "basictools/Resources.h"
#include "updatemanager/src/BooleanText.h"
#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductRecord.h"
#include "updatemanager/src/ReleaseNotes.h"
#include "updatemanager/src/VersionNumber.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>

namespace Zandrel::UpdateManager
{
namespace
{

namespace pt = boost::property_tree;

constexpr CLogChannel kLog{"description"};

std::string GetText(const pt::ptree& tree, const char* path)
{
    // A missing member and an empty one both give "", and callers treat empty as absent.
    return tree.get<std::string>(path, std::string());
}

// A JSON number as the server sends it: decimal digits only, within 64 bits.
boost::optional<std::uint64_t> ReadUnsigned64(const std::string& text)
{
    // Empty text is refused, so a "size" of "" fails instead of reading as 0.
    if (text.empty())
    {
        return boost::none;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text)
    {
        // Signs, blanks and decimal points are refused: "12.0" gives none.
        if (c < '0' || c > '9')
        {
            return boost::none;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits exactly when value <= (max - digit) / 10. For
        // "18446744073709551616", value is 1844674407370955161 at the last digit 6. The bound is
        // 1844674407370955160, so the text is refused; the same text ending in 5 is accepted.
        if (value > (kMax - digit) / 10)
        {
            return boost::none;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The leading number of a version (leading blanks, a sign, then digits up to the first other
// character); none when no digit follows or the value does not fit an int.
boost::optional<int> ReadMajorVersion(const std::string& version)
{
    try
    {
        // std::stoi reports bad text and overflow with invalid_argument and out_of_range, both
        // logic_errors. "10.2.1" gives 10 and "v10" gives none.
        return std::stoi(version);
    }
    catch (const std::logic_error&)
    {
        return boost::none;
    }
}

std::uint64_t RequireUnsigned64(const pt::ptree& tree, const char* path)
{
    // The throwing get makes a missing member fail with ptree_bad_path before the digits are
    // checked.
    const std::string text = tree.get<std::string>(path);
    const boost::optional<std::uint64_t> value = ReadUnsigned64(text);
    if (!value)
    {
        // Thrown as ptree_bad_data, so the same ptree_error handler in AddResourceServerInfo logs
        // it.
        throw pt::ptree_bad_data(
            std::string("conversion of data to type \"uint64\" failed at \"") + path + "\"", text);
    }
    return *value;
}

bool Is64BitOnly(const pt::ptree& properties, const std::string& latestVersion)
{
    const boost::optional<std::string> only64 = properties.get_optional<std::string>("64bit_only");
    // Text that ReadBooleanText cannot read counts as false here.
    if (only64 && ReadBooleanText(*only64).value_or(false))
    {
        return true;
    }
    const std::string first = GetText(properties, "first_64bit_only");
    // Otherwise the product is 64-bit only once VersionToNumber ranks the latest version at or
    // above "first_64bit_only".
    return !first.empty() && VersionToNumber(first) <= VersionToNumber(latestVersion);
}

std::string ReadReleaseNotes(const ProductKey& key, const pt::ptree& description,
                             const std::function<std::string()>& resourcesFolder)
{
    const std::string notes = GetText(description, "release_notes_html");
    if (notes.empty())
    {
        return std::string();
    }
    // Plain concatenation: a folder "/res/" gives "/res/temp", so the separator must come from
    // resourcesFolder.
    const boost::filesystem::path folder = resourcesFolder() + "temp";
    try
    {
        return WriteReleaseNotes(folder.string(), key, notes);
    }
    catch (const std::exception& e)
    {
        kLog.Log(LogLevel::Error, "AddResourceServerInfo", e.what(), CLog::Field("dest_dir", folder));
    }
    return std::string();
}

// A component as the table requires it; throws ptree_error for a missing member or a bad size.
ComponentDescription ReadComponent(const pt::ptree& element)
{
    // Every member but "version" is required; the throwing gets make a missing one fail the whole
    // description.
    ComponentDescription component;
    component.mName = element.get<std::string>("name");
    component.mChecksum = element.get<std::string>("checksum");
    component.mKind = element.get<std::string>("kind");
    component.mHash = element.get<std::string>("hash");
    component.mVersion = GetText(element, "version");
    component.mSize = RequireUnsigned64(element, "size");
    component.mPermalink = element.get<std::string>("permalink");
    return component;
}

bool IsUsable(const ComponentDescription& component)
{
    // A component without a link, checksum, hash or kind, or of kind "qvx", is dropped quietly. A
    // component that ReadComponent cannot read fails the description instead.
    return !component.mPermalink.empty() && !component.mChecksum.empty() && !component.mHash.empty() &&
           !component.mKind.empty() && component.mKind != "qvx";
}

bool ReadDescription(ProductRecord& record, ProductDescription& target, const pt::ptree& description,
                     const std::function<std::string()>& resourcesFolder)
{
    const std::string productSku = description.get<std::string>("product_sku");
    const std::string productId = GetText(description, "product_id");
    // Either field may carry the record's SKU. A description whose product_sku is "X" and
    // product_id is "ABC" matches the record "ABC". A missing product_sku still throws.
    if (productSku != record.mKey.mSku && productId != record.mKey.mSku)
    {
        return false;
    }

    // The description's name is used only when the record has none.
    const std::string name = record.mName.empty() ? description.get<std::string>("name") : record.mName;
    const std::string permalink = description.get<std::string>("permalink");
    const std::string latestVersion = description.get<std::string>("version");
    // Checked before anything is written, so a refused description changes nothing.
    const boost::optional<int> majorVersion = ReadMajorVersion(latestVersion);
    if (!majorVersion)
    {
        throw pt::ptree_bad_data("conversion of data to type \"int\" failed at \"version\"", latestVersion);
    }
    std::string productPageUrl = GetText(description, "links.product_page.href");
    const std::string faqUrl = GetText(description, "links.faq_page.href");
    const std::string buyUrl = GetText(description, "links.buy.href");
    const std::string resourcesUrl = GetText(description, "links.product_resources.href");
    // "resources_site_link" is required only when there is no product page link.
    if (productPageUrl.empty())
    {
        productPageUrl = description.get<std::string>("resources_site_link");
    }

    // The notes file is written before any target field, so it stays on disk even when a component
    // fails later.
    const std::string releaseNotesUrl = ReadReleaseNotes(record.mKey, description, resourcesFolder);

    target.mPlatformMinVersion = GetText(description, "platform_min_version");
    target.mPlatformMaxVersion = GetText(description, "platform_max_version");
    target.mDisplayVersion = GetText(description, "platform_display_version");

    target.mIs64BitOnly = Is64BitOnly(record.mProperties, latestVersion);
    // The suffix is added once: display version "10.15" becomes "10.15 64 bit", while a text
    // already containing "64" is kept.
    if (target.mIs64BitOnly && target.mDisplayVersion.find("64") == std::string::npos)
    {
        target.mDisplayVersion += " 64 bit";
    }

    // Unlike a component's size, the product's size is lenient: text that is missing or not a
    // number becomes 0.
    target.mSize = ReadUnsigned64(GetText(description, "size")).value_or(0);
    target.mChecksum = GetText(description, "checksum");

    // Required members have all been read by now except the components, so a failure from here on
    // leaves these fields written.
    record.mName = name;
    target.mPermalink = permalink;
    target.mLatestVersion = latestVersion;
    target.mProductPageUrl = productPageUrl;
    target.mBuyUrl = buyUrl;
    target.mReleaseNotesUrl = releaseNotesUrl;
    target.mResourcesUrl = resourcesUrl;
    target.mFaqUrl = faqUrl;
    target.mMajorVersion = *majorVersion;
    target.mProductSku = productSku;

    const boost::optional<const pt::ptree&> params = description.get_child_optional("params");
    // A missing "params" clears the parameters left from an earlier read.
    target.mParams = params ? *params : pt::ptree();

    // The list is replaced, not merged. A component that throws leaves only those read before it.
    target.mComponents.clear();
    if (const boost::optional<const pt::ptree&> components = description.get_child_optional("components"))
    {
        for (const pt::ptree::value_type& element : *components)
        {
            ComponentDescription component = ReadComponent(element.second);
            if (IsUsable(component))
            {
                target.mComponents.push_back(std::move(component));
            }
        }
    }
    return true;
}

bool AddResourceServerInfo(ProductRecord& record, ProductDescription& target, const pt::ptree& description,
                           const std::function<std::string()>& resourcesFolder)
{
    try
    {
        return ReadDescription(record, target, description, resourcesFolder);
    }
    catch (const pt::ptree_error& e)
    {
        kLog.Log(LogLevel::Error, "AddResourceServerInfo", "Parse error: ", e.what());
    }
    return false;
}

} // namespace

bool AddResourceServerInfo(ProductRecord& record, ProductDescription& target, const pt::ptree& description)
{
    // The singleton is asked lazily, only when there are release notes to write.
    return AddResourceServerInfo(record, target, description,
                                 [] { return CSingleton<Resources>::GetInstance()->GetResourcesFolder(); });
}

bool AddResourceServerInfo(ProductRecord& record, ProductDescription& target, const pt::ptree& description,
                           const std::string& resourcesFolder)
{
    // Capturing by reference is valid because the function object is used only during this call.
    return AddResourceServerInfo(record, target, description, [&resourcesFolder] { return resourcesFolder; });
}

} // namespace Zandrel::UpdateManager
