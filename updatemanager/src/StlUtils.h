#pragma once

#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace Zandrel::UpdateManager::stlutils
{

// The texts of [first, last) with separator between neighbours; empty for an empty range.
// Throws std::invalid_argument when last lies before first (detected for random-access ranges).
template <typename Iterator>
std::string join(Iterator first, Iterator last, const std::string& separator)
{
    using Category = typename std::iterator_traits<Iterator>::iterator_category;
    if constexpr (std::is_base_of_v<std::random_access_iterator_tag, Category>)
    {
        if (last < first)
        {
            throw std::invalid_argument("stlutils::join : end must be reachable from begin");
        }
    }
    if (first == last)
    {
        return std::string();
    }
    std::size_t length = 0;
    std::size_t count = 0;
    for (Iterator it = first; it != last; ++it, ++count)
    {
        length += std::string_view(*it).size();
    }
    std::string result;
    result.reserve(length + (count - 1) * separator.size());
    result += *first;
    for (Iterator it = std::next(first); it != last; ++it)
    {
        result += separator;
        result += *it;
    }
    return result;
}

} // namespace Zandrel::UpdateManager::stlutils
