/*
 * Tests the product's client TLS set-up end to end against a local nginx whose ports each carry
 * one certificate, issued by the process-wide trusted CA or by an untrusted stranger CA, fetched
 * through an HttpClient with Fetch. Host-name cases install a CONNECT proxy as Poco's global
 * proxy, so a non-loopback address or DNS name can be named in the URL. Refusal cases are
 * table-driven and check both the result and the certificate handler's log line. Cases that need
 * fresh process state run as threadsafe death tests: a child reports each mismatch on standard
 * error and exits with 0 only when there is none.
 */
#include "updatemanager/src/network/SSLContextInitializer.h"

#include "basictools/HiddenText.h"
#include "updatemanager/src/network/HttpClient.h"
#include "updatemanager/src/network/MyEmptyPassphraseHandler.h"
#include "updatemanager/src/network/MyRejectCertificateHandler.h"
#include "updatemanager/src/network/TrustedCertificates.h"

#include "network/HttpTransfer.h"
#include "network/ProcessTls.h"
#include "support/ConnectProxy.h"
#include "support/DownloadTestSupport.h"
#include "support/LogLineRecorder.h"
#include "support/NginxServer.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchFolder.h"
#include "support/TestCa.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include <unistd.h>

using namespace Zandrel::UpdateManager;
using namespace Zandrel::Test;
namespace fs = boost::filesystem;

namespace
{

// The set-up's own texts, kept out of the program file here as well (see the test of that).
constexpr auto kAttemptText = Zandrel::HideText("Writing the trusted certificates to a temporary file", 9001);
constexpr auto kInstalledText = Zandrel::HideText("Client TLS context installed", 9002);
// The folder cases expect one such line for each attempt that did not install the context.
constexpr auto kWriteFailedText =
    Zandrel::HideText("Could not write the trusted certificates: Cannot open the certificate file", 9003);

// Counts only direct entries, without recursing; zero means nothing was left in the folder.
size_t CountEntries(const fs::path& folder)
{
    size_t count = 0;
    for (fs::directory_iterator entry(folder); entry != fs::directory_iterator(); ++entry)
        ++count;
    return count;
}

// Each recorder takes these categories at debug, the certificate handler's among them, so its
// chain errors can be found.
std::vector<std::string> LogCategories()
{
    return {"init debug", "web debug", "description debug",
            Poco::Zandrel::MyRejectCertificateHandler::GetCategory() + " debug"};
}

// The HTTPS servers of both suites: one certificate per port.
enum ServerIndex : size_t
{
    // Each value is the position of its certificate in StartServers' list, and that position picks
    // the port; both lists must keep the same order.
    Good = 0,
    Expired = 1,
    WrongHost = 2,
    Untrusted = 3,
    Named = 4,
    NamedInAltName = 5,
    NamedInSubjectOnly = 6,
};

// Loopback names are exempt from Poco's host-name check in relaxed mode, so the host-name tests name
// this address and reach nginx through a CONNECT proxy on 127.0.0.1.
const char* const kNamedHost = "10.0.0.1";
// The client does not resolve this name itself: with a proxy set, it is only sent as the CONNECT
// target.
const char* const kNamedDnsHost = "updates.zandrel.test";

CertificateRequest ForAddress(const std::string& address)
{
    CertificateRequest request;
    request.commonName = address;
    request.ipAddresses = {address};
    return request;
}

// The host name in the subject's common name and nowhere else (no subjectAltName).
CertificateRequest NamedInTheSubjectOnly(const std::string& hostName)
{
    CertificateRequest request;
    request.commonName = hostName;
    return request;
}

// Sends the HTTP client's new sessions through the proxy while it lives.
class ProxyForNewSessions final
{
public:
    // Sets Poco's process-wide proxy configuration, so sessions created while this object lives go
    // to the proxy on loopback.
    explicit ProxyForNewSessions(const ConnectProxy& proxy)
    {
        Poco::Net::HTTPClientSession::ProxyConfig config;
        config.host = "127.0.0.1";
        config.port = proxy.GetPort();
        Poco::Net::HTTPClientSession::setGlobalProxyConfig(config);
    }
    // A default configuration has an empty host, so later sessions connect directly again.
    ~ProxyForNewSessions() { Poco::Net::HTTPClientSession::setGlobalProxyConfig({}); }

