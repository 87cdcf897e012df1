/*
 * Builds a resources-server URL by plain concatenation, with no escaping of any part.
 */
#include "updatemanager/src/ProductDescription.h"

#include "updatemanager/src/StlUtils.h"

namespace Zandrel::UpdateManager
{

std::string BuildResourcesUrl(const std::string& server, const std::string& type,
                              const std::vector<std::string>& skus, const std::string& platform,
                              const char* which)
{
    std::string url = server;
    url += "/api/resources/";
    url += type;
    url += "/";
    // Server "S", type "app", SKUs {"A", "B"}, no platform and null which give
    // "S/api/resources/app/A;B/".
    url += stlutils::join(skus.begin(), skus.end(), ";");
    if (!platform.empty())
    {
        url += "/";
        url += platform;
    }
    url += "/";
    // A null which still leaves the trailing slash.
    if (which != nullptr)
    {
        url += which;
    }
    return url;
}

} // namespace Zandrel::UpdateManager
