#include "platform/xpc.h"
#include "support/XpcTestService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using Zandrel::Test::EventLog;
using Zandrel::Test::ScopedServicesFolder;
using Zandrel::Test::TestXpcService;
using Strings = std::vector<std::string>;

namespace
{

// A client connection whose events go to a log. The destructor cancels it and waits for the
// invalid event, after which no handler refers to the log any more.
class TestClient final
{
public:
    // The initializer list sets only mConnection, because mEvents is built first by declaration
    // order.
    TestClient(const std::string& name, uint64_t flags)
        : mConnection(xpc_connection_create_mach_service(name.c_str(), nullptr, flags))
    {
        // The handler is set before resume, so the first event that reaches the connection already
        // finds the log.
        xpc_connection_set_event_handler(mConnection, mEvents.Handler());
        xpc_connection_resume(mConnection);
    }
    ~TestClient()
    {
        xpc_connection_cancel(mConnection);
        // The wait comes after cancel and before release, so mEvents is still alive for the last
        // event the handler gets.
        mEvents.WaitUntil("invalid");
        xpc_release(mConnection);
    }
    // A copy would share one connection between two destructors, each cancelling and releasing it.
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // replies must outlive this client: cancelling gives every outstanding reply handler a call.
    void Request(const std::string& text, EventLog& replies)
    {
        // Message returns an object the caller owns, so the send is followed by a release of this
        // function's reference.
        xpc_object_t message = Message(text);
        xpc_connection_send_message_with_reply(mConnection, message, nullptr, replies.Handler());
        xpc_release(message);
    }

    // text.size() is passed rather than a C-string length, so embedded zero bytes reach the
    // service, as the first test's 14-byte text needs. The two values are released once the
    // dictionary has been made from them.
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
    // These are connection-level events such as invalid or interrupted, kept apart from the
    // per-request logs passed to Request.
    EventLog& Events() { return mEvents; }

private:
    // Declared before mConnection, so it exists before the constructor hands its handler to the
    // connection.
    EventLog mEvents;
    xpc_connection_t mConnection;
};

class XpcStandInTest : public ::testing::Test
{
protected:
    // Every test has a services folder of its own, so one name serves them all.
    static std::string Name() { return "com.Zandrel.TestService"; }

