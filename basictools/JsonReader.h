#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

// Deepest nesting of arrays and objects that ReadJsonText accepts.
inline constexpr int kMaxJsonDepth = 256;

// Parses JSON text into root with Boost's reader, throwing boost::property_tree::json_parser_error
// as that reader does (no file name, the line of the fault). A document nested deeper than
// kMaxJsonDepth is refused the same way ("nesting too deep") before parsing: the reader recurses
// once per level, and no outside text (a server's answer, a file on disk) may exhaust the stack.
// Every JSON text from outside goes through here.
void ReadJsonText(const std::string& text, boost::property_tree::ptree& root);
