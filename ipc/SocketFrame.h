#pragma once

#include "ipc/IPCErrorCode.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Zandrel::IPC
{

// The frame of the socket transport, both directions: a 4-byte unsigned length in the machine's
// own byte order, then that many bytes of text made of key ":" value lines. A request's text is
// "source:NAME\nreply:0|1\nmessage:TEXT"; a reply's or notification's is "source:NAME\n",
// optionally "reply:0|1\n", then "message:" or "notif:" and the payload, which runs to the end.
// Shared by the socket client, the stand-in helper and the tests' service.
class SocketFrame final
{
public:
    static constexpr std::size_t LengthBytes = 4;
    // The longest frame text that either side takes. A longer frame is refused from its length
    // alone, before any of its text is taken in, and its connection is closed.
    static constexpr std::uint32_t MaxTextLength = 1u << 20;

    // The length in front of text.
    static std::string Encode(const std::string& text);
    // The length that a frame's first LengthBytes bytes announce.
    static std::uint32_t DecodeLength(const char* head);

    // The text of a client's frame: a request when wantsReply is set, otherwise a plain message.
    static std::string MessageText(const std::string& source, const std::string& message, bool wantsReply);
    // The text of a service's reply.
    static std::string ReplyText(const std::string& source, const std::string& message);

    // Client side: checks the head of a received text (a first line of at least 7 characters
    // that begins with "source", an optional "reply:0|1" line, then "notif:" or "message:") and
    // leaves the stream at the start of the payload. BadFrame for any other head.
    static IPCErrorCode CheckHead(std::istream& frame, bool& notification);
    // Service side: takes a client's text apart ("source:" line, optional "reply:0|1" line, then
    // "message:"); a missing reply line asks for a reply. False for any other form.
    static bool ParseMessage(const std::string& text, bool& wantsReply, std::string& message);
};

// Cuts a byte stream into frame texts as its bytes arrive. It holds only the bytes received:
// a frame's announced length is never allocated ahead of them.
class SocketFrameReader final
{
public:
    enum class Result
    {
        Frame,    // text holds the next complete frame's text
        NeedMore, // no complete frame yet
        TooLong   // the next frame announces more than the limit; the stream is unusable
    };

    explicit SocketFrameReader(std::uint32_t maxLength) : mMaxLength(maxLength) {}

    // Each frame's length is checked as soon as it has come: past one that announces more than
    // the limit, nothing more need be taken in.
    void Append(const char* data, std::size_t length);
    // The frames before an oversized one come out first, then TooLong.
    Result Next(std::string& text);
    // Whether a frame received so far announces more than the limit.
    bool IsTooLong() const { return mTooLong; }
    // Whether part of a frame has arrived and its rest is still missing.
    bool IsInFrame() const { return !mInput.empty(); }

private:
    const std::uint32_t mMaxLength;
    std::string mInput;
    std::size_t mUnchecked = 0; // offset in mInput of the first length not yet checked
    bool mTooLong = false;      // the length at mUnchecked is over the limit
};

// The rest of a frame as payload text: its lines joined with line feeds, without the line feeds
// at its very start and without one line feed at its end.
void ReadPayload(std::istream& frame, std::string& text);

} // namespace Zandrel::IPC
