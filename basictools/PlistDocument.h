#pragma once

#include <rapidxml.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

// A property-list file (or text) read into memory: answers text values of its top "dict" by key.
// Never throws for a missing, unreadable or malformed file or text; mTopDict is then null, as it is
// for a file or text larger than kMaxXmlFileSize or nested deeper than kMaxXmlDepth (xml_tools.h).
// Owns its buffer and document; nodes returned point into them and live as long as the object.
class PlistDocument final
{
public:
    explicit PlistDocument(const std::string& path);
    // The property list held in text (not a path).
    static PlistDocument FromText(std::string text);

    PlistDocument(const PlistDocument&) = delete;
    PlistDocument& operator=(const PlistDocument&) = delete;

    // The node after the "key" element whose text is exactly key, whatever it is; null when none.
    rapidxml::xml_node<>* FindValue(const std::string& key) const;
    // The text of the value when it is a "string" element, else defaultValue.
    std::string GetString(const std::string& key, const std::string& defaultValue) const;

private:
    struct TextTag
    {
    };
    PlistDocument(TextTag, std::string text);
    void FindTopDict();

    std::string mBuffer;
    std::unique_ptr<rapidxml::xml_document<>> mDocument; // heap: it carries a 64 KiB node pool

public:
    rapidxml::xml_node<>* mTopDict = nullptr; // the "dict" of the "plist" element, null when none
};

// The first child of parent named exactly name (any first child when name is empty), and name.
std::pair<rapidxml::xml_node<>*, std::string> FindChildElement(const rapidxml::xml_node<>* parent,
                                                               const char* name, std::size_t nameLength);

// "CFBundleVersion" (else "CFBundleShortVersionString") as three or four decimal numbers; empty when it
// has fewer than three numeric parts.
std::string GetBundleVersion(const PlistDocument& plist);

// The operating-system version ("10.15.7"); empty when the system version file is not readable.
// Throws std::out_of_range or std::invalid_argument when that file lacks a string "ProductVersion".
std::string GetOsVersion();

// "ProductVersion" of a system version property list; throws as GetOsVersion.
std::string ReadProductVersion(const PlistDocument& plist);
