#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/FaultServer.h"

namespace Zandrel::Test
{

// Where a server holds a transfer up.
enum class HoldUpPlace
{
    Body,           // a body of announced length
    ChunkHeader,    // a chunked body, inside the size line of a chunk
    ResponseHeader, // inside the status line and header fields
};

// One way for the fault server to hold a transfer up: a stop is to cut each of them short.
struct HoldUp
{
    const char* name;
    HoldUpPlace place;
    bool stall;                             // silence until released; else a drip
    std::chrono::milliseconds dripInterval; // for a drip
    bool https;                             // over TLS, a hold-up in the body falls inside a record
};

void PrintTo(const HoldUp& row, std::ostream* out);

// Every hold-up, over HTTP and over HTTPS, for the stop tests of the downloader and the updater.
const std::vector<HoldUp>& AllHoldUps();

// The content for the request (its ranges honoured when the body has a length), held up as the
// row says; a hold-up in the body comes after at least holdUpPoint bytes of the content.
FaultServer::Reply HeldUpReply(const std::string& content, const FaultServer::Request& request,
                               const HoldUp& holdUp, std::int64_t holdUpPoint);

} // namespace Zandrel::Test
