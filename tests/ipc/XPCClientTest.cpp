/*
 * Tests the XPC transport through IPCClient and a bare XPCClient against a TestXpcService that
 * answers with "echo:" plus the message unless a test installs its own handler. Each test's
 * fixture holds a ScopedServicesFolder for the test's lifetime. The cases cover several
 * behaviours: a reply reaching the caller, only one pending request at a time, and connection
 * errors from a missing service, a time-out or an interrupted connection. They also cover late
 * answers being dropped, service-initiated messages reaching the callback, and destruction with a
 * request in flight. The last two tests check how IPCClient behaves with an unknown kind and how
 * IPCErrorCode converts and compares.
 */
#include "ipc/XPCClient.h"
#include "ipc/IPCClient.h"
#include "support/XpcTestService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using Zandrel::IPC::IPCClient;
using Zandrel::IPC::IPCClientKind;
using Zandrel::IPC::IPCErrorCode;
using Zandrel::IPC::XPCClient;
using Zandrel::Test::EventLog;
using Zandrel::Test::ScopedServicesFolder;
using Zandrel::Test::TestXpcService;

namespace
{

// The client's service "Helper" is the mach service "com.Zandrel.Helper".
const std::string Service = "Helper";
const std::string MachService = "com.Zandrel.Helper";

// The send and the wait are kept apart because a send can succeed while its wait fails.
struct Exchange
{
    IPCErrorCode mSent;
    IPCErrorCode mWaited;
    std::string mReply;
};

// One request and its wait; reply starts as "before" so that an untouched text shows.
Exchange Ask(Zandrel::IPC::IMessageClient& client, const std::string& message)
{
    Exchange exchange{IPCErrorCode::Success, IPCErrorCode::Success, "before"};
    exchange.mSent = client.SendRequest(message, true);
    exchange.mWaited = client.WaitReply(exchange.mReply);
    return exchange;
}

class XPCClientTest : public ::testing::Test
{
protected:
    ScopedServicesFolder mFolder;
};

// The boolean parameter is passed as the privileged flag to both service and client. The suite
// runs once named "Privileged" and once named "User".
class XPCClientDomainTest : public XPCClientTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(XPCClientDomainTest, RequestGetsTheServiceReplyText)
{
    const bool privileged = GetParam();
    TestXpcService service(MachService, privileged);
    IPCClient client("updater", Service, 0, privileged, true);

    const Exchange exchange = Ask(client, "GETVERSION");
    EXPECT_EQ(exchange.mSent, IPCErrorCode::Success);
    EXPECT_EQ(exchange.mWaited, IPCErrorCode::Success);
    EXPECT_EQ(exchange.mReply, "echo:GETVERSION");
    const auto requests = service.WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    // The client's name, "updater", is what the service sees as the request's source.
    EXPECT_EQ(requests[0].mSource, "updater");
    EXPECT_TRUE(requests[0].mHasMessage);
}

INSTANTIATE_TEST_SUITE_P(Domains, XPCClientDomainTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Privileged" : "User"; });

TEST_F(XPCClientTest, OneRequestAtATime)
{
    TestXpcService service(MachService, true);
    IPCClient client("updater", Service, 0, true, true);

    ASSERT_EQ(client.SendRequest("first", true), IPCErrorCode::Success);
    // While a request awaits its reply, both a second request and a plain Send are refused.
    EXPECT_EQ(client.SendRequest("second", true), IPCErrorCode::RequestPending);
    EXPECT_EQ(client.Send("plain", true), IPCErrorCode::RequestPending);
    std::string reply;
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::Success);
    EXPECT_EQ(reply, "echo:first");

    reply = "kept";
    // Once the reply has been collected, nothing is pending, and the caller's text is left
    // untouched.
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::NoRequestPending);
    EXPECT_EQ(reply, "kept");
    EXPECT_EQ(service.WaitForRequests(1).size(), 1u); // nothing else was sent
}

TEST_F(XPCClientTest, MissingServiceGivesConnectionErrorAndNextRequestConnectsAnew)
{
    IPCClient client("updater", Service, 0, true, true);
    const Exchange failed = Ask(client, "GETVERSION");
    EXPECT_EQ(failed.mSent, IPCErrorCode::Success); // sent means sent, not answered
    EXPECT_EQ(failed.mWaited, IPCErrorCode::ConnectionError);
    EXPECT_EQ(failed.mReply, ""); // only a time-out leaves the caller's text alone

    // The service appears only after the failure. The next Ask reaches it without an explicit
    // Connect.
    TestXpcService service(MachService, true);
    const Exchange answered = Ask(client, "GETVERSION");
    EXPECT_EQ(answered.mWaited, IPCErrorCode::Success);
    EXPECT_EQ(answered.mReply, "echo:GETVERSION");
}

