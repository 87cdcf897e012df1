/*
 * Builds and reads socket frames: a length of LengthBytes bytes in the host's byte order, then a
 * text of lines keyed source, an optional reply, then message or notif. Encode and DecodeLength
 * handle the length; MessageText and ReplyText build the text. CheckHead and ReadPayload read a
 * frame on the client side, and ParseMessage reads a request's text. SocketFrameReader collects
 * bytes as they arrive and cuts whole frames from them.
 */
#include "ipc/SocketFrame.h"

#include <cstring>
#include <istream>

namespace Zandrel::IPC
{

std::string SocketFrame::Encode(const std::string& text)
{
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string frame(LengthBytes, '\0');
    // A memcpy of the native integer, so both ends must share a byte order.
    std::memcpy(frame.data(), &length, LengthBytes);
    return frame + text;
}

std::uint32_t SocketFrame::DecodeLength(const char* head)
{
    std::uint32_t length = 0;
    std::memcpy(&length, head, LengthBytes);
    return length;
}

std::string SocketFrame::MessageText(const std::string& source, const std::string& message, bool wantsReply)
{
    // For example, source a with a reply wanted and message hi gives
    // "source:a\nreply:1\nmessage:hi".
    return "source:" + source + "\nreply:" + (wantsReply ? "1" : "0") + "\nmessage:" + message;
}

std::string SocketFrame::ReplyText(const std::string& source, const std::string& message)
{
    return "source:" + source + "\nmessage:" + message;
}

IPCErrorCode SocketFrame::CheckHead(std::istream& frame, bool& notification)
{
    std::string line;
    // The first line is only checked to begin with source and to be at least 7 characters; its
    // value is not used.
    if (!std::getline(frame, line) || line.size() < 7 || line.compare(0, 6, "source") != 0)
    {
        return IPCErrorCode::BadFrame;
    }
    // A key ends at its colon; a frame that runs out before one is bad.
    auto readKey = [&frame](std::string& key) { return std::getline(frame, key, ':') && !frame.eof(); };
    std::string key;
    if (!readKey(key))
    {
        return IPCErrorCode::BadFrame;
    }
    if (key == "reply")
    {
        std::string value;
        // After a valid reply line, the next key must still be message or notif.
        if (!std::getline(frame, value) || (value != "0" && value != "1") || !readKey(key))
        {
            return IPCErrorCode::BadFrame;
        }
    }
    if (key == "notif" || key == "message")
    {
        // The stream is left just past the colon, where the payload starts.
        notification = key == "notif";
        return IPCSuccess;
    }
    return IPCErrorCode::BadFrame;
}

bool SocketFrame::ParseMessage(const std::string& text, bool& wantsReply, std::string& message)
{
    const std::size_t firstEnd = text.find('\n');
    if (firstEnd == std::string::npos || text.compare(0, 7, "source:") != 0)
    {
        return false;
    }
    std::size_t at = firstEnd + 1;
    // Without a reply line, a request is taken to want a reply: "source:a\nmessage:hi" gives
    // wantsReply true and message hi.
    wantsReply = true;
    if (text.compare(at, 6, "reply:") == 0)
    {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
        {
            return false;
        }
        const std::string value = text.substr(at + 6, end - at - 6);
        if (value != "0" && value != "1")
        {
            return false;
        }
        wantsReply = value == "1";
        at = end + 1;
    }
    if (text.compare(at, 8, "message:") != 0)
    {
        return false;
    }
    message = text.substr(at + 8);
    return true;
}

void SocketFrameReader::Append(const char* data, std::size_t length)
{
    mInput.append(data, length);
    // mUnchecked is the offset of the first frame head not yet checked. It steps from head to head
    // as bytes arrive, and may point past the end while a frame's text is still missing. At the
    // first length above mMaxLength it stops there for good.
    while (!mTooLong && mUnchecked + SocketFrame::LengthBytes <= mInput.size())
    {
        const std::uint32_t announced = SocketFrame::DecodeLength(mInput.data() + mUnchecked);
        if (announced > mMaxLength)
        {
            mTooLong = true;
        }
        else
        {
            mUnchecked += SocketFrame::LengthBytes + announced;
        }
    }
}

SocketFrameReader::Result SocketFrameReader::Next(std::string& text)
{
    // TooLong comes only once every frame before the oversized one has been taken. For example, a
    // good frame followed by a too-long one gives Frame first, then TooLong at the next call.
    if (mTooLong && mUnchecked == 0)
    {
        return Result::TooLong;
    }
    if (mInput.size() < SocketFrame::LengthBytes)
    {
        return Result::NeedMore;
    }
    const std::uint32_t length = SocketFrame::DecodeLength(mInput.data());
    if (mInput.size() - SocketFrame::LengthBytes < length)
    {
        return Result::NeedMore;
    }
    text = mInput.substr(SocketFrame::LengthBytes, length);
    mInput.erase(0, SocketFrame::LengthBytes + length);
    // Keeps mUnchecked counted from the start of the shortened input.
    mUnchecked -= SocketFrame::LengthBytes + length;
    return Result::Frame;
}

// Line feeds between lines are kept, but a trailing one is lost: "\n\nab\ncd\n" gives "ab\ncd".
void ReadPayload(std::istream& frame, std::string& text)
{
    text.clear();
    bool started = false;
    std::string line;
    while (std::getline(frame, line))
    {
        if (!started && line.empty())
        {
            continue; // line feeds at the very start are not kept
        }
        if (started)
        {
            text += '\n';
        }
        text += line;
        started = true;
    }
}

} // namespace Zandrel::IPC
