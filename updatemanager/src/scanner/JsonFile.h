#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Zandrel::UpdateManager
{

// Reads a JSON file into root. On failure returns false with the reader's error text in error
// ("path(line): message"); never throws. Documents nested deeper than kMaxJsonDepth are refused
// before parsing, because the reader recurses once per level and would exhaust the stack.
bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& root, std::string& error);

inline constexpr int kMaxJsonDepth = 256;

} // namespace Zandrel::UpdateManager
