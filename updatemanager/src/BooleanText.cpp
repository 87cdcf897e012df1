/*
 * Reads one boolean word from text, trimming white space and accepting only exact, case-sensitive
 * matches.
 */
#include "updatemanager/src/BooleanText.h"

namespace Zandrel::UpdateManager
{

std::optional<bool> ReadBooleanText(const std::string& text)
{
    const char* const whiteSpace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(whiteSpace);
    if (first == std::string::npos)
    {
        return std::nullopt;
    }
    // For "  true\n" the first kept index is 2 and the last is 5, so the length 5 - 2 + 1 = 4
    // picks "true"; inner white space stays, so "tr ue" fails.
    const std::string word = text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
    if (word == "1" || word == "true")
    {
        return true;
    }
    if (word == "0" || word == "false")
    {
        return false;
    }
    return std::nullopt;
}

} // namespace Zandrel::UpdateManager
