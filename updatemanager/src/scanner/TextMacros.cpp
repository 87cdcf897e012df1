/*
 * Expands "<word>" tokens through a lookup function; the path macros map four words to well-known
 * folders looked up at the time of expansion.
 */
#include "updatemanager/src/scanner/TextMacros.h"

#include "basictools/WellKnownFolders.h"

namespace Zandrel::UpdateManager
{
namespace
{

std::optional<std::string> LookUpFolder(SpecialFolder folder)
{
    std::string path;
    if (!GetSpecialFolder(folder, path))
        return std::nullopt;
    return path;
}

std::optional<std::string> PathMacroFolder(const std::string& word)
{
    if (word == "pf86")
        return LookUpFolder(SpecialFolder::ProgramFiles86);
    if (word == "pf64")
    {
        // When no 64-bit folder is known, pf64 joins the system drive text and "Program Files"
        // with no separator added between them.
        if (auto folder = LookUpFolder(SpecialFolder::ProgramFiles64))
            return folder;
        if (auto drive = LookUpFolder(SpecialFolder::SystemDrive))
            return *drive + "Program Files";
        return std::nullopt;
    }
    if (word == "data")
        return LookUpFolder(SpecialFolder::Data);
    if (word == "user")
        return LookUpFolder(SpecialFolder::Home);
    return std::nullopt;
}

} // namespace

std::string ExpandTokens(std::string text, const MacroLookup& lookup)
{
    std::size_t pos = text.find('<');
    while (pos != std::string::npos)
    {
        const std::size_t close = text.find('>', pos);
        if (close == std::string::npos)
            break;
        if (const auto replacement = lookup(text.substr(pos + 1, close - pos - 1)))
        {
            text.replace(pos, close - pos + 1, *replacement);
            // Searching resumes after the inserted text; e.g. "<a><b>" with a giving "x" becomes
            // "x<b>" and the search continues at index 1.
            pos = text.find('<', pos + replacement->size());
        }
        else
        {
            pos = text.find('<', close + 1);
        }
    }
    return text;
}

std::string ExpandPathMacros(std::string text)
{
    return ExpandTokens(std::move(text), PathMacroFolder);
}

} // namespace Zandrel::UpdateManager
