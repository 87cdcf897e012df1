/*
 * Runs a private nginx for tests. The constructor checks the document root and the binary, then
 * makes up to five attempts, each of which picks free loopback ports, writes a configuration that
 * listens on them, starts nginx in the foreground as a child process and waits until it owns every
 * port. The access log uses a tab-separated format of its own, so GetRequests can parse the
 * status, target, Range and user back into NginxRequest values. MakeHtpasswdLine calls openssl to
 * hash credentials for auth_basic.
 */
#include "support/NginxServer.h"

#include "support/ChildProcess.h"

#include <boost/filesystem/operations.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;

namespace Zandrel::Test
{
namespace
{

const char* const kNginx = "/usr/sbin/nginx";
const char* const kOpenssl = "/usr/bin/openssl";
constexpr int kStartAttempts = 5;

sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that was free a moment ago; nginx may still lose it to another test, hence the retries.
int PickFreePort()
{
    // Binding to port 0 lets the kernel choose a free port, which getsockname reports; the socket
    // is closed so that nginx can bind that port, and 0 is returned if any step fails.
    const int socketId = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketId < 0)
        return 0;
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(socketId, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(socketId, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(socketId);
    return port;
}

bool AcceptsConnections(int port)
{
    const int socketId = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketId < 0)
        return false;
    const sockaddr_in address = LoopbackAddress(port);
    const bool connected =
        connect(socketId, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(socketId);
    return connected;
}

std::vector<std::string> SplitAt(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator))
        pieces.push_back(piece);
    return pieces;
}

// nginx logs an absent field as "-".
std::string FieldValue(const std::string& logged)
{
    return logged == "-" ? std::string() : logged;
}

} // namespace

NginxServer::NginxServer(const Options& options) : mPrefix("zandrel-nginx")
{
    if (!fs::is_directory(options.documentRoot))
    {
        mStartError = "document root is not a folder: " + options.documentRoot.string();
        return;
    }
    if (!fs::exists(kNginx))
    {
        mStartError = std::string(kNginx) + " is not installed";
        return;
    }
    mPrefix.MakeFolder("logs");
    mPrefix.MakeFolder("temp");
    // Each attempt picks fresh ports, so a port that someone else took between the pick and
    // nginx's bind costs one retry.
    for (int attempt = 0; attempt < kStartAttempts && !mRunning; ++attempt)
        mRunning = StartOnce(options);
}

NginxServer::~NginxServer() = default;

