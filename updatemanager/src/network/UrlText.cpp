#include "updatemanager/src/network/UrlText.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstddef>

namespace Zandrel::UpdateManager
{
namespace
{
bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsSchemeCharacter(char c)
{
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

// Whether the URL begins with a scheme of its own: a letter, then letters, digits, '+', '-' or
// '.', then ':', unless what follows the ':' up to the path is a port ("localhost:8080/x").
bool NamesScheme(const std::string& url)
{
    const std::string::size_type colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !IsAsciiLetter(url.front()) ||
        !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), IsSchemeCharacter))
    {
        return false;
    }
    const std::string::size_type portEnd = std::min(url.find_first_of("/?#", colon + 1), url.size());
    const std::string port = url.substr(colon + 1, portEnd - colon - 1);
    return port.empty() || !std::all_of(port.begin(), port.end(), IsAsciiDigit);
}
} // namespace

std::string UrlWithoutPassword(const std::string& url)
{
    const size_t schemeEnd = url.find("://");
    const size_t authorityBegin = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    size_t authorityEnd = url.find_first_of("/?#", authorityBegin);
    if (authorityEnd == std::string::npos)
        authorityEnd = url.size();
    const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authorityBegin)
        return url;
    const size_t colon = url.find(':', authorityBegin);
    if (colon >= at)
        return url;
    return url.substr(0, colon) + url.substr(at);
}

bool IsFetchableUrl(const std::string& url)
{
    // Prefixes compared without regard to case, as the HTTP client compares them.
    if (boost::algorithm::istarts_with(url, "ftp"))
        return false;
    if (boost::algorithm::istarts_with(url, "http://") || boost::algorithm::istarts_with(url, "https://"))
        return true;
    return !NamesScheme(url);
}

} // namespace Zandrel::UpdateManager
