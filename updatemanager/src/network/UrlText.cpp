#include "updatemanager/src/network/UrlText.h"

namespace Zandrel::UpdateManager
{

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

} // namespace Zandrel::UpdateManager
