#pragma once

#include <functional>
#include <optional>
#include <string>

namespace Zandrel::UpdateManager
{

// Gives the replacement of the word between "<" and ">", or nothing to leave the token alone.
using MacroLookup = std::function<std::optional<std::string>(const std::string& word)>;

// Replaces each "<word>" token for which lookup answers, left to right. An inserted text is never
// searched again; a "<" without a ">" after it ends the expansion.
std::string ExpandTokens(std::string text, const MacroLookup& lookup);

// Replaces the path macros "<pf86>", "<pf64>", "<data>" and "<user>" by their well-known folders;
// they compare exactly (case matters) and any other token stays as it is.
std::string ExpandPathMacros(std::string text);

} // namespace Zandrel::UpdateManager
