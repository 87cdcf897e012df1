#pragma once

#include "support/ScratchFolder.h"
#include "support/TestCa.h"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Zandrel::Test
{

class ChildProcess;

// One request as nginx logged it.
struct NginxRequest
{
    int status = 0;
    std::string target; // the request target exactly as received ($request_uri)
    std::string range;  // the "Range" field, or empty
    std::string user;   // the basic-authentication user name, or empty
};

// nginx on 127.0.0.1 serving a folder over HTTP and, for each given certificate, over HTTPS on a
// port of its own. The constructor writes a private prefix and configuration into a temporary
// folder, starts nginx in the foreground as a child process (one process, no daemon, stopped by
// the destructor) on free ports and waits until every port accepts connections. Start one per
// test suite (SetUpTestSuite) where the tests share the content. Used from one thread.
//
//   NginxServer::Options options;
//   options.documentRoot = folder.GetPath();
//   options.httpsCertificates = {ca.Issue(CertificateRequest::ForLoopback(), "good")};
//   options.serverConfig = "location = /echo { return 200 \"$http_x_test\"; }";
//   NginxServer server(options);
//   ASSERT_TRUE(server.IsRunning()) << server.GetStartError();
//   std::string url = server.GetHttpsUrl(0, "/file.json");
class NginxServer final
{
public:
    struct Options
    {
        // Served as the root of every server; must exist.
        boost::filesystem::path documentRoot;
        // One HTTPS server per certificate, in this order.
        std::vector<TestCertificate> httpsCertificates;
        // Directives added to every server block (locations, auth_basic, return ...).
        std::string serverConfig;
    };

    explicit NginxServer(const Options& options);
    ~NginxServer();

    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool IsRunning() const { return mRunning; }
    // Why the start failed: the configuration problem or nginx's own error output.
    const std::string& GetStartError() const { return mStartError; }

    int GetHttpPort() const { return mHttpPort; }
    int GetHttpsPort(size_t index) const { return mHttpsPorts.at(index); }

    // "http://127.0.0.1:<port>" followed by the path (which starts with "/").
    std::string GetHttpUrl(const std::string& path) const;
    // "https://<host>:<port of certificate index>" followed by the path.
    std::string GetHttpsUrl(size_t index, const std::string& path,
                            const std::string& host = "127.0.0.1") const;

    // Every request nginx has logged so far, oldest first. nginx logs a request after answering
    // it, so a client may see the answer before the log has it: use WaitForRequest.
    std::vector<NginxRequest> GetRequests() const;
    // The request of that index (0 is the first since the start), waiting up to a few seconds for
    // nginx to log it; a request with status 0 when it never came.
    NginxRequest WaitForRequest(size_t index) const;

    // Folder of this server's own files (configuration, logs); private to the server.
    const boost::filesystem::path& GetPrefix() const { return mPrefix.GetPath(); }

private:
    bool StartOnce(const Options& options);
    std::string MakeConfig(const Options& options) const;

    ScratchFolder mPrefix;
    std::unique_ptr<ChildProcess> mProcess;
    int mHttpPort = 0;
    std::vector<int> mHttpsPorts;
    bool mRunning = false;
    std::string mStartError;
};

// One line of an htpasswd file for nginx's auth_basic, hashed with "openssl passwd -apr1".
// Empty when openssl fails.
std::string MakeHtpasswdLine(const std::string& user, const std::string& password);

} // namespace Zandrel::Test
