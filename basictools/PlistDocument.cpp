/*
 * Reads property-list XML from a file or from text and looks values up in its top dict, the first
 * dict inside the plist element. A lookup walks the dict's key elements and returns the node that
 * follows the matching key, relying on the key-then-value order. Both constructors swallow load
 * and parse failures and skip FindTopDict, so lookups then find nothing. GetBundleVersion and
 * GetOsVersion build dotted version strings on top of these lookups.
 */
#include "basictools/PlistDocument.h"

#include "basictools/StringTools.h"
#include "basictools/xml_tools.h"
#include "platform/NSProcessInfo.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

namespace
{
const char* const SystemVersionPlist = "/System/Library/CoreServices/SystemVersion.plist";

bool NameIs(const rapidxml::xml_node<>* node, const char* name)
{
    const std::size_t length = std::strlen(name);
    // Compares the stored length as well as the bytes, so a longer name sharing the prefix does
    // not match.
    return node->name_size() == length && std::memcmp(node->name(), name, length) == 0;
}

// One version piece as strtoul reads it; false when it does not begin with a number or overflows.
bool ReadVersionNumber(const std::string& piece, unsigned long& number)
{
    try
    {
        // stoul reads leading digits and throws logic_error subclasses when there are none or too
        // many: "3b" gives 3, while "beta" gives false.
        number = std::stoul(piece, nullptr, 10);
        return true;
    }
    catch (const std::logic_error&)
    {
        return false;
    }
}
} // namespace

PlistDocument::PlistDocument(const std::string& path)
    : mDocument(std::make_unique<rapidxml::xml_document<>>())
{
    try
    {
        if (!LoadXmlFile(path, *mDocument, mBuffer, false))
            return;
    }
    catch (const std::exception&)
    {
        return;
    }
    FindTopDict();
}

PlistDocument PlistDocument::FromText(std::string text)
{
    return PlistDocument(TextTag{}, std::move(text));
}

PlistDocument::PlistDocument(TextTag, std::string text)
    : mBuffer(std::move(text)), mDocument(std::make_unique<rapidxml::xml_document<>>())
{
    // A text is held to the limits of a file.
    if (mBuffer.empty() || mBuffer.size() > kMaxXmlFileSize)
        return;
    try
    {
        ParseXmlText(*mDocument, mBuffer, false);
    }
    catch (const rapidxml::parse_error&)
    {
        return;
    }
    FindTopDict();
}

void PlistDocument::FindTopDict()
{
    rapidxml::xml_node<>* plist = mDocument->first_node("plist");
    if (plist != nullptr)
        mTopDict = plist->first_node("dict");
}

rapidxml::xml_node<>* PlistDocument::FindValue(const std::string& key) const
{
    if (mTopDict == nullptr)
        return nullptr;
    for (rapidxml::xml_node<>* node = mTopDict->first_node("key"); node != nullptr;
         node = node->next_sibling("key"))
    {
        // Keys are compared by length and bytes. On a match the node right after the key is
        // returned whatever its type, so GetString still checks for a string element.
        if (node->value_size() == key.size() && std::memcmp(node->value(), key.data(), key.size()) == 0)
            return node->next_sibling();
    }
    return nullptr;
}

std::string PlistDocument::GetString(const std::string& key, const std::string& defaultValue) const
{
    const rapidxml::xml_node<>* value = FindValue(key);
    if (value == nullptr || value->type() != rapidxml::node_element || !NameIs(value, "string"))
        return defaultValue;
    return std::string(value->value(), value->value_size());
}

std::pair<rapidxml::xml_node<>*, std::string> FindChildElement(const rapidxml::xml_node<>* parent,
                                                               const char* name, std::size_t nameLength)
{
    std::string copy = name != nullptr ? std::string(name, nameLength) : std::string();
    if (parent == nullptr)
        return {nullptr, copy};
    // A null or empty name means the first child of any name; otherwise the match is
    // case-sensitive, and the name's copy is returned beside the node.
    rapidxml::xml_node<>* child =
        copy.empty() ? parent->first_node() : parent->first_node(copy.data(), copy.size(), true);
    return {child, copy};
}

std::string GetBundleVersion(const PlistDocument& plist)
{
    std::string version = plist.GetString("CFBundleVersion", std::string());
    if (version.empty())
        version = plist.GetString("CFBundleShortVersionString", std::string());
    std::vector<std::string> pieces;
    Split(version, pieces, ".");
    // Fewer than three dotted pieces, as in "10.4", yield an empty version.
    if (pieces.size() < 3)
        return std::string();
    std::string result;
    for (std::size_t index = 0; index < 3; ++index)
    {
        unsigned long number = 0;
        if (!ReadVersionNumber(pieces[index], number))
            return std::string();
        result += (index == 0 ? "" : ".") + std::to_string(number);
    }
    unsigned long fourth = 0;
    // A fourth piece is optional and dropped when it is not a number: "01.2.3.x" gives "1.2.3".
    if (pieces.size() >= 4 && ReadVersionNumber(pieces[3], fourth))
        result += "." + std::to_string(fourth);
    return result;
}

std::string ReadProductVersion(const PlistDocument& plist)
{
    const rapidxml::xml_node<>* value = plist.FindValue("ProductVersion");
    // Unlike GetString there is no default. A missing key throws out_of_range and a non-string
    // value throws invalid_argument, and GetOsVersion lets both through.
    if (value == nullptr)
        throw std::out_of_range(std::string("ProductVersion") + " not found");
    if (!NameIs(value, "string"))
        throw std::invalid_argument(std::string("ProductVersion") + " is not a string");
    return std::string(value->value(), value->value_size());
}

std::string GetOsVersion()
{
    NSProcessInfo* info = NSProcessInfo::processInfo();
    // The running system's version is used when available. The plist file is only a fallback, and
    // it yields an empty string when it lacks a top dict.
    if (info->respondsToOperatingSystemVersion())
    {
        const NSOperatingSystemVersion version = info->operatingSystemVersion();
        return std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion) + "." +
               std::to_string(version.patchVersion);
    }
    const PlistDocument plist(SystemVersionPlist);
    if (plist.mTopDict == nullptr)
        return std::string();
    return ReadProductVersion(plist);
}