bool NginxServer::StartOnce(const Options& options)
{
    // Drops the child of a failed attempt before the next one starts.
    mProcess.reset();
    std::vector<int> ports;
    // One port per HTTPS certificate plus one for HTTP; repeated picks are skipped, so with two
    // certificates the loop gathers three distinct ports.
    while (ports.size() < options.httpsCertificates.size() + 1)
    {
        const int port = PickFreePort();
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    }
    // The last port is for HTTP, and the ports before it are for HTTPS in certificate order, so
    // certificate i listens on ports[i].
    mHttpPort = ports.back();
    mHttpsPorts.assign(ports.begin(), ports.end() - 1);

    const fs::path config = mPrefix.WriteFile("nginx.conf", MakeConfig(options));
    const fs::path errorLog = GetPrefix() / "logs" / "stderr.log";
    const fs::path pidFile = GetPrefix() / "logs" / "nginx.pid";
    // Files left from an earlier attempt are removed, so the pid check and GetRequests see only
    // this process's output and request 0 is the first since this start.
    fs::remove(errorLog);
    fs::remove(pidFile);
    fs::remove(GetPrefix() / "logs" / "access.log");
    mProcess =
        std::make_unique<ChildProcess>(std::vector<std::string>{kNginx, "-p", GetPrefix().string() + "/",
                                                                "-c", config.string(), "-e", "stderr"},
                                       errorLog.string());

    // nginx writes its pid file only once it holds every listening socket; before that a port that
    // accepts may belong to the server of another test that took it first.
    const std::string ownPid = std::to_string(mProcess->GetId()) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && mProcess->IsRunning())
    {
        // The pid file must hold exactly this child's id followed by a newline; a file from
        // another nginx does not count.
        bool allReady = ReadWholeFile(pidFile) == ownPid;
        for (int port : ports)
            allReady = allReady && AcceptsConnections(port);
        if (allReady)
        {
            mStartError.clear();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached on timeout, or when nginx exits early, for example because a port is already taken;
    // its stderr explains why.
    mProcess->Stop();
    mStartError = "nginx did not start: " + ReadWholeFile(errorLog);
    return false;
}

std::string NginxServer::MakeConfig(const Options& options) const
{
    const std::string prefix = GetPrefix().string();
    const std::string root = fs::absolute(options.documentRoot).string();
    std::ostringstream config;
    // Foreground and a single process, so the child handle is nginx itself and stopping it stops
    // the server; the user directive is written only under effective uid 0.
    config << "daemon off;\n"
           << "master_process off;\n"
           << (geteuid() == 0 ? "user root;\n" : "") << "pid " << prefix << "/logs/nginx.pid;\n"
           << "error_log stderr info;\n"
           << "events { worker_connections 128; }\n"
           << "http {\n"
           << "  log_format zandrel '$status\\t$request_uri\\t$http_range\\t$remote_user';\n"
           << "  access_log " << prefix << "/logs/access.log zandrel;\n";
    // Puts every temporary path under the private prefix, so nginx writes no temporary files
    // outside it.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        config << "  " << kind << "_temp_path " << prefix << "/temp/" << kind << ";\n";
    config << "  types { application/json json; text/plain txt; text/html html; }\n"
           << "  default_type application/octet-stream;\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << mHttpPort << ";\n"
           << "    root " << root << ";\n"
           << "    " << options.serverConfig << "\n"
           << "  }\n";
    // Each HTTPS server shares the root and serverConfig with the HTTP one, so a location behaves
    // the same over both.
    for (size_t index = 0; index < options.httpsCertificates.size(); ++index)
    {
        const TestCertificate& certificate = options.httpsCertificates[index];
        config << "  server {\n"
               << "    listen 127.0.0.1:" << mHttpsPorts[index] << " ssl;\n"
               << "    ssl_certificate " << fs::absolute(certificate.certificateFile).string() << ";\n"
               << "    ssl_certificate_key " << fs::absolute(certificate.keyFile).string() << ";\n"
               << "    root " << root << ";\n"
               << "    " << options.serverConfig << "\n"
               << "  }\n";
    }
    config << "}\n";
    return config.str();
}

std::string NginxServer::GetHttpUrl(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(mHttpPort) + path;
}

std::string NginxServer::GetHttpsUrl(size_t index, const std::string& path, const std::string& host) const
{
    return "https://" + host + ":" + std::to_string(GetHttpsPort(index)) + path;
}

std::vector<NginxRequest> NginxServer::GetRequests() const
{
    std::vector<NginxRequest> requests;
    for (const std::string& line : SplitAt(ReadWholeFile(GetPrefix() / "logs" / "access.log"), '\n'))
    {
        const std::vector<std::string> fields = SplitAt(line, '\t');
        // Skips a line that has fewer than four fields, such as the empty piece at the end or a
        // line nginx is still writing.
        if (fields.size() < 4)
            continue;
        NginxRequest request;
        request.status = std::atoi(fields[0].c_str());
        request.target = fields[1];
        request.range = FieldValue(fields[2]);
        request.user = FieldValue(fields[3]);
        requests.push_back(request);
    }
    return requests;
}

NginxRequest NginxServer::WaitForRequest(size_t index) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true)
    {
        const std::vector<NginxRequest> requests = GetRequests();
        // The log is re-read on every pass, so a request that arrives late is picked up on a later
        // pass within the deadline.
        if (index < requests.size())
            return requests[index];
        if (std::chrono::steady_clock::now() >= deadline)
            return NginxRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string MakeHtpasswdLine(const std::string& user, const std::string& password)
{
    // The hash is printed with a trailing line ending, which is stripped below.
    const CommandOutput hashed = RunAndCapture({kOpenssl, "passwd", "-apr1", password});
    if (hashed.exitStatus != 0 || hashed.output.empty())
        return std::string();
    std::string hash = hashed.output;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    return user + ":" + hash + "\n";
}

} // namespace Zandrel::Test
