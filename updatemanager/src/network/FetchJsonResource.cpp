/*
 * Issues one GET through the client and gathers the whole body in memory, then parses it only when
 * the client reports Complete. Parsing goes into a local tree that is swapped in, so the caller's
 * tree is replaced only on success. Each failing result logs an error, and a parse failure also
 * logs the body at debug level.
 */
#include "updatemanager/src/network/FetchJsonResource.h"

#include "basictools/JsonReader.h"
#include "basictools/Log.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace Zandrel::UpdateManager
{
namespace
{

constexpr CLogChannel kLog{"web"};

void LogBodyWhenDebugging(const std::string& body)
{
    if (kLog.IsEnabled(LogLevel::Debug))
        LogReceivedBody(*CLog::GetInstance(), body);
}

} // namespace

bool FetchJsonResource(HttpClient& client, const std::string& url, boost::property_tree::ptree& tree,
                       const HttpClient::HeaderFields& headerFields)
{
    std::stringstream body;
    client.Get(url, headerFields);
    if (!client.IsOk())
        return false;
    // HasBytesToRead sets the result the switch below examines: Complete, Interrupted or Failed.
    while (client.HasBytesToRead())
        client.Read(body);

    switch (client.GetResult())
    {
    case HttpResult::Complete:
        try
        {
            boost::property_tree::ptree parsed;
            ReadJsonText(body.str(), parsed);
            // Swapping after a parse that did not throw leaves tree untouched on every failure
            // path.
            tree.swap(parsed);
            return true;
        }
        catch (const boost::property_tree::ptree_error& error)
        {
            kLog.Log(LogLevel::Error, "Invalid json format Response: ", error.what());
        }
        catch (...)
        {
            kLog.Log(LogLevel::Error, "Fatal error reading json response.");
        }
        // Both catch blocks fall through to here.
        LogBodyWhenDebugging(body.str());
        return false;
    case HttpResult::Interrupted:
        kLog.Log(LogLevel::Error, "Failed to get resources, connection interrupted.");
        return false;
    case HttpResult::ConnectionFailed:
        kLog.Log(LogLevel::Error, "Failed to get resources, connection failed.");
        return false;
    // Includes HttpResult::Failed, which HasBytesToRead sets when the body stops short without a
    // known length.
    default:
        kLog.Log(LogLevel::Error, "Failed to get resources. Unknown error.");
        return false;
    }
}

void LogReceivedBody(CLog& log, const std::string& body)
{
    log.Log(kLog.GetCategory(), LogLevel::Debug, "Received:\n", body);
}

} // namespace Zandrel::UpdateManager
