#pragma once

#include "updatemanager/src/network/HttpClient.h"

#include <sstream>
#include <string>

namespace Zandrel::Test
{

// What one GET through an HttpClient gave, body included.
struct HttpTransfer
{
    bool ok = false;
    UpdateManager::HttpResult result = UpdateManager::HttpResult::None;
    std::string body;
    int64_t totalLength = 0;
    std::string extension;
    double progress = 0.0;
};

// Get, then the read loop when accepted, as the client's callers do it.
inline HttpTransfer Fetch(UpdateManager::HttpClient& client, const std::string& url,
                          const UpdateManager::HttpClient::HeaderFields& fields = {})
{
    HttpTransfer transfer;
    client.Get(url, fields);
    transfer.ok = client.IsOk();
    transfer.totalLength = client.GetTotalLength();
    transfer.extension = client.GetExtension();
    std::ostringstream body;
    while (transfer.ok && client.HasBytesToRead())
        client.Read(body);
    transfer.body = body.str();
    transfer.result = client.GetResult();
    transfer.progress = client.GetProgress();
    return transfer;
}

} // namespace Zandrel::Test
