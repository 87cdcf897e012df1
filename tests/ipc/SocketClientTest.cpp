/*
 * Drives SocketClient, and IPCClient in its socket kind, against a SocketTestServer that listens
 * on the client's socket path and answers each request with whatever raw bytes a test returns.
 * Outgoing frames carry a "source:" line naming the sender, a "reply:" line of 0 or 1, and the
 * "message:" payload. Incoming bytes are cut into frames by SocketFrameReader, their head is
 * checked, and their payload is joined by ReadPayload. The tests cover request and reply pairing,
 * notifications, time-outs and dripping replies, frame length limits, closed and missing services,
 * broken pipes, long socket paths and a listener run by another user.
 */
#include "ipc/SocketClient.h"
#include "ipc/IPCClient.h"
#include "ipc/SocketTestServer.h"
#include "support/XpcTestService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using Zandrel::IPC::IPCClient;
using Zandrel::IPC::IPCClientKind;
using Zandrel::IPC::IPCErrorCode;
using Zandrel::IPC::SocketClient;
using Zandrel::Test::EventLog;
using Zandrel::Test::SocketTestServer;
using Answer = SocketTestServer::Answer;
using Strings = std::vector<std::string>;

namespace
{

// The reply time-out of exchanges that must succeed. Generous, because a loaded machine may keep
// the test server's thread off the processor for a while; a reply ends the wait at once.
constexpr std::uint32_t AnswerLimitMs = 10000;

// Code and reply of one request made by AskServedBy; mReply starts as "before" so a test can see
// whether WaitReply overwrote it.
struct Outcome
{
    IPCErrorCode mCode;
    std::string mReply;
};

// Serves every request with the given raw bytes (one at a time dripMs apart, when set) and asks
// once through a fresh client.
Outcome AskServedBy(const std::string& answer, std::uint32_t timeoutMs = AnswerLimitMs,
                    Zandrel::IPC::NotificationCallback callback = nullptr, int dripMs = 0)
{
    const std::string service = SocketTestServer::UniqueService();
    // The server lives until the function returns, so it is still answering while WaitReply runs;
    // every request gets the same bytes whatever its text.
    SocketTestServer server(SocketClient::SocketPath(service),
                            [&](const std::string&) {
                                return Answer{answer, false, dripMs};
                            });
    // The callback is moved into the client; it receives the payloads of notification frames, such
    // as "50%", that arrive before the reply.
    SocketClient client("updater", service, std::move(callback), timeoutMs, true);
    Outcome outcome{IPCErrorCode::Success, "before"};
    outcome.mCode = client.SendRequest("GETVERSION", true);
    // The wait runs only when the send succeeded; otherwise the send's code is returned and mReply
    // keeps "before".
    if (!outcome.mCode)
    {
        outcome.mCode = client.WaitReply(outcome.mReply);
    }
    return outcome;
}

TEST(SocketClientTest, WritesFramesAndTakesTheReply)
{
    const std::string service = SocketTestServer::UniqueService();
    SocketTestServer server(SocketClient::SocketPath(service),
                            [](const std::string& text)
                            {
                                // Only a frame whose head holds reply:1 gets the pong frame; the
                                // plain note gets an empty answer, so nothing is sent back for it.
                                return Answer{
                                    text.find("reply:1") != std::string::npos
                                        ? SocketTestServer::Frame("source:helper\nreply:0\nmessage:pong")
                                        : std::string()};
                            });
    SocketClient client("updater", service, nullptr, AnswerLimitMs, true);

    // Send writes a frame with reply:0 and expects no answer.
    EXPECT_EQ(client.Send("note", true), IPCErrorCode::Success);
    ASSERT_EQ(client.SendRequest("ping\nsecond line", true), IPCErrorCode::Success);
    // A second request while one is unanswered is refused and not written, as the two frames
    // checked at the end show.
    EXPECT_EQ(client.SendRequest("again", true), IPCErrorCode::RequestPending);
    std::string reply;
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::Success);
    EXPECT_EQ(reply, "pong");
    // Set so the next check can show that a refused WaitReply leaves the reply untouched.
    reply = "kept";
    // The previous wait consumed the only pending request, so there is nothing left to wait for.
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::NoRequestPending);
    EXPECT_EQ(reply, "kept");

    // The frames as the server saw them: source from the client's first constructor argument,
    // reply:0 for Send and reply:1 for SendRequest, and the payload with its inner newline
    // unchanged.
    EXPECT_EQ(server.WaitForFrames(2), (Strings{"source:updater\nreply:0\nmessage:note",
                                                "source:updater\nreply:1\nmessage:ping\nsecond line"}));
}

