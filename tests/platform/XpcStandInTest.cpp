#include "platform/XpcTestService.h"
#include "platform/xpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using ZandrelTest::EventLog;
using ZandrelTest::ScopedServicesFolder;
using ZandrelTest::TestXpcService;
using Strings = std::vector<std::string>;

namespace
{

// A client connection whose events go to a log. The destructor cancels it and waits for the
// invalid event, after which no handler refers to the log any more.
class TestClient final
{
public:
    TestClient(const std::string& name, uint64_t flags)
        : mConnection(xpc_connection_create_mach_service(name.c_str(), nullptr, flags))
    {
        xpc_connection_set_event_handler(mConnection, mEvents.Handler());
        xpc_connection_resume(mConnection);
    }
    ~TestClient()
    {
        xpc_connection_cancel(mConnection);
        mEvents.WaitUntil("invalid");
        xpc_release(mConnection);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // replies must outlive this client: cancelling gives every outstanding reply handler a call.
    void Request(const std::string& text, EventLog& replies)
    {
        xpc_object_t message = Message(text);
        xpc_connection_send_message_with_reply(mConnection, message, nullptr, replies.Handler());
        xpc_release(message);
    }

    static xpc_object_t Message(const std::string& text)
    {
        const char* keys[] = {"source", "message"};
        xpc_object_t values[] = {xpc_string_create("tester"), xpc_data_create(text.data(), text.size())};
        xpc_object_t message = xpc_dictionary_create(keys, values, 2);
        xpc_release(values[0]);
        xpc_release(values[1]);
        return message;
    }

    xpc_connection_t Connection() const { return mConnection; }
    EventLog& Events() { return mEvents; }

private:
    EventLog mEvents;
    xpc_connection_t mConnection;
};

class XpcStandInTest : public ::testing::Test
{
protected:
    // Every test has a services folder of its own, so one name serves them all.
    static std::string Name() { return "com.Zandrel.TestService"; }

    ScopedServicesFolder mFolder;
};

constexpr uint64_t Privileged = XPC_CONNECTION_MACH_SERVICE_PRIVILEGED;

TEST_F(XpcStandInTest, RequestReachesServiceAndReplyComesBackOnAnotherThread)
{
    TestXpcService service(Name(), true);
    EventLog replies;
    std::atomic<bool> otherThread{false};
    const auto caller = std::this_thread::get_id();
    {
        TestClient client(Name(), Privileged);
        const std::string text("line\nwith\0zero", 14);
        xpc_object_t message = TestClient::Message(text);
        xpc_connection_send_message_with_reply(client.Connection(), message, nullptr,
                                               [&](xpc_object_t reply)
                                               {
                                                   otherThread = std::this_thread::get_id() != caller;
                                                   replies.Add(reply);
                                               });
        xpc_release(message);

        EXPECT_EQ(replies.WaitFor(1), Strings{"dict:echo:" + text});
        EXPECT_TRUE(otherThread);
        const auto requests = service.WaitForRequests(1);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].mSource, "tester");
        EXPECT_EQ(requests[0].mMessage, text);
        EXPECT_EQ(requests[0].mEuid, geteuid());
        EXPECT_EQ(requests[0].mPid, getpid());
        EXPECT_EQ(xpc_connection_get_euid(client.Connection()), geteuid());
    }
    EXPECT_EQ(replies.Entries().size(), 1u); // the cancel at the end calls no reply handler again
}

TEST_F(XpcStandInTest, MissingServiceGivesInvalidToReplyHandlerThenEventHandler)
{
    EventLog first;
    EventLog second;
    TestClient client(Name(), Privileged);
    client.Request("GETVERSION", first);
    EXPECT_EQ(first.WaitFor(1), Strings{"invalid"});
    EXPECT_TRUE(client.Events().WaitUntil("invalid"));

    // The connection is dead: later requests fail the same way, each handler once.
    client.Request("again", second);
    EXPECT_EQ(second.WaitFor(1), Strings{"invalid"});
    EXPECT_EQ(client.Events().Entries(), Strings{"invalid"});
}

TEST_F(XpcStandInTest, CancelGivesInvalidToEveryOutstandingReplyHandler)
{
    TestXpcService service(Name(), true, [](xpc_object_t, const TestXpcService::Request&) {});
    EventLog replies;
    TestClient client(Name(), Privileged);
    client.Request("one", replies);
    client.Request("two", replies);
    service.WaitForRequests(2);

    xpc_connection_cancel(client.Connection());
    EXPECT_EQ(replies.WaitFor(2), (Strings{"invalid", "invalid"}));
    EXPECT_TRUE(client.Events().WaitUntil("invalid"));
}

