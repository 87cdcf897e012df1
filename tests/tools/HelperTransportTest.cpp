#include "support/ChildProcess.h"
#include "support/HelperSandbox.h"
#include "tools/install_helper/FrameServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>

namespace fs = std::filesystem;

namespace Zandrel::InstallHelper
{
namespace
{
using Test::ChildOptions;
using Test::ChildProcess;
using Test::CurrentHelper;
using Test::HelperSandbox;

constexpr uid_t kBlessedUid = 4242;
constexpr uid_t kNobody = 65534;
const char* const kSharedFolder = "Library/Zandrel/Zandrel Hub";

enum class Transport
{
    Xpc,
    Socket
};

struct PeerCase
{
    const char* mLabel;
    Transport mTransport;
    uid_t mUid;
    const char* mCommand;
    int mStatus; // of the client program: 1 when the exchange failed
    const char* mReply;
    bool mCreatesFolder;
};

void PrintTo(const PeerCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

// A child with only the given environment, its standard output kept.
ChildOptions Options(std::vector<std::string> environment, bool ready)
{
    ChildOptions options;
    options.environment = std::move(environment);
    options.captureOutput = true;
    options.waitUntilReady = ready;
    return options;
}

// One helper serving both transports, run directly with a recorded blessing user.
class HelperFixture : public testing::Test
{
protected:
    HelperFixture()
        : mService("InstallHelper-test-" + std::to_string(getpid())),
          mHelper({CurrentHelper, "--socket", "/tmp/Zandrel." + mService},
                  Options({"ZANDREL_XPC_SYSTEM_SERVICES=" + mSandbox.Sub("services"),
                           "ZANDREL_INSTALL_ROOT=" + mSandbox.Sub("root"),
                           "ZANDREL_BLESSED_UID=" + std::to_string(kBlessedUid)},
                          true))
    {
    }

    // The client program's exit status and reply, as the given user.
    std::pair<int, std::string> Ask(uid_t uid, Transport transport, const std::string& command)
    {
        std::vector<std::string> arguments{ZANDREL_INSTALL_HELPER_CLIENT, std::to_string(uid)};
        if (transport == Transport::Socket)
            arguments.insert(arguments.end(), {"socket", mService});
        else
            arguments.push_back("xpc");
        arguments.push_back(command);
        return Run(arguments);
    }

    // The path a bare client connects to for the transport.
    std::string SocketPath(Transport transport) const
    {
        return transport == Transport::Socket ? "/tmp/Zandrel." + mService
                                              : mSandbox.Sub("services") + "/" + IPC::HelperLaunchLabel;
    }

    // What a bare connection as the given user sees within waitMs: "closed" or "open".
    std::pair<int, std::string> Probe(uid_t uid, Transport transport, int waitMs, bool stall)
    {
        std::vector<std::string> arguments{ZANDREL_INSTALL_HELPER_CLIENT, std::to_string(uid), "probe",
                                           SocketPath(transport), std::to_string(waitMs)};
        if (stall)
            arguments.push_back("stall");
        return Run(arguments);
    }

    std::pair<int, std::string> Run(const std::vector<std::string>& arguments)
    {
        ChildProcess client(arguments,
                            Options({"ZANDREL_XPC_SYSTEM_SERVICES=" + mSandbox.Sub("services")}, false));
        const int status = client.Wait();
        return {status, client.Output()};
    }

    HelperSandbox mSandbox;
    const std::string mService;
    ChildProcess mHelper;
};

class HelperTransportTest : public HelperFixture, public testing::WithParamInterface<PeerCase>
{
};

TEST_P(HelperTransportTest, TakesOrdersOnlyFromRootAndTheBlessingUser)
{
    const PeerCase& row = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as root, as the blessing user and as a user the helper refuses";
    ASSERT_TRUE(mHelper.IsReady());

    const auto [status, reply] = Ask(row.mUid, row.mTransport, row.mCommand);

    EXPECT_EQ(status, row.mStatus);
    EXPECT_EQ(reply, row.mReply);
    EXPECT_EQ(fs::exists(mSandbox.Root(kSharedFolder)), row.mCreatesFolder);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HelperTransportTest,
    testing::Values(PeerCase{"XpcRootVersion", Transport::Xpc, 0, "GETVERSION", 0, "1.0.0", false},
                    PeerCase{"XpcRoot", Transport::Xpc, 0, "CREAQVX", 0, "ok", true},
                    PeerCase{"XpcBlessingUser", Transport::Xpc, kBlessedUid, "CREAQVX", 0, "ok", true},
                    PeerCase{"XpcNobody", Transport::Xpc, kNobody, "CREAQVX", 1, "", false},
                    PeerCase{"XpcNobodyVersion", Transport::Xpc, kNobody, "GETVERSION", 1, "", false},
                    PeerCase{"SocketRootVersion", Transport::Socket, 0, "GETVERSION", 0, "1.0.0", false},
                    PeerCase{"SocketRoot", Transport::Socket, 0, "CREAQVX", 0, "ok", true},
                    PeerCase{"SocketBlessingUser", Transport::Socket, kBlessedUid, "CREAQVX", 0, "ok", true},
                    PeerCase{"SocketNobody", Transport::Socket, kNobody, "CREAQVX", 1, "", false},
                    PeerCase{"SocketNobodyVersion", Transport::Socket, kNobody, "GETVERSION", 1, "", false},
                    PeerCase{"SocketUnknownCommand", Transport::Socket, 0, "REBOOT", 0,
                             "error: unknown command", false}),
    [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.mLabel); });

struct ConnectionCase
{
    const char* mLabel;
    Transport mTransport;
    uid_t mUid;
    bool mStall; // sends the head of a frame and a few of its bytes, then nothing
    int mWaitMs; // how long the bare client waits for the helper to close
    const char* mSeen;
};

void PrintTo(const ConnectionCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class HelperConnectionTest : public HelperFixture, public testing::WithParamInterface<ConnectionCase>
{
};

// A refused peer costs the helper nothing: its connection is closed before anything is read. A
// taken one may stay idle, but a frame it has begun must arrive whole within a time limit.
TEST_P(HelperConnectionTest, HoldsOnlyConnectionsThatMayGiveOrders)
{
    const ConnectionCase& row = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as root and as a user the helper refuses";
    ASSERT_TRUE(mHelper.IsReady());

    const auto [status, seen] = Probe(row.mUid, row.mTransport, row.mWaitMs, row.mStall);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen, row.mSeen);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, HelperConnectionTest,
    testing::Values(ConnectionCase{"XpcRefusedClosedAtOnce", Transport::Xpc, kNobody, false, 5000, "closed"},
                    ConnectionCase{"SocketRefusedClosedAtOnce", Transport::Socket, kNobody, false, 5000,
                                   "closed"},
                    ConnectionCase{"XpcTakenStaysOpen", Transport::Xpc, 0, false, 300, "open"},
                    ConnectionCase{"SocketTakenStaysOpen", Transport::Socket, 0, false, 300, "open"},
                    ConnectionCase{"XpcStalledFrameClosed", Transport::Xpc, 0, true, 20000, "closed"},
                    ConnectionCase{"SocketStalledFrameClosed", Transport::Socket, 0, true, 20000, "closed"}),
    [](const testing::TestParamInfo<ConnectionCase>& info) { return std::string(info.param.mLabel); });

class HelperVersionTest : public HelperFixture, public testing::WithParamInterface<Transport>
{
};

// A probe that waited behind a long install would time out, and its caller would replace the
// helper in the middle of that install.
TEST_P(HelperVersionTest, AnswersTheVersionWhileAnotherCommandRuns)
{
    ASSERT_TRUE(mHelper.IsReady());
    // The uninstaller ends well only if the flag appears while it runs, which the test makes only
    // after the version came back.
    const std::string uninstaller = mSandbox.Sub("waiting-uninstaller");
    const std::string started = mSandbox.Sub("started");
    const std::string flag = mSandbox.Sub("flag");
    std::ofstream(uninstaller) << "#!/bin/sh\ntouch '" << started << "'\nfor i in $(seq 300); do\n  [ -e '"
                               << flag << "' ] && exit 0\n  sleep 0.01\ndone\nexit 1\n";
    chmod(uninstaller.c_str(), 0755);
    std::pair<int, std::string> uninstall;
    std::thread command([&] { uninstall = Ask(geteuid(), GetParam(), "UNINSTA \"" + uninstaller + "\""); });
    for (int i = 0; i < 1000 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto version = Ask(geteuid(), GetParam(), "GETVERSION");
    std::ofstream(flag) << "";
    command.join();

    EXPECT_EQ(version, std::make_pair(0, std::string("1.0.0")));
    EXPECT_EQ(uninstall, std::make_pair(0, std::string("ok")));
}

INSTANTIATE_TEST_SUITE_P(Transports, HelperVersionTest, testing::Values(Transport::Xpc, Transport::Socket),
                         [](const testing::TestParamInfo<Transport>& info)
                         { return info.param == Transport::Xpc ? "Xpc" : "Socket"; });

// The most memory the process has had resident so far, in KiB; -1 when it cannot be read.
long PeakResidentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

struct FrameLimitCase
{
    const char* mLabel;
    std::uint32_t mAnnounced; // the length in the frame's head
    bool mAccepted;
};

void PrintTo(const FrameLimitCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class HelperFrameLimitTest : public HelperFixture, public testing::WithParamInterface<FrameLimitCase>
{
protected:
    // A bare connection to the socket transport, each send and receive bounded by 20 s and the
    // send buffer small, so that what the helper has not read in cannot hide in the socket.
    Platform::FileDescriptor Connect() const
    {
        Platform::FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const timeval limit{20, 0};
        const int buffer = 64 * 1024;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, SocketPath(Transport::Socket).c_str());
        if (!fd || setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
            setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) != 0 ||
            connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return Platform::FileDescriptor();
        return fd;
    }
};

// The announced length decides before any of the text is taken in: a frame of the limit is
// served, one byte more closes the connection while the text still streams in, and the helper's
// memory does not grow by what was sent.
TEST_P(HelperFrameLimitTest, ServesAFrameOfTheLimitAndRefusesALongerOneFromItsHead)
{
    const FrameLimitCase& row = GetParam();
    ASSERT_TRUE(mHelper.IsReady());
    const Platform::FileDescriptor fd = Connect();
    ASSERT_TRUE(fd);
    const std::string tail = "\nreply:1\nmessage:GETVERSION";
    std::string frame =
        IPC::SocketFrame::Encode("source:" + std::string(row.mAnnounced - 7 - tail.size(), 's') + tail);
    ASSERT_EQ(frame.size(), IPC::SocketFrame::LengthBytes + row.mAnnounced);
    // Far more than the frame: a helper that took the text in would hold all of it.
    if (!row.mAccepted)
        frame.resize(64u << 20, 'x');
    const long peakBefore = PeakResidentKib(mHelper.GetId());

    std::size_t sent = 0;
    while (sent < frame.size())
    {
        const ssize_t count = send(fd.Get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            break;
        sent += static_cast<std::size_t>(count);
    }

    if (row.mAccepted)
    {
        ASSERT_EQ(sent, frame.size());
        std::string reply(256, '\0');
        std::size_t got = 0;
        const std::string expected = IPC::SocketFrame::Encode("source:InstallHelper\nmessage:1.0.0");
        while (got < expected.size())
        {
            const ssize_t count = recv(fd.Get(), reply.data() + got, reply.size() - got, 0);
            if (count <= 0)
                break;
            got += static_cast<std::size_t>(count);
        }
        EXPECT_EQ(reply.substr(0, got), expected);
        return;
    }
    EXPECT_LT(sent, IPC::SocketFrame::LengthBytes + row.mAnnounced) << "bytes the helper let in";
    // Closed (a close with unread data shows as a reset); a time-out would mean it stays open.
    char byte = 0;
    const ssize_t after = recv(fd.Get(), &byte, 1, 0);
    EXPECT_TRUE(after == 0 || (after < 0 && errno == ECONNRESET)) << after << " " << std::strerror(errno);
    const long peakAfter = PeakResidentKib(mHelper.GetId());
    ASSERT_GT(peakBefore, 0);
    EXPECT_LT(peakAfter - peakBefore, 8 * 1024) << "KiB of peak memory the helper gained";
}

INSTANTIATE_TEST_SUITE_P(Limits, HelperFrameLimitTest,
                         testing::Values(FrameLimitCase{"AtTheLimit", FrameServer::MaxFrameLength, true},
                                         FrameLimitCase{"OneByteOver", FrameServer::MaxFrameLength + 1,
                                                        false}),
                         [](const testing::TestParamInfo<FrameLimitCase>& info)
                         { return std::string(info.param.mLabel); });

// CPU time (user and system, in clock ticks) that the process has used so far.
long CpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')'); // the name may hold blanks
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 13 && fields >> field; ++i)
    {
    }
    fields >> utime >> stime;
    return utime + stime;
}

TEST(HelperSocketTest, RestsWhenOutOfDescriptors)
{
    HelperSandbox sandbox;
    const std::string path = "/tmp/Zandrel.InstallHelper-fd-" + std::to_string(getpid());
    ChildProcess helper({"/usr/bin/prlimit", "--nofile=16:16", CurrentHelper, "--socket", path, "--no-xpc"},
                        Options({"ZANDREL_INSTALL_ROOT=" + sandbox.Sub("root")}, true));
    ASSERT_TRUE(helper.IsReady());

    // More connections than the helper has descriptors left: the rest wait to be accepted.
    std::vector<Platform::FileDescriptor> clients;
    for (int i = 0; i < 30; ++i)
    {
        Platform::FileDescriptor client(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            clients.push_back(std::move(client));
    }
    ASSERT_GT(clients.size(), 16u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const long before = CpuTicks(helper.GetId());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = CpuTicks(helper.GetId()) - before;

    // A loop that looks at the listener again at once would use most of that second.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "clock ticks used in one second";
}

TEST(BlessedHelperTest, RefusesAUserOtherThanTheOneWhoBlessedIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to bless the helper and to ask as another user";
    HelperSandbox sandbox;
    sandbox.UseBundle("Updater", std::string(CurrentHelper), std::nullopt);
    ASSERT_TRUE(HelperSandbox::Bless());
    const std::vector<std::string> environment{"ZANDREL_XPC_SYSTEM_SERVICES=" + sandbox.Sub("services")};

    ChildProcess nobody({ZANDREL_INSTALL_HELPER_CLIENT, std::to_string(kNobody), "xpc", "CREAQVX"},
                        Options(environment, false));
    EXPECT_EQ(nobody.Wait(), 1);
    EXPECT_EQ(nobody.Output(), "");
    EXPECT_FALSE(fs::exists(sandbox.Root(kSharedFolder)));

    ChildProcess blesser({ZANDREL_INSTALL_HELPER_CLIENT, std::to_string(getuid()), "xpc", "CREAQVX"},
                         Options(environment, false));
    EXPECT_EQ(blesser.Wait(), 0);
    EXPECT_EQ(blesser.Output(), "ok");
    EXPECT_TRUE(fs::exists(sandbox.Root(kSharedFolder)));
}
} // namespace
} // namespace Zandrel::InstallHelper