struct HeadCase
{
    const char* mName;
    std::string mFrameText;
    // An IPCErrorCode held as int and turned back with IPCErrorCode(mCode) for the comparison.
    int mCode;
    std::string mReply;
};

class SocketFrameHeadTest : public ::testing::TestWithParam<HeadCase>
{
};

TEST_P(SocketFrameHeadTest, ChecksTheHeadOfAReply)
{
    // Each case gives only the frame text; Frame puts the length in front of it.
    const Outcome outcome = AskServedBy(SocketTestServer::Frame(GetParam().mFrameText));
    EXPECT_EQ(outcome.mCode, IPCErrorCode(GetParam().mCode));
    // Every refused head leaves an empty reply instead of "before", so WaitReply clears the reply
    // when it fails.
    EXPECT_EQ(outcome.mReply, GetParam().mReply);
}

// The cases trace the head rules. "sourceX" (seven characters) passes but "source" (six) and
// "sender:helper" fail. A reply line may hold only 0 or 1. The key after the head must be one the
// client knows and must have a colon, and a frame that is only a head is refused.
INSTANTIATE_TEST_SUITE_P(
    Heads, SocketFrameHeadTest,
    ::testing::Values(
        HeadCase{"Plain", "source:helper\nmessage:1.2.3", IPCErrorCode::Success, "1.2.3"},
        HeadCase{"WithReplyKey", "source:helper\nreply:1\nmessage:ok", IPCErrorCode::Success, "ok"},
        HeadCase{"SevenCharacterFirstLine", "sourceX\nmessage:ok", IPCErrorCode::Success, "ok"},
        HeadCase{"ShortFirstLine", "source\nmessage:ok", IPCErrorCode::BadFrame, ""},
        HeadCase{"FirstLineNotSource", "sender:helper\nmessage:ok", IPCErrorCode::BadFrame, ""},
        HeadCase{"ReplyValueTwo", "source:helper\nreply:2\nmessage:ok", IPCErrorCode::BadFrame, ""},
        HeadCase{"ReplyValueLong", "source:helper\nreply:10\nmessage:ok", IPCErrorCode::BadFrame, ""},
        HeadCase{"UnknownKey", "source:helper\nanswer:ok", IPCErrorCode::BadFrame, ""},
        HeadCase{"KeyWithoutColon", "source:helper\nmessage", IPCErrorCode::BadFrame, ""},
        HeadCase{"HeadOnly", "source:helper", IPCErrorCode::BadFrame, ""}),
    [](const auto& info) { return info.param.mName; });

struct PayloadCase
{
    const char* mName;
    std::string mPayload;
    std::string mText;
};

class SocketPayloadTest : public ::testing::TestWithParam<PayloadCase>
{
};

TEST_P(SocketPayloadTest, JoinsPayloadLines)
{
    std::istringstream frame(GetParam().mPayload);
    // Starts non-empty to show that ReadPayload replaces the text rather than appending to it; the
    // Empty case ends with an empty string.
    std::string text = "before";
    Zandrel::IPC::ReadPayload(frame, text);
    EXPECT_EQ(text, GetParam().mText);
}

// Leading newlines and exactly one trailing newline are dropped, and inner empty lines are kept:
// "abc\n\n" gives "abc\n".
INSTANTIATE_TEST_SUITE_P(Payloads, SocketPayloadTest,
                         ::testing::Values(PayloadCase{"EmptyLineKeptFinalFeedDropped", "a\n\nb\n", "a\n\nb"},
                                           PayloadCase{"LeadingFeedsDropped", "\n\nabc", "abc"},
                                           PayloadCase{"OnlyOneFinalFeedDropped", "abc\n\n", "abc\n"},
                                           PayloadCase{"SingleLine", "1.2.3", "1.2.3"},
                                           PayloadCase{"Empty", "", ""}),
                         [](const auto& info) { return info.param.mName; });

struct ReaderCase
{
    const char* mName;
    Strings mPieces;  // appended one after the other
    Strings mResults; // of Next until it gives no frame: "frame:TEXT", "need more" or "too long"
};

void PrintTo(const ReaderCase& row, std::ostream* out)
{
    *out << row.mName;
}

class SocketFrameReaderTest : public ::testing::TestWithParam<ReaderCase>
{
};