// Only the held request may outlast the 30 ms time-out, so the test waits for each step to happen
// before it starts a wait: the service holds the first request, and the second one's answer is in
// the client (the message sent after it has arrived).
TEST_F(XPCClientTest, TimeoutGivesConnectionErrorKeepsReplyAndLosesLateAnswer)
{
    std::atomic<int> count{0};
    xpc_object_t held = nullptr;
    TestXpcService service(MachService, true,
                           [&](xpc_object_t request, const TestXpcService::Request& seen)
                           {
                               if (count++ == 0)
                               {
                                   held = xpc_retain(request); // answered only after the client gave up
                                   return;
                               }
                               TestXpcService::Reply(request, "echo:" + seen.mMessage);
                               xpc_object_t after = xpc_dictionary_create(nullptr, nullptr, 0);
                               xpc_dictionary_set_data(after, "message", "answered", 8);
                               xpc_connection_send_message(xpc_dictionary_get_remote_connection(request),
                                                           after);
                               xpc_release(after);
                           });
    EventLog notes;
    {
        IPCClient client(
            "updater", Service, IPCClientKind::Xpc, [&](const std::string& text) { notes.AddText(text); }, 30,
            true, true);
        ASSERT_EQ(client.SendRequest("GETVERSION", true), IPCErrorCode::Success);
        // Waiting until the service holds the request makes the 30 ms time-out run while no answer
        // can come.
        ASSERT_EQ(service.WaitForRequests(1).size(), 1u);
        std::string reply = "before";
        // A time-out is reported as ConnectionError, and the reply keeps "before".
        EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::ConnectionError);
        EXPECT_EQ(reply, "before");

        // The late reply to the first request must neither reach the callback nor replace the
        // answer to "again".
        TestXpcService::Reply(held, "too late");
        ASSERT_EQ(client.SendRequest("again", true), IPCErrorCode::Success);
        ASSERT_TRUE(notes.WaitUntil("answered"));
        EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::Success);
        EXPECT_EQ(reply, "echo:again");
    }
    EXPECT_EQ(notes.Entries(), std::vector<std::string>{"answered"}); // the late answer went nowhere
    // This balances the xpc_retain in the handler.
    xpc_release(held);
}

TEST_F(XPCClientTest, ZeroTimeoutWaitsForSlowService)
{
    TestXpcService service(MachService, true,
                           [](xpc_object_t request, const TestXpcService::Request&)
                           {
                               // Well past the probe's 30 ms; the client must still be waiting.
                               std::this_thread::sleep_for(std::chrono::milliseconds(150));
                               TestXpcService::Reply(request, "ok");
                           });
    // The 0 passed here is the time-out that the test name refers to. The handler's 150 ms sleep
    // must not make the wait fail.
    IPCClient client("updater", Service, 0, true, true);
    const Exchange exchange = Ask(client, "CREAQVX");
    EXPECT_EQ(exchange.mWaited, IPCErrorCode::Success);
    EXPECT_EQ(exchange.mReply, "ok");
}

TEST_F(XPCClientTest, ReplyWithoutMessageIsSuccessWithEmptyText)
{
    TestXpcService service(MachService, true,
                           [](xpc_object_t request, const TestXpcService::Request&)
                           { TestXpcService::ReplyWithoutMessage(request); });
    IPCClient client("updater", Service, 0, true, true);
    const Exchange exchange = Ask(client, "GETVERSION");
    EXPECT_EQ(exchange.mWaited, IPCErrorCode::Success);
    EXPECT_EQ(exchange.mReply, "");
}

TEST_F(XPCClientTest, SetNameOnIPCClientKeepsTheTransportSource)
{
    TestXpcService service(MachService, true);
    IPCClient outer("updater", Service, 0, true, true);
    // Renaming the outer IPCClient does not reach its transport, so its request still carries
    // "updater".
    outer.SetName("renamed");
    Ask(outer, "one");
    XPCClient transport("updater", Service, nullptr, 0, true, true);
    transport.SetName("renamed");
    Ask(transport, "two");

    const auto requests = service.WaitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].mSource, "updater");
    EXPECT_EQ(requests[1].mSource, "renamed"); // a transport's own name is what it sends
}

TEST_F(XPCClientTest, ServiceGoneBeforeReplyGivesConnectionErrorAndStaysConnected)
{
    std::atomic<int> count{0};
    TestXpcService service(MachService, true,
                           [&](xpc_object_t request, const TestXpcService::Request& seen)
                           {
                               if (count++ == 0)
                               {
                                   // Cancelling the service's side of the first request's
                                   // connection makes the client's wait end with ConnectionError.
                                   xpc_connection_cancel(xpc_dictionary_get_remote_connection(request));
                                   return;
                               }
                               TestXpcService::Reply(request, "echo:" + seen.mMessage);
                           });
    IPCClient client("updater", Service, 0, true, true);
    EXPECT_EQ(Ask(client, "INSTALL").mWaited, IPCErrorCode::ConnectionError);

    // Connect returns the code and whether it made a new connection. The second value is false
    // here because the interrupted connection was kept.
    const auto connect = client.Connect();
    EXPECT_EQ(connect.first, IPCErrorCode::Success);
    EXPECT_FALSE(connect.second); // an interruption keeps the connection
    const Exchange retried = Ask(client, "INSTALL");
    EXPECT_EQ(retried.mWaited, IPCErrorCode::Success);
    EXPECT_EQ(retried.mReply, "echo:INSTALL");
}

