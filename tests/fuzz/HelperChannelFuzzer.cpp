// Arbitrary bytes as what arrives on the helper channel's socket, cut into pieces as receives may
// cut it: the frame reader that the stand-in helper's server uses, then each frame decoded as the
// helper decodes a client's message (ParseMessage, then the command parser) and as the socket
// client decodes the helper's reply (CheckHead, ReadPayload). Frames must be exactly what was
// sent, and what is taken apart must put together again.
#include "ipc/SocketFrame.h"
#include "tests/fuzz/FuzzTargetSupport.h"
#include "tools/install_helper/HelperCommandParser.h"
#include "tools/install_helper/HelperService.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

using namespace Zandrel;

using Zandrel::Fuzz::Check;

namespace
{

// One frame's text as the helper takes a client's message apart.
void DecodeAsTheHelper(const std::string& text)
{
    bool wantsReply = false;
    std::string message;
    if (!IPC::SocketFrame::ParseMessage(text, wantsReply, message))
    {
        return;
    }
    // A message put into a frame by a client is taken apart again into the same message.
    bool againWantsReply = !wantsReply;
    std::string again;
    Check(IPC::SocketFrame::ParseMessage(IPC::SocketFrame::MessageText("fuzz", message, wantsReply),
                                         againWantsReply, again));
    Check(again == message && againWantsReply == wantsReply);

    const InstallHelper::HelperCommand command = InstallHelper::ParseHelperCommand(message);
    Check(InstallHelper::HelperService::AnswersAtOnce(message) ==
          (command.mKind == InstallHelper::HelperCommandKind::Version));
    switch (command.mKind)
    {
    case InstallHelper::HelperCommandKind::Install:
        Check(!command.mPath.empty() && command.mPath.find('"') == std::string::npos);
        Check(!command.mHome || command.mHome->find('"') == std::string::npos);
        break;
    case InstallHelper::HelperCommandKind::Uninstall:
        Check(!command.mPath.empty() &&
              message.size() == std::string("UNINSTA \"\"").size() + command.mPath.size());
        break;
    case InstallHelper::HelperCommandKind::Version:
    case InstallHelper::HelperCommandKind::CreateSharedFolder:
        Check(!command.mHome && command.mPath.empty());
        break;
    case InstallHelper::HelperCommandKind::Invalid:
        break;
    }
}

// One frame's text as the socket client takes the helper's reply apart.
void DecodeAsTheClient(const std::string& text)
{
    std::istringstream frame(text);
    bool notification = false;
    if (IPC::SocketFrame::CheckHead(frame, notification) != IPC::IPCSuccess)
    {
        return;
    }
    std::string payload;
    IPC::ReadPayload(frame, payload);
    Check(payload.size() <= text.size());
}

} // namespace

// The first byte: bits 0-3 the size of the pieces the bytes arrive in (1 to 16; 0 all at once),
// bit 4 a small frame limit (64) in place of the helper's. The rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const char* stream = reinterpret_cast<const char*>(data) + 1;
    const std::size_t length = size - 1;
    const std::size_t piece = (flags & 15u) == 0 ? length : (flags & 15u);
    const std::uint32_t limit = (flags & 16u) != 0 ? 64u : IPC::SocketFrame::MaxTextLength;

    IPC::SocketFrameReader reader(limit);
    std::size_t consumed = 0;
    bool tooLong = false;
    for (std::size_t at = 0; at < length && !tooLong; at += piece)
    {
        const std::size_t count = at + piece <= length ? piece : length - at;
        reader.Append(stream + at, count);
        for (;;)
        {
            std::string text;
            const IPC::SocketFrameReader::Result result = reader.Next(text);
            if (result == IPC::SocketFrameReader::Result::NeedMore)
            {
                break;
            }
            if (result == IPC::SocketFrameReader::Result::TooLong)
            {
                // Only a length over the limit ends the stream, and only once every frame before it is out.
                Check(reader.IsTooLong() && consumed + IPC::SocketFrame::LengthBytes <= at + count);
                Check(IPC::SocketFrame::DecodeLength(stream + consumed) > limit);
                tooLong = true;
                break;
            }
            // A frame is exactly the bytes that were sent for it.
            Check(text.size() <= limit);
            const std::string encoded = IPC::SocketFrame::Encode(text);
            Check(consumed + encoded.size() <= at + count);
            Check(encoded.compare(0, encoded.size(), stream + consumed, encoded.size()) == 0);
            consumed += encoded.size();
            DecodeAsTheHelper(text);
            DecodeAsTheClient(text);
        }
    }
    if (!tooLong)
    {
        // What is left is the start of a frame not yet whole.
        Check(reader.IsInFrame() == (consumed < length));
    }
    return 0;
}