// The length in front of a frame, given apart from its text.
std::string Head(std::uint32_t length)
{
    // The length is copied in this machine's byte order, so the head matches what the reader
    // decodes on the same machine.
    std::string head(Zandrel::IPC::SocketFrame::LengthBytes, '\0');
    std::memcpy(head.data(), &length, head.size());
    return head;
}

TEST_P(SocketFrameReaderTest, CutsFramesAsTheyArriveAndStopsAtOneOverTheLimit)
{
    // The limit is 8 text bytes: a head announcing 8 is taken, and one announcing 9 is too long.
    Zandrel::IPC::SocketFrameReader reader(8);
    for (const std::string& piece : GetParam().mPieces)
    {
        // All pieces are appended before the first Next call, so the reader must cut frames out of
        // whatever mix of heads and text has piled up.
        reader.Append(piece.data(), piece.size());
    }
    Strings results;
    for (;;)
    {
        std::string text;
        // Next keeps giving frames while the buffer holds a whole one; the first other result ends
        // the loop.
        const auto result = reader.Next(text);
        if (result == Zandrel::IPC::SocketFrameReader::Result::Frame)
        {
            results.push_back("frame:" + text);
            continue;
        }
        results.push_back(result == Zandrel::IPC::SocketFrameReader::Result::TooLong ? "too long"
                                                                                     : "need more");
        break;
    }
    EXPECT_EQ(results, GetParam().mResults);
    // IsTooLong agrees with the last result: it is true only after a too-long head, not after need
    // more.
    EXPECT_EQ(reader.IsTooLong(), results.back() == "too long");
}

// In FramesSplitAcrossPieces, the first head arrives over two pieces, "ab" and "cde" each straddle
// pieces, and the final Head(1) has no text, so the run ends with need more.
// OverTheLimitBehindAFrameNotYetWhole shows that a long head is judged once the frame before it is
// complete. LengthArrivingByteByByte shows that a head is judged only when all its bytes are in.
INSTANTIATE_TEST_SUITE_P(
    Streams, SocketFrameReaderTest,
    ::testing::Values(ReaderCase{"FramesSplitAcrossPieces",
                                 {Head(2).substr(0, 3), Head(2).substr(3) + "a", "b" + Head(3) + "cd",
                                  "e" + Head(1)},
                                 {"frame:ab", "frame:cde", "need more"}},
                      ReaderCase{"AtTheLimit", {Head(8) + "12345678"}, {"frame:12345678", "need more"}},
                      ReaderCase{"EmptyText", {Head(0) + Head(1) + "x"}, {"frame:", "frame:x", "need more"}},
                      ReaderCase{"OneOverTheLimit", {Head(9)}, {"too long"}},
                      ReaderCase{"OverTheLimitAfterWholeFrames",
                                 {Head(2) + "ok" + Head(1) + "z" + Head(9) + "123"},
                                 {"frame:ok", "frame:z", "too long"}},
                      ReaderCase{"OverTheLimitBehindAFrameNotYetWhole",
                                 {Head(4) + "ab", "cd" + Head(0xffffffffu)},
                                 {"frame:abcd", "too long"}},
                      ReaderCase{"LengthArrivingByteByByte",
                                 {Head(9).substr(0, 1), Head(9).substr(1, 1), Head(9).substr(2)},
                                 {"too long"}}),
    [](const auto& info) { return info.param.mName; });

TEST(SocketClientTest, ReplyPayloadFollowsTheLineRules)
{
    // The payload starts with a newline right after "message:", which is dropped as leading, and
    // the final newline goes too, leaving a, an empty line and b.
    EXPECT_EQ(AskServedBy(SocketTestServer::Frame("source:helper\nmessage:\na\n\nb\n")).mReply, "a\n\nb");
}

TEST(SocketClientTest, NotificationBeforeReplyGoesToCallback)
{
    EventLog notes;
    // Two frames in one answer: the notif frame's payload goes to the callback, and the wait
    // carries on to the message frame for the reply.
    const Outcome outcome = AskServedBy(SocketTestServer::Frame("source:helper\nnotif:50%") +
                                            SocketTestServer::Frame("source:helper\nmessage:done"),
                                        AnswerLimitMs, [&](const std::string& text) { notes.AddText(text); });
    EXPECT_EQ(outcome.mCode, IPCErrorCode::Success);
    EXPECT_EQ(outcome.mReply, "done");
    EXPECT_EQ(notes.Entries(), Strings{"50%"});
}

