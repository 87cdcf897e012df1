#include "basictools/StringTools.h"

namespace
{
void SplitAnyOf(std::string_view text, std::vector<std::string>& out, std::string_view delimiter,
                std::size_t maxCount)
{
    std::size_t appended = 0;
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
        position += to.size();
    }
    return text;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    bool changed = false;
    return ReplaceAll(std::move(text), from, to, changed);
}
