/*
 * Splits text into pieces, replaces substrings and decodes UTF-8 one character at a time. Split
 * first settles the edge cases: no pieces wanted, an empty delimiter or an empty text. It then
 * hands the rest to one of two loops, one for a set of separator characters and one for a
 * separator text.
 */
#include "basictools/StringTools.h"

namespace
{
void SplitAnyOf(std::string_view text, std::vector<std::string>& out, std::string_view delimiter,
                std::size_t maxCount)
{
    std::size_t appended = 0;
    // Runs of delimiter characters collapse: ",a,,b" with "," gives "a" and "b". Text left after
    // maxCount pieces is dropped, not appended as a tail.
    std::size_t start = text.find_first_not_of(delimiter);
    while (start != std::string_view::npos && appended < maxCount)
    {
        const std::size_t end = text.find_first_of(delimiter, start);
        out.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        ++appended;
        start = end == std::string_view::npos ? end : text.find_first_not_of(delimiter, end);
    }
}

void SplitWhole(std::string_view text, std::vector<std::string>& out, std::string_view delimiter,
                std::size_t maxCount)
{
    // Only one leading delimiter is skipped: "--a----b" with "--" gives "a", "" and "b". A
    // trailing delimiter yields a final empty piece.
    std::size_t start = text.compare(0, delimiter.size(), delimiter) == 0 ? delimiter.size() : 0;
    for (std::size_t appended = 0; appended < maxCount; ++appended)
    {
        const std::size_t found = text.find(delimiter, start);
        if (found == std::string_view::npos)
        {
            out.emplace_back(text.substr(start));
            return;
        }
        out.emplace_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
}
} // namespace

void Split(std::string_view text, std::vector<std::string>& out, std::string_view delimiter,
           bool wholeDelimiter, std::size_t maxCount)
{
    if (maxCount == 0)
        return;
    if (wholeDelimiter)
    {
        // An empty delimiter separates nothing: the whole text is the one piece.
        if (delimiter.empty())
            out.emplace_back(text);
        else
            SplitWhole(text, out, delimiter, maxCount);
        return;
    }
    // In whole mode, by contrast, an empty text still gives one empty piece.
    if (text.empty())
        return;
    if (delimiter.empty())
    {
        out.emplace_back(text);
        return;
    }
    SplitAnyOf(text, out, delimiter, maxCount);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to, bool& changed)
{
    changed = false;
    if (from.empty())
        return text;
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos)
    {
        changed = true;
        text.replace(position, from.size(), to);
        // Resuming after the inserted text keeps it from being matched again, so replacing "a"
        // with "aa" ends. "aaa" with "aa" replaced by "b" gives "ba".
        position += to.size();
    }
    return text;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    bool changed = false;
    return ReplaceAll(std::move(text), from, to, changed);
}

std::optional<char32_t> ReadUtf8Character(std::string_view text, std::size_t& position)
{
    const auto lead = static_cast<unsigned char>(text[position]);
    std::size_t length = 0;
    char32_t point = 0;
    char32_t minimum = 0;
    if (lead < 0x80)
        length = 1, point = lead;
    else if ((lead & 0xE0) == 0xC0)
        length = 2, point = lead & 0x1F, minimum = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, point = lead & 0x0F, minimum = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        length = 4, point = lead & 0x07, minimum = 0x10000;
    std::size_t taken = 1;
    // Stops at the first byte that is not a continuation (10xxxxxx) or at the end, so that byte is
    // read next: E2 82 41 consumes two bytes and fails.
    while (taken < length && position + taken < text.size() &&
           (static_cast<unsigned char>(text[position + taken]) & 0xC0) == 0x80)
    {
        point = (point << 6) | (static_cast<unsigned char>(text[position + taken]) & 0x3F);
        ++taken;
    }
    position += taken;
    // A lead byte of none of the four forms leaves length 0 and fails after one byte. The minimum
    // rejects overlong forms such as C0 80. E2 82 AC decodes to 0x20AC.
    const bool valid = length != 0 && taken == length && point >= minimum && point <= 0x10FFFF &&
                       (point < 0xD800 || point > 0xDFFF);
    if (!valid)
        return std::nullopt;
    return point;
}