    ProxyForNewSessions(const ProxyForNewSessions&) = delete;
    ProxyForNewSessions& operator=(const ProxyForNewSessions&) = delete;
};

// nginx serving folder with certificates of the trusted CA and of a stranger's, made there.
std::unique_ptr<NginxServer> StartServers(const ScratchFolder& folder, const TestCa& trusted)
{
    // The stranger is never trusted, so its loopback certificate fails the chain check; its files
    // share the certificates folder, under their own stems.
    TestCa stranger(folder.MakeFolder("certificates"), "Stranger");
    folder.WriteFile("root/hello.txt", "hello");
    NginxServer::Options options;
    options.documentRoot = folder.GetPath() / "root";
    // Position N here is ServerIndex N, e.g. index 3 is the stranger's "untrusted" certificate.
    options.httpsCertificates = {trusted.Issue(CertificateRequest::ForLoopback(), "good"),
                                 trusted.Issue(CertificateRequest::ExpiredForLoopback(), "expired"),
                                 trusted.Issue(ForAddress("10.0.0.2"), "wrong-host"),
                                 stranger.Issue(CertificateRequest::ForLoopback(), "untrusted"),
                                 trusted.Issue(ForAddress(kNamedHost), "named"),
                                 trusted.Issue(CertificateRequest::ForHost(kNamedDnsHost), "named-dns"),
                                 trusted.Issue(NamedInTheSubjectOnly(kNamedDnsHost), "named-subject")};
    return std::make_unique<NginxServer>(options);
}

// One nginx for the suite, over the TLS set-up of this process.
class SslContextInitializerTest : public ::testing::Test
{
public:
    // ProcessTls::Get comes first, so the trusted CA and the product context exist before any
    // server certificate is issued.
    static void SetUpTestSuite()
    {
        const TestCa& trusted = ProcessTls::Get().GetCa();
        sFolder = std::make_unique<ScratchFolder>("tls-servers");
        sServer = StartServers(*sFolder, trusted);
    }

    // The server goes first, since it serves files under the folder.
    static void TearDownTestSuite()
    {
        sServer.reset();
        sFolder.reset();
    }

protected:
    void SetUp() override
    {
        // A server that failed to start stops each test here, with nginx's error, instead of
        // showing up as connection failures.
        ASSERT_TRUE(sServer->IsRunning()) << sServer->GetStartError();
        // A fresh recorder per test, so Find sees only this test's lines; the set-up's lines are
        // in ProcessTls instead.
        mLog = std::make_unique<LogLineRecorder>(sFolder->GetPath(), LogCategories());
    }

