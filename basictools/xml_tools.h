#pragma once

#include <rapidxml.hpp>

#include <cstddef>
#include <string>

// Deepest nesting of elements that the XML readers accept: rapidxml recurses once per element
// with no limit of its own, so no XML text from outside (a bundle's property list) may nest
// deeper. A property list nests a few levels; 256 leaves any real one far inside.
inline constexpr std::size_t kMaxXmlDepth = 256;
// Largest XML file that LoadXmlFile reads (4 MiB). The biggest property lists of real bundles
// are some hundreds of KiB; the parser's nodes take up to some 25 times the text, so this bounds
// the memory of one reading to about 100 MiB.
inline constexpr std::size_t kMaxXmlFileSize = std::size_t(4) << 20;

// The file's bytes; empty when it cannot be opened, is not a regular file or its size is unknown.
// Opened without blocking, so that a FIFO in a file's place cannot hold the caller.
std::string ReadWholeFile(const std::string& path);

// The first element of text (up to its first zero character) that lies deeper than maxDepth, as
// rapidxml parses text in the full or the default mode: the "<" that opens it; null when none
// does, or when the parser stops at a fault before reaching one. Comments, CDATA sections,
// processing instructions, declarations, the document type and attribute values are passed over
// as the parser passes over them; a self-closing element counts as one level. Linear, and
// recursion-free.
const char* FindTooDeepElement(const char* text, bool full, std::size_t maxDepth = kMaxXmlDepth);

// Parses buffer in place into document (full or default mode). Throws rapidxml::parse_error as the
// parser does, and with the message "nesting too deep" at the element that FindTooDeepElement finds,
// before the parser runs. An empty buffer parses into an empty document.
void ParseXmlText(rapidxml::xml_document<>& document, std::string& buffer, bool full);

// Reads path into buffer and parses buffer in place into document (full: declaration, comments,
// doctype and processing instructions become nodes). False for a missing, unreadable or empty file,
// and for one larger than kMaxXmlFileSize (logged; buffer then empty), the document untouched.
// Throws Zandrel::CException on a parse error, and for elements nested deeper than kMaxXmlDepth.
// The document points into buffer: keep buffer alive and unchanged while the document is used.
bool LoadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer, bool full);

// Throws Zandrel::CException naming path, the parser's message and the text where parsing stopped.
[[noreturn]] void ThrowXmlParseError(const rapidxml::parse_error& error, const std::string& buffer,
                                     const std::string& path);

// LoadXmlFile, then the first top-level node named exactly "rootnode"; null when there is none.
rapidxml::xml_node<>* LoadXmlRootNode(const std::string& path, rapidxml::xml_document<>& document,
                                      std::string& buffer, bool full);
