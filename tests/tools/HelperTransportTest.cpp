#include "support/ChildProcess.h"
#include "support/HelperSandbox.h"

#include <gtest/gtest.h>

#include <atomic>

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
const char* const kRefused = "error: connection refused: not root or the blessing user";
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
class HelperTransportTest : public testing::TestWithParam<PeerCase>
{
protected:
    HelperTransportTest()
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
        ChildProcess client(arguments,
                            Options({"ZANDREL_XPC_SYSTEM_SERVICES=" + mSandbox.Sub("services")}, false));
        const int status = client.Wait();
        return {status, client.Output()};
    }

    HelperSandbox mSandbox;
    const std::string mService;
    ChildProcess mHelper;
};

TEST_P(HelperTransportTest, TakesOrdersOnlyFromRootAndTheBlessingUser)
{
    const PeerCase& row = GetParam();
    ASSERT_TRUE(mHelper.IsReady());

    const auto [status, reply] = Ask(row.mUid, row.mTransport, row.mCommand);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(reply, row.mReply);
    EXPECT_EQ(fs::exists(mSandbox.Root(kSharedFolder)), row.mCreatesFolder);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HelperTransportTest,
    testing::Values(PeerCase{"XpcRootVersion", Transport::Xpc, 0, "GETVERSION", "1.0.0", false},
                    PeerCase{"XpcRoot", Transport::Xpc, 0, "CREAQVX", "ok", true},
                    PeerCase{"XpcBlessingUser", Transport::Xpc, kBlessedUid, "CREAQVX", "ok", true},
                    PeerCase{"XpcNobody", Transport::Xpc, kNobody, "CREAQVX", kRefused, false},
                    PeerCase{"XpcNobodyVersion", Transport::Xpc, kNobody, "GETVERSION", kRefused, false},
                    PeerCase{"SocketRootVersion", Transport::Socket, 0, "GETVERSION", "1.0.0", false},
                    PeerCase{"SocketRoot", Transport::Socket, 0, "CREAQVX", "ok", true},
                    PeerCase{"SocketBlessingUser", Transport::Socket, kBlessedUid, "CREAQVX", "ok", true},
                    PeerCase{"SocketNobody", Transport::Socket, kNobody, "CREAQVX", kRefused, false},
                    PeerCase{"SocketUnknownCommand", Transport::Socket, 0, "REBOOT", "error: unknown command",
                             false}),
    [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.mLabel); });

TEST(BlessedHelperTest, RefusesAUserOtherThanTheOneWhoBlessedIt)
{
    HelperSandbox sandbox;
    sandbox.UseBundle("Updater", std::string(CurrentHelper), std::nullopt);
    ASSERT_TRUE(HelperSandbox::Bless());
    const std::vector<std::string> environment{"ZANDREL_XPC_SYSTEM_SERVICES=" + sandbox.Sub("services")};

    ChildProcess nobody({ZANDREL_INSTALL_HELPER_CLIENT, std::to_string(kNobody), "xpc", "CREAQVX"},
                        Options(environment, false));
    EXPECT_EQ(nobody.Wait(), 0);
    EXPECT_EQ(nobody.Output(), kRefused);
    EXPECT_FALSE(fs::exists(sandbox.Root(kSharedFolder)));

    ChildProcess blesser({ZANDREL_INSTALL_HELPER_CLIENT, std::to_string(getuid()), "xpc", "CREAQVX"},
                         Options(environment, false));
    EXPECT_EQ(blesser.Wait(), 0);
    EXPECT_EQ(blesser.Output(), "ok");
    EXPECT_TRUE(fs::exists(sandbox.Root(kSharedFolder)));
}
} // namespace
} // namespace Zandrel::InstallHelper