TEST(SocketClientTest, NoReplyWithinTimeoutGivesTimeoutAndEmptyReply)
{
    // An empty answer means the server sends nothing; after 30 ms the wait gives up, and the
    // reply, which started as "before", is emptied.
    const Outcome outcome = AskServedBy("", 30);
    EXPECT_EQ(outcome.mCode, IPCErrorCode::Timeout);
    EXPECT_EQ(outcome.mReply, "");
}

TEST(SocketClientTest, PartialFrameGivesTimeout)
{
    const std::string frame = SocketTestServer::Frame("source:helper\nmessage:cut short");
    // The last three bytes are never sent, so the reader never holds a whole frame and only the
    // time-out ends the wait.
    EXPECT_EQ(AskServedBy(frame.substr(0, frame.size() - 3), 30).mCode, IPCErrorCode::Timeout);
}

struct DripCase
{
    const char* mName;
    int mDripMs;
    std::uint32_t mTimeoutMs;
    int mCode;
};

void PrintTo(const DripCase& row, std::ostream* out)
{
    *out << row.mName;
}

class SocketDripTest : public ::testing::TestWithParam<DripCase>
{
};

// The time-out counts from the start of the wait, not afresh for every piece of the reply: a
// service that keeps sending a byte now and then does not hold the client past it.
TEST_P(SocketDripTest, ReplyArrivingByteByByteIsBoundByTheTimeout)
{
    // 44 bytes: at 25 ms a byte the reply takes more than a second.
    const std::string frame = SocketTestServer::Frame("source:helper\nmessage:a slow answer here");
    // In PastTheTimeout, 44 bytes at 25 ms each need about 1100 ms, far beyond the 150 ms limit,
    // although each single byte arrives well within it.
    const Outcome outcome = AskServedBy(frame, GetParam().mTimeoutMs, nullptr, GetParam().mDripMs);
    EXPECT_EQ(outcome.mCode, IPCErrorCode(GetParam().mCode));
    EXPECT_EQ(outcome.mReply, GetParam().mCode == IPCErrorCode::Success ? "a slow answer here" : "");
}

// Even a zero time-out ends in Timeout rather than waiting on the dripping bytes.
INSTANTIATE_TEST_SUITE_P(
    Drips, SocketDripTest,
    ::testing::Values(DripCase{"WithinTheTimeout", 1, AnswerLimitMs, IPCErrorCode::Success},
                      DripCase{"PastTheTimeout", 25, 150, IPCErrorCode::Timeout},
                      DripCase{"ZeroTimeoutAllowsOneWaitPerStep", 25, 0, IPCErrorCode::Timeout}),
    [](const auto& info) { return info.param.mName; });

struct FrameLimitCase
{
    const char* mName;
    std::uint32_t mAnnounced; // the length in the reply's head
    bool mTextSent;           // the text follows the head; otherwise the service sends only the head
    int mCode;
    std::string mReply;
};

void PrintTo(const FrameLimitCase& row, std::ostream* out)
{
    *out << row.mName;
}

class SocketFrameLimitTest : public ::testing::TestWithParam<FrameLimitCase>
{
};

// A frame over the limit is refused from its head alone, not read in up to its announced length:
// the service here sends nothing more, and the client neither waits for the rest nor keeps the
// connection, whose stream it could not follow past the frame.
TEST_P(SocketFrameLimitTest, TakesAReplyUpToTheLimitAndRefusesALongerOneFromItsHead)
{
    const FrameLimitCase& row = GetParam();
    std::string answer;
    if (row.mTextSent)
    {
        const std::string tail = "\nmessage:ok";
        // Builds a frame of exactly mAnnounced text bytes: "source:" is 7, the tail is 11, and the
        // filler of s characters makes up the rest, MaxTextLength - 18 in AtTheLimit.
        answer =
            SocketTestServer::Frame("source:" + std::string(row.mAnnounced - 7 - tail.size(), 's') + tail);
    }
    else
    {
        // Only the length head is sent and its text never follows, so a client that tried to read
        // the text in would sit until the time-out.
        answer.assign(Zandrel::IPC::SocketFrame::LengthBytes, '\0');
        std::memcpy(answer.data(), &row.mAnnounced, answer.size());
    }
    const std::string service = SocketTestServer::UniqueService();
    SocketTestServer server(SocketClient::SocketPath(service),
                            [&](const std::string&) { return Answer{answer}; });
    SocketClient client("updater", service, nullptr, AnswerLimitMs, true);

    ASSERT_EQ(client.SendRequest("GETVERSION", true), IPCErrorCode::Success);
    std::string reply = "before";
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode(row.mCode));
    EXPECT_EQ(reply, row.mReply);

    // A connection still open is kept; a closed one is opened anew.
    EXPECT_EQ(client.Connect(),
              std::make_pair(IPCErrorCode(IPCErrorCode::Success), row.mCode != IPCErrorCode::Success));
}

