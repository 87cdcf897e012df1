#pragma once

#include <rapidxml.hpp>

#include <string>

// The file's bytes; empty when it cannot be opened, is not a regular file or its size is unknown.
std::string ReadWholeFile(const std::string& path);

// Reads path into buffer and parses buffer in place into document (full: declaration, comments,
// doctype and processing instructions become nodes). False for a missing, unreadable or empty file,
// the document untouched. Throws Zandrel::CException on a parse error. The document points into buffer:
// keep buffer alive and unchanged while the document is used.
bool LoadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer, bool full);

// Throws Zandrel::CException naming path, the parser's message and the text where parsing stopped.
[[noreturn]] void ThrowXmlParseError(const rapidxml::parse_error& error, const std::string& buffer,
                                     const std::string& path);

// LoadXmlFile, then the first top-level node named exactly "rootnode"; null when there is none.
rapidxml::xml_node<>* LoadXmlRootNode(const std::string& path, rapidxml::xml_document<>& document,
                                      std::string& buffer, bool full);