TEST_F(XPCClientTest, ConnectReportsWhetherItMadeAConnection)
{
    IPCClient client("updater", Service, 0, true, false);
    // No service is running, yet the first Connect reports a new connection and the second reports
    // none.
    EXPECT_EQ(client.Connect(), std::make_pair(IPCErrorCode(IPCErrorCode::Success), true));
    EXPECT_EQ(client.Connect(), std::make_pair(IPCErrorCode(IPCErrorCode::Success), false));
    EXPECT_EQ(client.Reconnect(), IPCErrorCode::Success);
}

TEST_F(XPCClientTest, SendWithoutConnectionIsRefused)
{
    XPCClient client("updater", Service, nullptr, 0, true, false);
    // The client has never connected, so both sends are refused and no request becomes pending.
    EXPECT_EQ(client.Send("x", false), IPCErrorCode::ConnectionError);
    EXPECT_EQ(client.SendRequest("x", false), IPCErrorCode::ConnectionError);
    std::string reply = "kept";
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::NoRequestPending);
}

TEST_F(XPCClientTest, ServiceMessagesWithTextReachTheCallback)
{
    TestXpcService service(MachService, true);
    EventLog notes;
    {
        IPCClient client(
            "updater", Service, IPCClientKind::Xpc, [&](const std::string& text) { notes.AddText(text); }, 0,
            true, true);
        ASSERT_EQ(Ask(client, "hello").mWaited, IPCErrorCode::Success);
        // The notification sent with false is expected not to reach the callback. Waiting for one
        // entry after both shows only "progress 50".
        service.Notify("no text", false);
        service.Notify("progress 50");
        EXPECT_EQ(notes.WaitFor(1), std::vector<std::string>{"progress 50"});
        // A request still works after the notifications, so they did not disturb the reply path.
        ASSERT_EQ(Ask(client, "plain").mReply, "echo:plain");
    }
    // After the client is destroyed, no further entries have appeared.
    EXPECT_EQ(notes.Entries(), std::vector<std::string>{"progress 50"});
}

TEST_F(XPCClientTest, DestroyingClientWithRequestInFlightCancelsAndWaits)
{
    xpc_object_t held = nullptr;
    TestXpcService service(MachService, true,
                           [&](xpc_object_t request, const TestXpcService::Request&)
                           { held = xpc_retain(request); });
    {
        auto client = std::make_unique<IPCClient>("updater", Service, 0, true, true);
        ASSERT_EQ(client->SendRequest("INSTALL", true), IPCErrorCode::Success);
        ASSERT_EQ(service.WaitForRequests(1).size(), 1u);
        // The reset must return even though the held request never gets a reply.
        client.reset(); // returns although the service never answers
    }
    // The service ends with no peers, so destroying the client cancelled its connection.
    EXPECT_TRUE(service.WaitForNoPeers());
    TestXpcService::Reply(held, "ok"); // nobody is left to receive it
    xpc_release(held);
}

TEST(IPCClientTest, UnknownKindHasNoTransport)
{
    // With a kind outside the known ones, there is no transport. Every call fails with
    // ConnectionError, and WaitReply reports that no request is pending.
    IPCClient client("updater", Service, static_cast<IPCClientKind>(7), nullptr, 0, false, true);
    EXPECT_EQ(client.Connect().first, IPCErrorCode::ConnectionError);
    EXPECT_EQ(client.SendRequest("x", false), IPCErrorCode::ConnectionError);
    EXPECT_EQ(client.Send("x", true), IPCErrorCode::ConnectionError);
    std::string reply;
    EXPECT_EQ(client.WaitReply(reply), IPCErrorCode::NoRequestPending);
}

TEST(IPCErrorCodeTest, IsTrueForErrorsAndComparesByCodeAlone)
{
    IPCErrorCode withText(IPCErrorCode::Timeout);
    withText.mMessage = "slow";
    // An error code converts to true even when it carries a message, and success converts to
    // false.
    EXPECT_TRUE(static_cast<bool>(withText));
    EXPECT_FALSE(static_cast<bool>(Zandrel::IPC::IPCSuccess));
    // Equality compares only the code, so the differing mMessage does not matter.
    EXPECT_EQ(withText, IPCErrorCode(IPCErrorCode::Timeout));
    EXPECT_NE(withText, IPCErrorCode(IPCErrorCode::BadFrame));
    EXPECT_EQ(Zandrel::IPC::IPCSuccess.mMessage, "");
}

} // namespace