TEST_F(XpcStandInTest, ServiceGoneBeforeReplyGivesInterruptedAndNextMessageReachesItAgain)
{
    std::atomic<int> seen{0};
    TestXpcService service(Name(), true,
                           [&](xpc_object_t request, const TestXpcService::Request& request_seen)
                           {
                               if (seen++ == 0)
                               {
                                   xpc_connection_cancel(xpc_dictionary_get_remote_connection(request));
                               }
                               else
                               {
                                   TestXpcService::Reply(request, "back:" + request_seen.mMessage);
                               }
                           });
    EventLog first;
    EventLog second;
    TestClient client(Name(), Privileged);
    client.Request("one", first);
    EXPECT_EQ(first.WaitFor(1), Strings{"interrupted"});
    EXPECT_TRUE(client.Events().WaitUntil("interrupted"));

    client.Request("two", second);
    EXPECT_EQ(second.WaitFor(1), Strings{"dict:back:two"});
}

TEST_F(XpcStandInTest, MessageFromServiceReachesEventHandler)
{
    TestXpcService service(Name(), false);
    EventLog replies;
    TestClient client(Name(), 0);
    client.Request("hello", replies);
    ASSERT_EQ(replies.WaitFor(1), Strings{"dict:echo:hello"});

    service.Notify("progress 50");
    EXPECT_TRUE(client.Events().WaitUntil("dict:progress 50"));
}

TEST_F(XpcStandInTest, PlainMessageAsksForNoReply)
{
    EventLog seen; // what the service found: the message, then whether it could reply
    TestXpcService service(Name(), true,
                           [&](xpc_object_t request, const TestXpcService::Request&)
                           {
                               seen.Add(request);
                               xpc_object_t reply = xpc_dictionary_create_reply(request);
                               seen.AddText(reply != nullptr ? "reply possible" : "no reply");
                               xpc_release(reply);
                           });
    TestClient client(Name(), Privileged);
    xpc_object_t message = TestClient::Message("fire and forget");
    xpc_connection_send_message(client.Connection(), message);
    xpc_release(message);
    EXPECT_EQ(seen.WaitFor(2), (Strings{"dict:fire and forget", "no reply"}));
}

TEST_F(XpcStandInTest, ServiceMayRefusePeer)
{
    xpc_connection_t listener = xpc_connection_create_mach_service(
        Name().c_str(), nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER | Privileged);
    EventLog listenerEvents;
    xpc_connection_set_event_handler(listener,
                                     [&](xpc_object_t peer)
                                     {
                                         if (xpc_get_type(peer) == XPC_TYPE_CONNECTION)
                                         {
                                             xpc_connection_cancel(peer);
                                         }
                                         else
                                         {
                                             listenerEvents.Add(peer);
                                         }
                                     });
    xpc_connection_resume(listener);
    {
        EventLog replies;
        TestClient client(Name(), Privileged);
        client.Request("INSTALL", replies);
        EXPECT_EQ(replies.WaitFor(1), Strings{"interrupted"});
    }
    xpc_connection_cancel(listener);
    EXPECT_TRUE(listenerEvents.WaitUntil("invalid"));
    xpc_release(listener);
}

