#pragma once

#include "updatemanager/src/network/HttpClient.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

class CLog;

namespace Zandrel::UpdateManager
{

// Fetches one JSON document with client and parses it into tree; true when tree holds it. The tree
// is changed only on success. After false, client.GetResult() tells a connection failure (5) from
// other failures. Blocks for the whole request. Throws Poco::SyntaxException for a URL that
// cannot be parsed.
bool FetchJsonResource(HttpClient& client, const std::string& url, boost::property_tree::ptree& tree,
                       const HttpClient::HeaderFields& headerFields);

// Logs web/0 "Received:\n" followed by body when that level is enabled.
void LogReceivedBody(CLog& log, const std::string& body);

} // namespace Zandrel::UpdateManager
