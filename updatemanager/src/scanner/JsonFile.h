#pragma once

#include "basictools/JsonReader.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Zandrel::UpdateManager
{

// Reads a JSON file into root. On failure returns false with the reader's error text in error
// ("path(line): message"); never throws. Documents nested deeper than kMaxJsonDepth are refused
// (ReadJsonText).
bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& root, std::string& error);

} // namespace Zandrel::UpdateManager