    // Counts matching lines in the set-up's recording, made once at the first use in this process.
    static size_t CountSetUpLines(const std::string& text)
    {
        size_t count = 0;
        for (const std::string& line : ProcessTls::Get().GetSetUpLines())
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    static std::unique_ptr<ScratchFolder> sFolder;
    static std::unique_ptr<NginxServer> sServer;
    const ProcessTls& mTls = ProcessTls::Get();
    // Copied from the static at construction; it stays valid because the server outlives every
    // test of the suite.
    NginxServer* const mServer = sServer.get();
    std::unique_ptr<LogLineRecorder> mLog;
    // A new client per test, so no session carries over from an earlier test.
    HttpClient mClient;
};

std::unique_ptr<ScratchFolder> SslContextInitializerTest::sFolder;
std::unique_ptr<NginxServer> SslContextInitializerTest::sServer;

TEST_F(SslContextInitializerTest, AcceptsACertificateOfATrustedCa)
{
    const HttpTransfer transfer = Fetch(mClient, mServer->GetHttpsUrl(Good, "/hello.txt"));
    EXPECT_TRUE(transfer.ok);
    EXPECT_EQ(transfer.result, HttpResult::Complete);
    EXPECT_EQ(transfer.body, "hello");
}

TEST_F(SslContextInitializerTest, AcceptsAnHttpsPrefixInCapitals)
{
    const HttpTransfer transfer =
        Fetch(mClient, "HTTPS" + mServer->GetHttpsUrl(Good, "/hello.txt").substr(5));
    EXPECT_EQ(transfer.body, "hello");
    EXPECT_TRUE(mClient.GetSession()->secure());
}

TEST_F(SslContextInitializerTest, SharesTheSessionOnlyForTheSameSchemeHostAndPort)
{
    Fetch(mClient, mServer->GetHttpsUrl(Good, "/hello.txt"));
    const Poco::Net::HTTPClientSession* first = mClient.GetSession();
    // A missing file on the same origin still ends a well-formed exchange, so the session is kept.
    EXPECT_EQ(Fetch(mClient, mServer->GetHttpsUrl(Good, "/missing.txt")).result, HttpResult::Failed);
    EXPECT_EQ(mClient.GetSession(), first);
    // Another port is another origin, so a new session is made even though its handshake fails.
    EXPECT_EQ(Fetch(mClient, mServer->GetHttpsUrl(Expired, "/hello.txt")).result,
              HttpResult::ConnectionFailed);
    EXPECT_NE(mClient.GetSession(), first);
    first = mClient.GetSession();
    // Same host and port number set but another scheme: a new, non-secure session.
    EXPECT_EQ(Fetch(mClient, mServer->GetHttpUrl("/hello.txt")).body, "hello");
    EXPECT_NE(mClient.GetSession(), first);
    EXPECT_FALSE(mClient.GetSession()->secure());
}

// Bodies of many TLS records, none ending on a record or read boundary, one after the other on
// one connection: whatever the TLS layer has read ahead of the body belongs to it, and a reused
// connection starts from the next response.
TEST_F(SslContextInitializerTest, ReadsBodiesOfManyRecordsWholeOnOneConnection)
{
    // 1048576 + 16389 = 1064965 bytes, which is 65 full records of 16384 bytes plus 5, so the body
    // does not end on a record boundary.
    std::string content((std::size_t{1} << 20) + 16389, '\0');
    ContentGenerator(7).Fill(&content[0], content.size());
    sFolder->WriteFile("root/records.bin", content);
    const std::string url = mServer->GetHttpsUrl(Good, "/records.bin");

    const HttpTransfer first = Fetch(mClient, url);
    const Poco::Net::HTTPClientSession* session = mClient.GetSession();
    // The second fetch reuses the session, as the last check shows, so any byte of the first body
    // left unread would corrupt this one.
    const HttpTransfer second = Fetch(mClient, url);

    EXPECT_EQ(first.result, HttpResult::Complete);
    // EXPECT_TRUE keeps a megabyte of bytes out of the failure message; only the size is printed.
    EXPECT_TRUE(first.body == content) << "first body of " << first.body.size() << " bytes differs";
    EXPECT_EQ(second.result, HttpResult::Complete);
    EXPECT_TRUE(second.body == content) << "second body of " << second.body.size() << " bytes differs";
    EXPECT_EQ(mClient.GetSession(), session);
}

TEST_F(SslContextInitializerTest, PlainHttpStillWorks)
{
    EXPECT_EQ(Fetch(mClient, mServer->GetHttpUrl("/hello.txt")).body, "hello");
}

TEST_F(SslContextInitializerTest, AcceptsACertificateForTheNamedHost)
{
    ConnectProxy proxy;
    ProxyForNewSessions viaProxy(proxy);
    const std::string port = std::to_string(mServer->GetHttpsPort(Named));
    EXPECT_EQ(Fetch(mClient, mServer->GetHttpsUrl(Named, "/hello.txt", kNamedHost)).body, "hello");
    // Exactly one CONNECT, to the named address at the Named port, shows the client asked for that
    // address and not for loopback.
    EXPECT_EQ(proxy.GetTargets(), std::vector<std::string>{std::string(kNamedHost) + ":" + port});
}

TEST_F(SslContextInitializerTest, AcceptsAHostNameInTheSubjectAltName)
{
    ConnectProxy proxy;
    ProxyForNewSessions viaProxy(proxy);
    EXPECT_EQ(Fetch(mClient, mServer->GetHttpsUrl(NamedInAltName, "/hello.txt", kNamedDnsHost)).body,
              "hello");
    // One CONNECT for the DNS name shows the request went through the proxy.
    EXPECT_EQ(proxy.GetTargets().size(), 1u);
}

// One row of the refusal table: the server index, the host named in the URL and the text expected
// in the handler's line.
struct RefusalCase
{
    std::string name;
    size_t server;
    std::string host;
    std::string handlerText; // expected in the handler's line; empty when no chain error is logged
};

// Prints only the row name, so gtest shows it instead of the struct's bytes.
void PrintTo(const RefusalCase& row, std::ostream* out)
{
    *out << row.name;
}

class SslContextRefusalTest : public SslContextInitializerTest,
                              public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(SslContextRefusalTest, RefusesTheCertificate)
{
    const RefusalCase& row = GetParam();
    ConnectProxy proxy;
    std::unique_ptr<ProxyForNewSessions> viaProxy;
    // Loopback rows connect directly; any other host is reachable only through the proxy.
    if (row.host != "127.0.0.1")
        viaProxy = std::make_unique<ProxyForNewSessions>(proxy);
    const HttpTransfer transfer = Fetch(mClient, mServer->GetHttpsUrl(row.server, "/hello.txt", row.host));
    EXPECT_FALSE(transfer.ok);
    EXPECT_EQ(transfer.result, HttpResult::ConnectionFailed);
    EXPECT_EQ(transfer.body, "");
    // Exactly one connection error, naming the host from the URL.
    EXPECT_EQ(mLog->Find("Error connecting to https://" + row.host + ":").size(), 1u) << mLog->GetText();
    if (!row.handlerText.empty())
    {
        const std::vector<std::string> lines = mLog->Find(row.handlerText);
        ASSERT_EQ(lines.size(), 1u) << mLog->GetText();
        // The chain error must come from the certificate handler's category, at error level.
        EXPECT_NE(lines[0].find(Poco::Zandrel::MyRejectCertificateHandler::GetCategory() + " "),
                  std::string::npos);
        EXPECT_NE(lines[0].find("| error   |"), std::string::npos);
    }
}

// Expired and untrusted certificates fail OpenSSL's chain check, and the handler logs the reason;
// the wrong-host row logs no chain error, and a DNS name found only in the subject's common name
// is logged as a hostname mismatch.
INSTANTIATE_TEST_SUITE_P(Certificates, SslContextRefusalTest,
                         ::testing::Values(RefusalCase{"Expired", Expired, "127.0.0.1",
                                                       "certificate has expired"},
                                           RefusalCase{"OfAnUntrustedCa", Untrusted, "127.0.0.1",
                                                       "unable to get local issuer certificate"},
                                           RefusalCase{"ForAnotherHost", WrongHost, kNamedHost, ""},
                                           RefusalCase{"NamingTheHostOnlyInItsSubject", NamedInSubjectOnly,
                                                       kNamedDnsHost, "hostname mismatch"}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(SslContextInitializerTest, LogsTheValidityPeriodOfAnExpiredCertificate)
{
    Fetch(mClient, mServer->GetHttpsUrl(Expired, "/hello.txt"));
    const std::vector<std::string> lines = mLog->Find("certificate has expired");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
    EXPECT_NE(line.find("Trusted Test CA"), std::string::npos) << line;
    // Start, end and now, each in the HTTP date format.
    size_t zones = 0;
    // Each date gives one " GMT", so three means the start, the end and the current time are all
    // in the line.
    for (size_t at = line.find(" GMT"); at != std::string::npos; at = line.find(" GMT", at + 1))
        ++zones;
    EXPECT_EQ(zones, 3u) << line;
}

TEST_F(SslContextInitializerTest, LeavesNoCertificateFileInAnyCandidateFolder)
{
    // The folders were given to the set-up made by this process's first use, so the checks mean
    // nothing if it ran earlier.
    ASSERT_TRUE(mTls.IsSetUpHere()) << "the set-up ran before the test set-up of this process";
    EXPECT_EQ(CountSetUpLines(kInstalledText.Reveal()), 1u);
    // These were TMPDIR and HOME during the set-up, so an empty folder means nothing it wrote
    // there was left behind.
    EXPECT_EQ(CountEntries(mTls.GetTempFolder()), 0u);
    EXPECT_EQ(CountEntries(mTls.GetHomeFolder()), 0u);
}

TEST_F(SslContextInitializerTest, SecondSetUpWritesNothing)
{
    // With the factory already registered, a second initializer is expected to log nothing, write
    // nothing and leave the first context working.
    ASSERT_TRUE(TlsSetUpHasRun());
    {
        const ScopedEnvironment temp("TMPDIR", mTls.GetTempFolder().string());
        const ScopedEnvironment home("HOME", mTls.GetHomeFolder().string());
        // Scoped so its destructor has run before the log and the folders are checked.
        Poco::Zandrel::SSLContextInitializer second;
    }
    EXPECT_EQ(mLog->GetLines().size(), 0u) << mLog->GetText();
    EXPECT_EQ(CountEntries(mTls.GetTempFolder()), 0u);
    EXPECT_EQ(CountEntries(mTls.GetHomeFolder()), 0u);
    EXPECT_EQ(Fetch(mClient, mServer->GetHttpsUrl(Good, "/hello.txt")).body, "hello");
}

TEST_F(SslContextInitializerTest, InstallsTheClientHandlers)
{
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    auto* passphrase =
        dynamic_cast<Poco::Zandrel::MyEmptyPassphraseHandler*>(manager.clientPassphraseHandler().get());
    ASSERT_NE(passphrase, nullptr);
    std::string answer = "typed";
    // The handler must leave an empty passphrase whatever was there before.
    passphrase->onPrivateKeyRequested(nullptr, answer);
    EXPECT_EQ(answer, "");
    EXPECT_NE(
        dynamic_cast<Poco::Zandrel::MyRejectCertificateHandler*>(manager.clientCertificateHandler().get()),
        nullptr);
}

// Whether the program file holds the text; the texts searched for are made at run time so that
// the test itself does not put them there.
bool ProgramFileContains(const std::string& text)
{
    // On Linux, /proc/self/exe is the running binary, read whole for a byte search.
    return ReadWholeFile("/proc/self/exe").find(text) != std::string::npos;
}

TEST_F(SslContextInitializerTest, KeepsItsTextsAndCertificatesOutOfTheProgramFile)
{
    ASSERT_TRUE(mTls.IsSetUpHere()) << "the set-up ran before the test set-up of this process";
    const std::string tlsCategory = Poco::Zandrel::MyRejectCertificateHandler::GetCategory();
    std::vector<std::string> lines = mTls.GetSetUpLines();
    // The expired certificate makes the handler log exactly one line in its category.
    Fetch(mClient, mServer->GetHttpsUrl(Expired, "/hello.txt"));
    const std::vector<std::string> handlerLines = mLog->Find("| " + tlsCategory + " ");
    ASSERT_EQ(handlerLines.size(), 1u);
    lines.push_back(handlerLines[0]);
    size_t checked = 0;
    for (const std::string& line : lines)
    {
        // Only the set-up's init lines and the handler's lines are checked; other categories are
        // skipped.
        if (line.find("| init ") == std::string::npos &&
            line.find("| " + tlsCategory + " ") == std::string::npos)
            continue;
        ++checked;
        // The message follows the last " | "; the substring drops that separator and the line's
        // final character.
        const size_t message = line.rfind(" | ");
        ASSERT_NE(message, std::string::npos);
        std::string text = line.substr(message + 3, line.size() - message - 4);
        text = text.substr(0, text.find(':')); // the handler's line goes on with its labels and values
        EXPECT_FALSE(ProgramFileContains(text)) << text;
    }
    // Four means three matching set-up lines plus the handler's line.
    EXPECT_EQ(checked, 4u);
    const std::string& certificate = Poco::Zandrel::GetTrustedCertificates().front();
    // "-----BEGIN CERTIFICATE-----" and its newline take 28 characters, so this is the first 64
    // characters of the base64 body.
    EXPECT_FALSE(ProgramFileContains(certificate.substr(28, 64)));
}

TEST(TrustedCertificatesTest, HoldsValidCaCertificatesInPemForm)
{
    const std::vector<std::string>& certificates = Poco::Zandrel::GetTrustedCertificates();
    EXPECT_GE(certificates.size(), 100u);
    EXPECT_LE(certificates.size(), 195u);
    for (const std::string& pem : certificates)
    {
        // Parsed from memory; a null result means the text is not a readable PEM certificate, and
        // X509_check_ca returning 1 means a CA by its basic constraints.
        std::unique_ptr<BIO, decltype(&BIO_free)> in(
            BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> certificate(
            PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
        ASSERT_NE(certificate, nullptr) << pem;
        EXPECT_EQ(X509_check_ca(certificate.get()), 1) << pem;
    }
    // The same object on every call, so the list is built once and returned by reference.
    EXPECT_EQ(&certificates, &Poco::Zandrel::GetTrustedCertificates());
}

// Set-ups whose candidate folders fail; each runs in a fresh process of its own (a death test in
// the threadsafe style re-runs this binary for it), so the process-wide state of the other cases
// does not matter.
enum class FolderState
{
    Private, // an empty private folder
    Missing, // a path that does not exist
    Unset,   // the variable is not set (HOME only)
};

// Expected write-failure lines are derived from these as attempts minus one when installed.
struct FolderCase
{
    std::string name;
    FolderState temp;
    FolderState home;
    size_t attempts; // attempt lines expected
    bool installed;
};

void PrintTo(const FolderCase& row, std::ostream* out)
{
    *out << row.name;
}

// Runs in the child: prints every mismatch to standard error and exits 0 only when there is none.
[[noreturn]] void RunFolderCase(const FolderCase& row)
{
    // Mismatches are collected instead of gtest checks, because the parent sees only the child's
    // exit code and standard error.
    std::ostringstream problems;
    auto expect = [&problems](bool ok, const std::string& what)
    {
        if (!ok)
            problems << what << "\n";
    };
    {
        ScratchFolder folder("tls-folders");
        TestCa trusted(folder.MakeFolder("certificates"), "Trusted");
        // Trusted before the initializer runs, since the context takes the default CA file as it
        // is at that moment.
        TrustForThisProcess(trusted);
        std::unique_ptr<NginxServer> server = StartServers(folder, trusted);
        const fs::path temp = folder.MakeFolder("temp");
        const fs::path home = folder.MakeFolder("home");
        const fs::path work = folder.MakeFolder("work");
        // A folder named "~" inside the working folder, checked for leftovers with the temporary
        // and home folders.
        const fs::path tilde = folder.MakeFolder("work/~");
        const fs::path missing = folder.GetPath() / "missing";
        // TMPDIR is always set, to the private folder or to a path that does not exist.
        setenv("TMPDIR", (row.temp == FolderState::Private ? temp : missing).c_str(), 1);
        if (row.home == FolderState::Unset)
            unsetenv("HOME");
        else
            setenv("HOME", (row.home == FolderState::Private ? home : missing).c_str(), 1);
        // Makes work the working folder, so a candidate relative to it lands under work.
        expect(chdir(work.c_str()) == 0, "chdir");
        expect(server->IsRunning(), "nginx: " + server->GetStartError());
        LogLineRecorder log(folder.GetPath(), LogCategories());
        {
            // Scoped so the initializer's destructor has run before the log and the folders are
            // checked.
            Poco::Zandrel::SSLContextInitializer initializer;
        }
        const size_t attempts = log.Find(kAttemptText.Reveal()).size();
        expect(attempts == row.attempts, "attempts: " + std::to_string(attempts));
        expect(log.Find(kInstalledText.Reveal()).size() == (row.installed ? 1u : 0u), "installed line");
        // Every attempt except a successful one logs a write failure: NoFolderWorks expects 3 - 0
        // = 3, and HomeAfterTwoFailures expects 3 - 1 = 2.
        expect(log.Find(kWriteFailedText.Reveal()).size() == row.attempts - (row.installed ? 1 : 0),
               "write failures");
        for (const fs::path& candidate : {temp, home, tilde})
            expect(CountEntries(candidate) == 0, "file left in " + candidate.string());

        // The test CA is in OpenSSL's default CA locations, so a good certificate passes once a
        // context is installed; with none, every HTTPS request fails (Poco's own fallback context
        // would trust those locations) while plain HTTP still works.
        HttpClient client;
        const HttpTransfer secure = Fetch(client, server->GetHttpsUrl(Good, "/hello.txt"));
        const HttpResult expected = row.installed ? HttpResult::Complete : HttpResult::ConnectionFailed;
        expect(secure.result == expected, "https result " + std::to_string(static_cast<int>(secure.result)));
        // The expired certificate is refused either way: by the installed context, or because no
        // context exists.
        const HttpTransfer expired = Fetch(client, server->GetHttpsUrl(Expired, "/hello.txt"));
        expect(expired.result == HttpResult::ConnectionFailed,
               "expired result " + std::to_string(static_cast<int>(expired.result)));
        expect(Fetch(client, server->GetHttpUrl("/hello.txt")).body == "hello", "plain http");
        // The log is added only on failure, to explain the mismatches.
        if (!problems.str().empty())
            problems << log.GetText();
    }
    std::cerr << problems.str();
    // _Exit skips destructors and exit handlers; the scope above has already removed the scratch
    // folder and stopped nginx.
    std::_Exit(problems.str().empty() ? 0 : 1);
}

class SslContextFolderTest : public ::testing::TestWithParam<FolderCase>
{
};

TEST_P(SslContextFolderTest, TriesTheCandidateFoldersInOrder)
{
    // The threadsafe style re-runs this binary for the child, which does not yet have the
    // product's set-up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any standard error output, so only exit code 0 passes.
    EXPECT_EXIT(RunFolderCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

// E.g. a private TMPDIR succeeds on the first attempt, while three missing or unset candidates
// give three attempts and no context.
INSTANTIATE_TEST_SUITE_P(
    Folders, SslContextFolderTest,
    ::testing::Values(FolderCase{"TemporaryFolderFirst", FolderState::Private, FolderState::Private, 1, true},
                      FolderCase{"HomeAfterTwoFailures", FolderState::Missing, FolderState::Private, 3, true},
                      FolderCase{"TildeBelowTheWorkingFolderWithoutHome", FolderState::Missing,
                                 FolderState::Unset, 3, true},
                      FolderCase{"NoFolderWorks", FolderState::Missing, FolderState::Missing, 3, false}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

// A server that offers only anonymous suites, which send no certificate at all, to a client
// whose OpenSSL configuration lowers the security level to 0 (where such suites are allowed).
// Runs in a fresh process of its own, given that configuration alone.
// The death test runs in a process of its own that ends without destructors, so it removes its
// own copy of the configuration folder before it ends.
[[noreturn]] void RunAnonymousServerCase(const fs::path& configurationFolder)
{
    std::ostringstream problems;
    {
        ScratchFolder folder("tls-anonymous");
        folder.WriteFile("root/hello.txt", "hello");
        TestCa ca(folder.MakeFolder("certificates"), "Trusted");
        NginxServer::Options options;
        options.documentRoot = folder.GetPath() / "root";
        options.httpsCertificates = {ca.Issue(CertificateRequest::ForLoopback(), "good")};
        // nginx allows only TLS 1.2 with anonymous (aNULL) suites, at security level 0.
        options.serverConfig = "ssl_protocols TLSv1.2; ssl_ciphers aNULL:@SECLEVEL=0;";
        NginxServer server(options);
        if (!server.IsRunning())
            problems << "nginx: " << server.GetStartError() << "\n";

        // The server must really complete an anonymous handshake, or the refusal below proves nothing.
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> anonymous(SSL_CTX_new(TLS_client_method()),
                                                                    &SSL_CTX_free);
        // The probe client takes the same anonymous suites and level as the server.
        SSL_CTX_set_cipher_list(anonymous.get(), "aNULL:@SECLEVEL=0");
        SSL_CTX_set_max_proto_version(anonymous.get(), TLS1_2_VERSION);
        // Index 0 is the server's only HTTPS port here.
        const std::string address = "127.0.0.1:" + std::to_string(server.GetHttpsPort(0));
        std::unique_ptr<BIO, decltype(&BIO_free_all)> connection(BIO_new_ssl_connect(anonymous.get()),
                                                                 &BIO_free_all);
        BIO_set_conn_hostname(connection.get(), address.c_str());
        SSL* ssl = nullptr;
        BIO_get_ssl(connection.get(), &ssl);
        // The probe passes only when the handshake completes and the server sent no certificate.
        if (BIO_do_handshake(connection.get()) != 1 || SSL_get0_peer_certificate(ssl) != nullptr)
            problems << "no anonymous handshake with the server\n";

        LogLineRecorder log(folder.GetPath(), LogCategories());
        // The product context is made under the security-level-0 configuration, and the HTTPS
        // fetch must still fail.
        Poco::Zandrel::SSLContextInitializer initializer;
        HttpClient client;
        const HttpTransfer transfer = Fetch(client, server.GetHttpsUrl(0, "/hello.txt"));
        if (transfer.result != HttpResult::ConnectionFailed || !transfer.body.empty())
            problems << "https result " << static_cast<int>(transfer.result) << ", body \"" << transfer.body
                     << "\"\n"
                     << log.GetText();
    }
    std::cerr << problems.str();
    boost::system::error_code ignored;
    // The child made its own configuration folder when it re-ran the test body, and _Exit would
    // skip that folder's destructor.
    fs::remove_all(configurationFolder, ignored);
    std::_Exit(problems.str().empty() ? 0 : 1);
}

TEST(SslContextAnonymousTest, RefusesAServerThatSendsNoCertificate)
{
    ScratchFolder folder("tls-openssl-conf");
    // The configuration lowers OpenSSL's default security level to 0 for its contexts, which
    // allows anonymous suites.
    const fs::path configuration = folder.WriteFile(
        "openssl.cnf", "openssl_conf = settings\n[settings]\nssl_conf = ssl\n[ssl]\n"
                       "system_default = defaults\n[defaults]\nCipherString = DEFAULT:@SECLEVEL=0\n");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The value is copied now, because the pointer may not survive setenv.
    const char* before = std::getenv("OPENSSL_CONF");
    const std::string saved = before ? before : "";
    // Set before EXPECT_EXIT, so the child process starts with it in its environment.
    setenv("OPENSSL_CONF", configuration.c_str(), 1);
    EXPECT_EXIT(RunAnonymousServerCase(folder.GetPath()), ::testing::ExitedWithCode(0), "");
    // Restores the variable as it was, or removes it if it was unset.
    if (before)
        setenv("OPENSSL_CONF", saved.c_str(), 1);
    else
        unsetenv("OPENSSL_CONF");
}

} // namespace