// LargestLength announces the highest value a 32-bit length can hold.
INSTANTIATE_TEST_SUITE_P(
    Limits, SocketFrameLimitTest,
    ::testing::Values(FrameLimitCase{"AtTheLimit", Zandrel::IPC::SocketFrame::MaxTextLength, true,
                                     IPCErrorCode::Success, "ok"},
                      FrameLimitCase{"OneByteOver", Zandrel::IPC::SocketFrame::MaxTextLength + 1, false,
                                     IPCErrorCode::BadFrame, ""},
                      FrameLimitCase{"LargestLength", 0xffffffffu, false, IPCErrorCode::BadFrame, ""}),
    [](const auto& info) { return info.param.mName; });

TEST(SocketClientTest, MissingServiceGivesConnectionErrorAndQueuesNothing)
{
    const std::string service = SocketTestServer::UniqueService();
    // Nothing listens on this service's path, and the 30 ms time-out keeps the test short.
    SocketClient client("updater", service, nullptr, 30, false);
    // The second member is true because Connect had to attempt a new connection.
    EXPECT_EQ(client.Connect(), std::make_pair(IPCErrorCode(IPCErrorCode::ConnectionError), true));
    // A failed request is not recorded as pending, so the following wait reports NoRequestPending
    // and leaves the reply alone.
    EXPECT_EQ(client.SendRequest("GETVERSION", true), IPCErrorCode::ConnectionError);
    std::string reply = "kept";
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::NoRequestPending);
    EXPECT_EQ(reply, "kept");

    // The IPCClient wrapper in its socket kind passes the same codes through.
    IPCClient outer("updater", service, IPCClientKind::Socket, nullptr, 30, false, true);
    EXPECT_EQ(outer.SendRequest("GETVERSION", true), IPCErrorCode::ConnectionError);
    EXPECT_EQ(outer.WaitReply(reply), IPCErrorCode::NoRequestPending);
}

TEST(SocketClientTest, ServiceClosingGivesConnectionErrorAndConnectOpensAnew)
{
    const std::string service = SocketTestServer::UniqueService();
    int served = 0;
    SocketTestServer server(SocketClient::SocketPath(service),
                            [&](const std::string&) {
                                // The first request is answered by closing the connection without
                                // a reply, and any later one by a frame.
                                return ++served == 1
                                           ? Answer{"", true}
                                           : Answer{SocketTestServer::Frame("source:s\nmessage:back")};
                            });
    IPCClient client("updater", service, IPCClientKind::Socket, nullptr, AnswerLimitMs, false, true);
    std::string reply;
    ASSERT_EQ(client.SendRequest("first", true), IPCErrorCode::Success);
    // The closed connection shows up at the wait, not at the send.
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::ConnectionError);

    ASSERT_EQ(client.SendRequest("second", true), IPCErrorCode::Success); // auto-connect opens anew
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::Success);
    EXPECT_EQ(reply, "back");
}

// The write fails with EPIPE; a broken-pipe signal would end the whole process.
TEST(SocketClientTest, WriteToAServiceThatStoppedReadingGivesConnectionErrorWithoutSignal)
{
    // A bare listener instead of SocketTestServer, so the test controls the accepted end of the
    // connection directly.
    const std::string path = SocketClient::SocketPath(SocketTestServer::UniqueService());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    {
        // The service name is the path minus its folder prefix, so the client aims at this
        // listener. The client must connect while being built, since accept below would otherwise
        // block.
        SocketClient client("updater", path.substr(std::strlen("/tmp/Zandrel.")), nullptr, AnswerLimitMs,
                            true);
        const int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ASSERT_EQ(shutdown(accepted, SHUT_RD), 0); // still connected, but takes nothing more
        EXPECT_EQ(client.Send("unread", false), IPCErrorCode::ConnectionError);
        close(accepted);
    }
    // The client has already gone out of scope, so its socket is closed before the listener and
    // its path are removed.
    close(listener);
    unlink(path.c_str());
}

