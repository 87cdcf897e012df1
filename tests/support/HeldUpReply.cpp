#include "support/HeldUpReply.h"

namespace Zandrel::Test
{
namespace
{
constexpr std::size_t kChunkSize = 4096;
// A chunk extension long enough that dripping it outlasts the server's bounded drip.
const std::string kChunkExtension = "hold=" + std::string(400, 'x');
// Bytes of the response's head that come before its stall: inside the status line.
constexpr std::int64_t kHeadBytesBeforeStall = 12;
} // namespace

void PrintTo(const HoldUp& row, std::ostream* out)
{
    *out << row.name;
}

const std::vector<HoldUp>& AllHoldUps()
{
    using std::chrono::milliseconds;
    static const std::vector<HoldUp> rows{
        {"Stall", HoldUpPlace::Body, true, milliseconds(0), false},
        {"DripOfAByteEveryTenthOfASecond", HoldUpPlace::Body, false, milliseconds(100), false},
        {"ChunkHeaderDrippedEveryFifthOfASecond", HoldUpPlace::ChunkHeader, false, milliseconds(200), false},
        {"HalfAChunkHeaderThenSilence", HoldUpPlace::ChunkHeader, true, milliseconds(0), false},
        {"ResponseHeaderStall", HoldUpPlace::ResponseHeader, true, milliseconds(0), false},
        {"StallInsideATlsRecord", HoldUpPlace::Body, true, milliseconds(0), true},
        {"TlsRecordDripped", HoldUpPlace::Body, false, milliseconds(100), true},
        {"ChunkHeaderDrippedOverTls", HoldUpPlace::ChunkHeader, false, milliseconds(200), true},
        {"HalfAChunkHeaderThenSilenceOverTls", HoldUpPlace::ChunkHeader, true, milliseconds(0), true},
        {"ResponseHeaderStallOverTls", HoldUpPlace::ResponseHeader, true, milliseconds(0), true},
    };
    return rows;
}

FaultServer::Reply HeldUpReply(const std::string& content, const FaultServer::Request& request,
                               const HoldUp& holdUp, std::int64_t holdUpPoint)
{
    FaultServer::Reply reply;
    if (holdUp.place == HoldUpPlace::ChunkHeader)
    {
        reply = FaultServer::ServeChunked(content, kChunkSize, kChunkExtension);
        // Inside the size line of the chunk that begins at or after the hold-up point, a few bytes
        // into its extension. Every chunk before the last is whole: "1000;", the extension, CRLF,
        // the bytes, CRLF.
        const std::size_t chunk = (static_cast<std::size_t>(holdUpPoint) + kChunkSize - 1) / kChunkSize;
        const std::size_t encodedChunk = 5 + kChunkExtension.size() + 2 + kChunkSize + 2;
        reply.cutAfter = static_cast<std::int64_t>(chunk * encodedChunk + 5 + 8);
    }
    else
    {
        reply = FaultServer::ServeContent(content, request);
        if (holdUp.place == HoldUpPlace::Body)
        {
            reply.cutAfter = holdUpPoint;
        }
        else
        {
            reply.headCutAfter = kHeadBytesBeforeStall;
        }
    }
    if (holdUp.place != HoldUpPlace::ResponseHeader)
    {
        reply.stallAfterCut = holdUp.stall;
        reply.dripInterval = holdUp.stall ? std::chrono::milliseconds(0) : holdUp.dripInterval;
        // A dripped chunk header comes a byte per record; the other hold-ups fall inside one.
        reply.holdUpInOneRecord = holdUp.place == HoldUpPlace::Body || holdUp.stall;
    }
    return reply;
}

} // namespace Zandrel::Test