TEST_F(XpcStandInTest, PrivilegedSocketIsOpenToAllUsersInOwnerOnlyFolder)
{
    const mode_t previous = umask(077); // a strict umask must not lock other users out
    TestXpcService service(Name(), true);
    umask(previous);
    struct stat folder
    {
    };
    struct stat socketFile
    {
    };
    ASSERT_EQ(stat(mFolder.System().c_str(), &folder), 0);
    ASSERT_EQ(lstat((mFolder.System() + "/" + Name()).c_str(), &socketFile), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_TRUE(S_ISSOCK(socketFile.st_mode));
    EXPECT_EQ(socketFile.st_mode & 0777, 0666u);
}

TEST_F(XpcStandInTest, PrivilegedClientRefusesFolderWritableByOthers)
{
    TestXpcService service(Name(), true);
    ASSERT_EQ(chmod(mFolder.System().c_str(), 0777), 0);
    EventLog replies;
    TestClient client(Name(), Privileged);
    client.Request("GETVERSION", replies);
    EXPECT_EQ(replies.WaitFor(1), Strings{"invalid"});
    EXPECT_TRUE(service.WaitForRequests(0).empty());
    chmod(mFolder.System().c_str(), 0755);
}

TEST_F(XpcStandInTest, PrivilegedClientDoesNotReachUserService)
{
    TestXpcService service(Name(), false);
    EventLog replies;
    TestClient client(Name(), Privileged);
    client.Request("GETVERSION", replies);
    EXPECT_EQ(replies.WaitFor(1), Strings{"invalid"});
}

class XpcStandInOwnerTest : public XpcStandInTest, public ::testing::WithParamInterface<bool>
{
};

// A socket file that belongs to a user other than root or this one is not trusted, in either
// domain.
TEST_P(XpcStandInOwnerTest, ClientRefusesSocketOfAnotherUser)
{
    const bool privileged = GetParam();
    TestXpcService service(Name(), privileged);
    const std::string folder = privileged ? mFolder.System() : mFolder.User();
    ASSERT_EQ(lchown((folder + "/" + Name()).c_str(), 65534, 65534), 0);
    EventLog replies;
    TestClient client(Name(), privileged ? Privileged : 0);
    client.Request("GETVERSION", replies);
    EXPECT_EQ(replies.WaitFor(1), Strings{"invalid"});
}

INSTANTIATE_TEST_SUITE_P(Domains, XpcStandInOwnerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Privileged" : "User"; });

TEST_F(XpcStandInTest, SecondListenerOfLiveServiceFails)
{
    TestXpcService first(Name(), true);
    TestXpcService second(Name(), true);
    EXPECT_TRUE(second.WaitUntilEnded());

    EventLog replies;
    TestClient client(Name(), Privileged);
    client.Request("still", replies);
    EXPECT_EQ(replies.WaitFor(1), Strings{"dict:echo:still"});
}

TEST_F(XpcStandInTest, StaleSocketOfEndedServiceIsReplaced)
{
    mkdir(mFolder.System().c_str(), 0755);
    const std::string path = mFolder.System() + "/" + Name();
    {
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(stale); // bound, never listened: what a crashed service leaves
    }
    TestXpcService service(Name(), true);
    EventLog replies;
    TestClient client(Name(), Privileged);
    client.Request("fresh", replies);
    EXPECT_EQ(replies.WaitFor(1), Strings{"dict:echo:fresh"});
}

TEST_F(XpcStandInTest, MalformedFrameEndsOnlyThatPeer)
{
    TestXpcService service(Name(), true);
    {
        int raw = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (mFolder.System() + "/" + Name()).c_str());
        ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const unsigned char huge[] = {0xff, 0xff, 0xff, 0xff, 1, 2, 3};
        ASSERT_EQ(send(raw, huge, sizeof huge, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof huge));
        char byte = 0;
        EXPECT_LE(recv(raw, &byte, 1, 0), 0); // the service closed this peer
        close(raw);
    }
    EventLog replies;
    TestClient client(Name(), Privileged);
    client.Request("after", replies);
    EXPECT_EQ(replies.WaitFor(1), Strings{"dict:echo:after"});
}

// Resident memory of this process in KiB.
long ResidentKiB()
{
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Peers that announce the largest frame and send only a few bytes of it cost the service no more
// than those bytes, and are ended once the frame has taken too long.
TEST_F(XpcStandInTest, AnnouncedFrameIsNotAllocatedAheadOfItsBytes)
{
    TestXpcService service(Name(), true);
    const long before = ResidentKiB();
    std::vector<int> peers;
    for (int i = 0; i < 8; ++i)
    {
        const int raw = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (mFolder.System() + "/" + Name()).c_str());
        ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const uint32_t largest = 16u * 1024u * 1024u;
        unsigned char head[7] = {0, 0, 0, 0, 1, 2, 3};
        std::memcpy(head, &largest, sizeof largest);
        ASSERT_EQ(send(raw, head, sizeof head, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof head));
        peers.push_back(raw);
    }
    // Eight frames allocated whole would be 128 MiB; watch for a while as the peers read them.
    long grown = 0;
    for (int i = 0; i < 50; ++i)
    {
        grown = std::max(grown, ResidentKiB() - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(grown, 32 * 1024) << "KiB";

    for (int raw : peers)
    {
        pollfd closed{raw, POLLIN, 0};
        char byte = 0;
        EXPECT_EQ(poll(&closed, 1, 20000), 1);
        EXPECT_LE(recv(raw, &byte, 1, MSG_DONTWAIT), 0); // the service ended this peer
        close(raw);
    }
}

TEST(XpcObjectTest, DictionaryKeepsStringAndDataValues)
{
    xpc_object_t dictionary = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_string(dictionary, "source", "updater");
    xpc_dictionary_set_data(dictionary, "message", "", 0);
    size_t length = 99;
    EXPECT_STREQ(xpc_dictionary_get_string(dictionary, "source"), "updater");
    EXPECT_NE(xpc_dictionary_get_data(dictionary, "message", &length), nullptr); // empty, yet present
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(xpc_dictionary_get_data(dictionary, "source", &length), nullptr); // a string is no data
    EXPECT_EQ(xpc_dictionary_get_data(dictionary, "absent", &length), nullptr);
    EXPECT_EQ(xpc_dictionary_create_reply(dictionary), nullptr); // not a received request
    EXPECT_EQ(xpc_get_type(dictionary), XPC_TYPE_DICTIONARY);
    EXPECT_EQ(xpc_get_type(XPC_ERROR_CONNECTION_INVALID), XPC_TYPE_ERROR);
    EXPECT_STREQ(xpc_dictionary_get_string(XPC_ERROR_CONNECTION_INTERRUPTED, XPC_ERROR_KEY_DESCRIPTION),
                 "Connection interrupted");
    xpc_release(dictionary);
}

} // namespace
