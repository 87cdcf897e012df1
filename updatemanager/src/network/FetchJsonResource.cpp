#include "updatemanager/src/network/FetchJsonResource.h"

#include "basictools/Log.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace Zandrel::UpdateManager
{
namespace
{

const char* const kWeb = "web";

void LogBodyWhenDebugging(const std::string& body)
{
    CLog* log = CLog::GetInstance();
    if (log->IsEnabled(kWeb, LogLevel::Debug))
        LogReceivedBody(*log, body);
}

} // namespace

bool FetchJsonResource(HttpClient& client, const std::string& url, boost::property_tree::ptree& tree,
                       const HttpClient::HeaderFields& headerFields)
{
    std::stringstream body;
    client.Get(url, headerFields);
    if (!client.IsOk())
        return false;
    while (client.HasBytesToRead())
        client.Read(body);

    CLog* log = CLog::GetInstance();
    switch (client.GetResult())
    {
    case HttpResult::Complete:
        try
        {
            boost::property_tree::ptree parsed;
            boost::property_tree::read_json(body, parsed);
            tree.swap(parsed);
            return true;
        }
        catch (const boost::property_tree::ptree_error& error)
        {
            log->Log(kWeb, LogLevel::Error, "Invalid json format Response: ", error.what());
        }
        catch (...)
        {
            log->Log(kWeb, LogLevel::Error, "Fatal error reading json response.");
        }
        LogBodyWhenDebugging(body.str());
        return false;
    case HttpResult::Interrupted:
        log->Log(kWeb, LogLevel::Error, "Failed to get resources, connection interrupted.");
        return false;
    case HttpResult::ConnectionFailed:
        log->Log(kWeb, LogLevel::Error, "Failed to get resources, connection failed.");
        return false;
    default:
        log->Log(kWeb, LogLevel::Error, "Failed to get resources. Unknown error.");
        return false;
    }
}

void LogReceivedBody(CLog& log, const std::string& body)
{
    log.Log(kWeb, LogLevel::Debug, "Received:\n", body);
}

} // namespace Zandrel::UpdateManager