TEST(SocketClientTest, LongSocketPathIsCutAt103Bytes)
{
    const std::string service = SocketTestServer::UniqueService(150);
    const std::string path = SocketClient::SocketPath(service);
    // A 150-character service would make a longer path, so the path is cut to its first 103 bytes.
    ASSERT_EQ(path.size(), 103u);
    EXPECT_EQ(path, ("/tmp/Zandrel." + service).substr(0, 103));

    // Serving on the cut path and getting the reply shows that the client connects to the same cut
    // path.
    SocketTestServer server(path, [](const std::string&)
                            { return Answer{SocketTestServer::Frame("source:s\nmessage:ok")}; });
    SocketClient client("updater", service, nullptr, AnswerLimitMs, true);
    std::string reply;
    ASSERT_EQ(client.SendRequest("GETVERSION", true), IPCErrorCode::Success);
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::Success);
    EXPECT_EQ(reply, "ok");
}

TEST(SocketClientTest, FrameQueuedWithoutSocketGivesConnectionError)
{
    // Built without connecting, and nothing listens on the path.
    SocketClient client("updater", SocketTestServer::UniqueService(), nullptr, 30, false);
    EXPECT_EQ(client.Send("lost", false), IPCErrorCode::ConnectionError);
    // With false the request is accepted and reported as Success even without a socket; the
    // failure only surfaces at the wait.
    ASSERT_EQ(client.SendRequest("lost", false), IPCErrorCode::Success);
    std::string reply;
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::ConnectionError);
}

// A child process that listens on path as the user "nobody" until it is killed.
class ForeignListener final
{
public:
    explicit ForeignListener(const std::string& path) : mPath(path)
    {
        // After fork the child (pid 0) drops its privileges and listens, while the parent keeps
        // the child's id for the destructor.
        mChild = fork();
        if (mChild == 0)
        {
            // The group is changed first, because once the user is changed the process loses the
            // right to change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0)
            {
                // _exit skips the handlers and buffered output the child inherited from the test
                // process; a failure here shows up as WaitUntilListening timing out.
                _exit(1);
            }
            // Listening before the name appears, so that a visible socket is a live one.
            const std::string staging = path + ".new";
            const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, staging.c_str());
            // chmod 0777 lets any user connect, so a refusal cannot come from file permissions;
            // the rename publishes the socket under its real name only after listen has succeeded.
            if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                chmod(staging.c_str(), 0777) != 0 || listen(listener, 4) != 0 ||
                rename(staging.c_str(), path.c_str()) != 0)
            {
                _exit(1);
            }
            // The child only has to keep the socket open; pause idles until the SIGKILL from the
            // destructor ends it.
            for (;;)
            {
                pause();
            }
        }
    }
    ~ForeignListener()
    {
        // mChild stays -1 if fork failed, and then nothing is killed; waitpid reaps the killed
        // child.
        if (mChild > 0)
        {
            kill(mChild, SIGKILL);
            waitpid(mChild, nullptr, 0);
        }
        // Removes the socket file the child renamed into place.
        unlink(mPath.c_str());
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    // Waits (at most 10 s) until the child's socket file exists.
    bool WaitUntilListening() const
    {
        struct stat info
        {
        };
        // 1000 tries 10 ms apart give the 10 s limit.
        for (int i = 0; i < 1000; ++i)
        {
            // Because the child renames only after listen, the file's existence means a live
            // socket.
            if (lstat(mPath.c_str(), &info) == 0)
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string mPath;
    pid_t mChild = -1;
};

// The socket lies in a folder that every user may write to, so anyone could listen there.
TEST(SocketClientTest, RefusesServiceOfAnotherUser)
{
    // Only root can switch the child to another user.
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to run a listener as another user";
    }
    const std::string service = SocketTestServer::UniqueService();
    ForeignListener foreign(SocketClient::SocketPath(service));
    ASSERT_TRUE(foreign.WaitUntilListening());
    {
        const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, SocketClient::SocketPath(service).c_str());
        // The direct connect proves the listener works, so the client's refusal below is about the
        // listener's user, not a dead socket.
        EXPECT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0); // it does listen
        close(probe);
    }
    // A short time-out, with Connect called explicitly below.
    SocketClient client("updater", service, nullptr, 30, false);
    EXPECT_EQ(client.Connect().first, IPCErrorCode::ConnectionError);
}

} // namespace
