#pragma once

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Zandrel::Test
{

// A certificate and its private key, both PEM files.
struct TestCertificate
{
    boost::filesystem::path certificateFile;
    boost::filesystem::path keyFile;
};

// What a server certificate says. Times are seconds relative to now.
struct CertificateRequest
{
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    long notBefore = -3600;
    long notAfter = 24 * 3600;

    // Valid now for 127.0.0.1 and localhost.
    static CertificateRequest ForLoopback();
    // Valid now, but only for the given host name.
    static CertificateRequest ForHost(const std::string& hostName);
    // For 127.0.0.1 and localhost, expired a day ago.
    static CertificateRequest ExpiredForLoopback();
};

// A certificate authority made at test time (EC P-256 keys): a self-signed CA certificate and
// server certificates it signs. Owned by a fixture; files live in the folder given to the
// constructor, which must outlive their use. Not thread-safe.
//
//   TestCa ca(folder, "Trusted");
//   TrustForThisProcess(ca);                       // before the TLS context is made
//   TestCertificate good = ca.Issue(CertificateRequest::ForLoopback(), "good");
class TestCa final
{
public:
    // Makes the CA key and certificate (file <name>-ca.pem in folder). Throws std::runtime_error
    // when OpenSSL fails.
    TestCa(const boost::filesystem::path& folder, const std::string& name);
    ~TestCa();

    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const boost::filesystem::path& GetCertificateFile() const { return mCertificateFile; }

    // Issues a server certificate signed by this CA as <fileStem>.pem and <fileStem>-key.pem.
    // Throws std::runtime_error when OpenSSL fails.
    TestCertificate Issue(const CertificateRequest& request, const std::string& fileStem) const;

private:
    struct Keys;

    boost::filesystem::path mFolder;
    boost::filesystem::path mCertificateFile;
    std::unique_ptr<Keys> mKeys;
};

// Makes OpenSSL's default CA file of this process the CA's certificate (SSL_CERT_FILE), the way
// a user's machine trusts a CA. Takes effect for TLS contexts made afterwards.
void TrustForThisProcess(const TestCa& ca);

} // namespace Zandrel::Test