    // Tests read System() for the privileged domain and User() for the user domain.
    ScopedServicesFolder mFolder;
};

// A shorthand for the flag that makes a client look in the privileged domain.
constexpr uint64_t Privileged = XPC_CONNECTION_MACH_SERVICE_PRIVILEGED;

TEST_F(XpcStandInTest, RequestReachesServiceAndReplyComesBackOnAnotherThread)
{
    TestXpcService service(Name(), true);
    EventLog replies;
    std::atomic<bool> otherThread{false};
    const auto caller = std::this_thread::get_id();
    {
        TestClient client(Name(), Privileged);
        // The explicit length of 14 counts the newline and the zero byte: "line" 4, newline 1,
        // "with" 4, zero 1, "zero" 4. Without it the string would stop at the zero, and binary
        // data would not make the round trip.
        const std::string text("line\nwith\0zero", 14);
        xpc_object_t message = TestClient::Message(text);
        xpc_connection_send_message_with_reply(client.Connection(), message, nullptr,
                                               [&](xpc_object_t reply)
                                               {
                                                   // An atomic, because the handler writes it on the
                                                   // connection's thread while the check below reads it
                                                   // on this one.
                                                   otherThread = std::this_thread::get_id() != caller;
                                                   replies.Add(reply);
                                               });
        xpc_release(message);

        EXPECT_EQ(replies.WaitFor(1), Strings{"dict:echo:" + text});
        EXPECT_TRUE(otherThread);
        // The service records each request with the peer's credentials, which here are this
        // process's own, since client and service share it.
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
    // No service was started in this test's folder, so the request has nothing to reach.
    client.Request("GETVERSION", first);
    EXPECT_EQ(first.WaitFor(1), Strings{"invalid"});
    EXPECT_TRUE(client.Events().WaitUntil("invalid"));

    // The connection is dead: later requests fail the same way, each handler once.
    client.Request("again", second);
    EXPECT_EQ(second.WaitFor(1), Strings{"invalid"});
    // The event handler still holds one entry: the dead connection does not report invalid again
    // for the second request.
    EXPECT_EQ(client.Events().Entries(), Strings{"invalid"});
}

TEST_F(XpcStandInTest, CancelGivesInvalidToEveryOutstandingReplyHandler)
{
    // This handler never replies, so both requests stay outstanding until the cancel below.
    TestXpcService service(Name(), true, [](xpc_object_t, const TestXpcService::Request&) {});
    EventLog replies;
    TestClient client(Name(), Privileged);
    client.Request("one", replies);
    client.Request("two", replies);
    // Waiting until both requests are seen makes the invalid replies come from the cancel and not
    // from a failed connect.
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
                               // seen++ returns the old count, so only the first request, at count
                               // 0, takes this branch. It is atomic because the service calls the
                               // handler on its own thread.
                               if (seen++ == 0)
                               {
                                   // Cancelling the service-side peer ends it without a reply, and
                                   // the client sees that as interrupted rather than invalid.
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

    // After an interrupted connection, the next send connects again and this time gets the reply.
    client.Request("two", second);
    EXPECT_EQ(second.WaitFor(1), Strings{"dict:back:two"});
}

TEST_F(XpcStandInTest, MessageFromServiceReachesEventHandler)
{
    // false puts the service in the user domain, matching the client's flags of 0.
    TestXpcService service(Name(), false);
    EventLog replies;
    TestClient client(Name(), 0);
    client.Request("hello", replies);
    // Waiting for the reply makes sure the connection is up before Notify sends.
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
                               // A message sent without asking for a reply gives no reply object,
                               // so the log records "no reply".
                               xpc_object_t reply = xpc_dictionary_create_reply(request);
                               seen.AddText(reply != nullptr ? "reply possible" : "no reply");
                               xpc_release(reply);
                           });
    TestClient client(Name(), Privileged);
    xpc_object_t message = TestClient::Message("fire and forget");
    xpc_connection_send_message(client.Connection(), message);
    xpc_release(message);
    // The order is fixed: the handler adds the message before it adds the reply check.
    EXPECT_EQ(seen.WaitFor(2), (Strings{"dict:fire and forget", "no reply"}));
}

TEST_F(XpcStandInTest, ServiceMayRefusePeer)
{
    // The test acts as the service itself, so it can decide what happens to each new peer.
    xpc_connection_t listener = xpc_connection_create_mach_service(
        Name().c_str(), nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER | Privileged);
    EventLog listenerEvents;
    xpc_connection_set_event_handler(listener,
                                     [&](xpc_object_t peer)
                                     {
                                         // Events of connection type are new peers, which are
                                         // cancelled at once. Anything else, such as the invalid
                                         // that follows cancelling the listener, goes to the log.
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
        // A peer that the service refuses shows up as interrupted, which tells it apart from
        // invalid, where no service was found.
        EXPECT_EQ(replies.WaitFor(1), Strings{"interrupted"});
    }
    // Cancel, then wait for invalid, before release, because the handler captures listenerEvents
    // from this stack frame.
    xpc_connection_cancel(listener);
    EXPECT_TRUE(listenerEvents.WaitUntil("invalid"));
    xpc_release(listener);
}

TEST_F(XpcStandInTest, PrivilegedSocketIsOpenToAllUsersInOwnerOnlyFolder)
{
    // Under umask 077 a socket bound with 0666 would come out 0600 (0666 & ~077), and the folder
    // 0700. The checks below expect 0755 and 0666 all the same.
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
    // The 07777 mask also keeps the setuid, setgid and sticky bits, so any of them fails the
    // check.
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_TRUE(S_ISSOCK(socketFile.st_mode));
    EXPECT_EQ(socketFile.st_mode & 0777, 0666u);
}

TEST_F(XpcStandInTest, PrivilegedClientRefusesFolderWritableByOthers)
{
    TestXpcService service(Name(), true);
    // The folder is made writable by everyone after the service is up, so only the client's check
    // can refuse it.
    ASSERT_EQ(chmod(mFolder.System().c_str(), 0777), 0);
    EventLog replies;
    TestClient client(Name(), Privileged);
    client.Request("GETVERSION", replies);
    EXPECT_EQ(replies.WaitFor(1), Strings{"invalid"});
    // An empty list shows that the request was turned away before it reached the service.
    EXPECT_TRUE(service.WaitForRequests(0).empty());
    // Puts back 0755, the mode the earlier test expects the folder to have.
    chmod(mFolder.System().c_str(), 0755);
}

TEST_F(XpcStandInTest, PrivilegedClientDoesNotReachUserService)
{
    // With false, the socket lies under mFolder.User(), as the owner test shows, so the privileged
    // client gets invalid.
    TestXpcService service(Name(), false);
    EventLog replies;
    TestClient client(Name(), Privileged);
    client.Request("GETVERSION", replies);
    EXPECT_EQ(replies.WaitFor(1), Strings{"invalid"});
}

// The parameter picks the domain: true for privileged, false for user.
class XpcStandInOwnerTest : public XpcStandInTest, public ::testing::WithParamInterface<bool>
{
};

// A socket file that belongs to a user other than root or this one is not trusted, in either
// domain.
TEST_P(XpcStandInOwnerTest, ClientRefusesSocketOfAnotherUser)
{
    // Only root can give a file to another user with lchown.
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to give the socket to another user";
    }
    const bool privileged = GetParam();
    TestXpcService service(Name(), privileged);
    const std::string folder = privileged ? mFolder.System() : mFolder.User();
    // lchown changes the socket file itself. 65534 is the same value as Nobody below.
    ASSERT_EQ(lchown((folder + "/" + Name()).c_str(), 65534, 65534), 0);
    EventLog replies;
    TestClient client(Name(), privileged ? Privileged : 0);
    client.Request("GETVERSION", replies);
    EXPECT_EQ(replies.WaitFor(1), Strings{"invalid"});
}

INSTANTIATE_TEST_SUITE_P(Domains, XpcStandInOwnerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Privileged" : "User"; });

// A uid other than root and, when run as root, other than the test process.
constexpr uid_t Nobody = 65534;

// Exit statuses of the client probe.
constexpr int Refused = 10; // the client did not connect
constexpr int Reached = 11; // it connected, and the listener (which closes every connection) hung up
// Kept apart from the probe's statuses of 2 and 10 to 13, and from the 4 and 5 that RunTrustCase
// returns.
constexpr int NoPrivateMounts = 3;

// One row of the trust table: the folder, the socket and the two processes with their owners, and
// mSeen, the probe exit status the row expects.
struct TrustCase
{
    const char* mName;
    bool mDefaultFolder; // the default privileged folder; otherwise one that the environment names
    // Also used as the folder's group id.
    uid_t mFolderOwner;
    // Applied after the folder is created as 0700, so the folder never has a wider mode than the
    // row asks for.
    mode_t mFolderMode;
    uid_t mSocketOwner;
    uid_t mListenerUid; // root binds the socket; a process of this user listens on it
    uid_t mClientUid;
    int mSeen;
};

// gtest prints this in failure messages in place of the struct's raw bytes.
void PrintTo(const TrustCase& row, std::ostream* out)
{
    *out << row.mName;
}

class XpcTrustTest : public ::testing::TestWithParam<TrustCase>
{
};

// In a child with a private mount namespace and a private /run (so that the default folder can be
// laid out as the row says): the services folder, the socket and its listener as the row says,
// then the probe as the row's client. The probe's exit status, or NoPrivateMounts.
int RunTrustCase(const TrustCase& row)
{
    // The tmpfs mounted here hides the machine's own /run, so rows can lay out the default folder
    // freely.
    const std::string run = "/run"; // where /var/run leads
    const std::string folder = row.mDefaultFolder ? "/var/run/zandrel-xpc" : run + "/named-xpc";
    const std::string name = "com.Zandrel.TrustTest";
    const std::string path = folder + "/" + name;
    // unshare gives the child its own mount table, and marking "/" recursively private keeps the
    // tmpfs from reaching the host. A machine that refuses either step yields a skip rather than a
    // failure.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", run.c_str(), "tmpfs", 0, "mode=0755") != 0)
    {
        return NoPrivateMounts;
    }
    // With the variable unset the client falls back to its default folder; otherwise it trusts the
    // folder the environment names.
    if (row.mDefaultFolder)
    {
        unsetenv("ZANDREL_XPC_SYSTEM_SERVICES");
    }
    else
    {
        setenv("ZANDREL_XPC_SYSTEM_SERVICES", folder.c_str(), 1);
    }
    // The socket is made and bound while still root, so root binds it whatever uid later listens
    // on it.
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    int ready[2] = {-1, -1};
    // The socket is chowned and made 0666, so any client may connect, and only the trust checks
    // decide the outcome. Any failed setup step returns 4.
    if (mkdir(folder.c_str(), 0700) != 0 || chown(folder.c_str(), row.mFolderOwner, row.mFolderOwner) != 0 ||
        chmod(folder.c_str(), row.mFolderMode) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chown(path.c_str(), row.mSocketOwner, row.mSocketOwner) != 0 || chmod(path.c_str(), 0666) != 0 ||
        pipe(ready) != 0)
    {
        return 4;
    }
    const pid_t listening = fork();
    if (listening == 0)
    {
        // setgid comes before setuid, because once the process drops to a non-root uid it can no
        // longer change its group. listen runs after the switch, so the listening process belongs
        // to mListenerUid.
        if (setgid(row.mListenerUid) != 0 || setuid(row.mListenerUid) != 0 || listen(listener, 4) != 0)
        {
            _exit(1);
        }
        // This byte is sent only after listen succeeds, so the client starts only once connections
        // will be queued.
        [[maybe_unused]] const ssize_t written = write(ready[1], "x", 1);
        // Each connection is accepted and closed at once, so a probe that gets through sees
        // interrupted and exits with 11, Reached. The loop runs until the kill below.
        for (;;)
        {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection >= 0)
            {
                close(connection);
            }
        }
    }
    // With its own write end closed, the parent's read returns 0, and does not block, if the
    // listener exits without writing.
    close(ready[1]);
    char byte = 0;
    int status = -1;
    if (read(ready[0], &byte, 1) == 1)
    {
        const pid_t client = fork();
        if (client == 0)
        {
            // The client drops to the row's uid before exec, so the probe runs as that user.
            // Failing to switch or to exec exits with 2.
            if (setgid(row.mClientUid) == 0 && setuid(row.mClientUid) == 0)
            {
                execl(ZANDREL_XPC_CLIENT_PROBE, ZANDREL_XPC_CLIENT_PROBE, name.c_str(), nullptr);
            }
            _exit(2);
        }
        waitpid(client, &status, 0); // the probe gives up after ten seconds
    }
    // The listener loops forever, so it is killed and then reaped.
    kill(listening, SIGKILL);
    waitpid(listening, nullptr, 0);
    umount(run.c_str());
    // status stays -1 when the listener never signalled. The low seven bits of -1 are 0x7f, so
    // WIFEXITED is false and 5 is returned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

// A privileged service is trusted only when its folder (root's, unless the environment names the
// folder, writable by its owner alone), its socket file and its listening process belong to root.
TEST_P(XpcTrustTest, PrivilegedClientTrustsOnlyRootsService)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to mount and to give folders, sockets and processes to other users";
    }
    // The fork keeps the unshare, the mounts and the environment changes out of the test process.
    const pid_t child = fork();
    if (child == 0)
    {
        // _exit skips the gtest teardown that the child inherited.
        _exit(RunTrustCase(GetParam()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == NoPrivateMounts)
    {
        GTEST_SKIP() << "needs a private mount namespace, which this machine refuses";
    }
    EXPECT_EQ(WEXITSTATUS(status), GetParam().mSeen);
}

// Compare the pair of rows for the client's own service. Folder, socket, listener and client all
// belong to Nobody, which gives Reached in a named folder but Refused in the default one. A
// group-writable folder (0775) or an other-writable one (0757) is Refused even when root owns it
// all.
INSTANTIATE_TEST_SUITE_P(
    Services, XpcTrustTest,
    ::testing::Values(
        TrustCase{"RootsServiceInTheDefaultFolder", true, 0, 0755, 0, 0, 0, Reached},
        TrustCase{"ListenerOfAnotherUser", true, 0, 0755, 0, Nobody, 0, Refused},
        TrustCase{"ListenerOfAnotherUserInNamedFolder", false, 0, 0755, 0, Nobody, 0, Refused},
        TrustCase{"ClientsOwnServiceInTheDefaultFolder", true, Nobody, 0755, Nobody, Nobody, Nobody, Refused},
        TrustCase{"ClientsOwnServiceInNamedFolder", false, Nobody, 0755, Nobody, Nobody, Nobody, Reached},
        TrustCase{"GroupWritableFolder", true, 0, 0775, 0, 0, 0, Refused},
        TrustCase{"OtherWritableFolder", true, 0, 0757, 0, 0, 0, Refused}),
    [](const auto& info) { return info.param.mName; });

TEST_F(XpcStandInTest, SecondListenerOfLiveServiceFails)
{
    TestXpcService first(Name(), true);
    TestXpcService second(Name(), true);
    // The second service ends because the name is taken, and the first keeps answering, as the
    // request below shows.
    EXPECT_TRUE(second.WaitUntilEnded());

    EventLog replies;
    TestClient client(Name(), Privileged);
    client.Request("still", replies);
    EXPECT_EQ(replies.WaitFor(1), Strings{"dict:echo:still"});
}

TEST_F(XpcStandInTest, StaleSocketOfEndedServiceIsReplaced)
{
    // The return value is not checked, since the folder may already exist.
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

// The raw socket bypasses the client library, so the service gets bytes that no client would send.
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
        // MSG_NOSIGNAL makes a closed peer return an error rather than raise SIGPIPE in the test
        // process.
        ASSERT_EQ(send(raw, huge, sizeof huge, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof huge));
        char byte = 0;
        // recv returns 0 on an orderly close and -1 on an error such as a reset, and both show the
        // peer was ended.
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
    // In /proc/self/statm the first field is the total program size in pages and the second the
    // resident pages. If the file can't be read, both stay 0 and the result is 0.
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    // Pages are converted to KiB: with 4096-byte pages, each page adds 4096 / 1024 = 4 KiB.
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
        // 16 * 1024 * 1024 = 16777216 bytes. memcpy puts it, in this machine's byte order, into
        // the first four bytes of the head.
        const uint32_t largest = 16u * 1024u * 1024u;
        unsigned char head[7] = {0, 0, 0, 0, 1, 2, 3};
        std::memcpy(head, &largest, sizeof largest);
        ASSERT_EQ(send(raw, head, sizeof head, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof head));
        peers.push_back(raw);
    }
    // Eight frames allocated whole would be 128 MiB; watch for a while as the peers read them.
    long grown = 0;
    // 50 samples 20 ms apart cover about one second, and only the largest growth is kept.
    for (int i = 0; i < 50; ++i)
    {
        grown = std::max(grown, ResidentKiB() - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // 32 MiB is 32 * 1024 KiB, a quarter of what eight frames allocated whole would cost.
    EXPECT_LT(grown, 32 * 1024) << "KiB";

    for (int raw : peers)
    {
        // The poll allows up to 20 s for the service to give up on the unfinished frame and close
        // the peer.
        pollfd closed{raw, POLLIN, 0};
        char byte = 0;
        EXPECT_EQ(poll(&closed, 1, 20000), 1);
        // MSG_DONTWAIT keeps a peer that is still open from blocking the test; it then fails the
        // check at once.
        EXPECT_LE(recv(raw, &byte, 1, MSG_DONTWAIT), 0); // the service ended this peer
        close(raw);
    }
}

TEST(XpcObjectTest, DictionaryKeepsStringAndDataValues)
{
    xpc_object_t dictionary = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_string(dictionary, "source", "updater");
    xpc_dictionary_set_data(dictionary, "message", "", 0);
    // 99 rather than 0, so a call that left length untouched would fail the check below.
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
