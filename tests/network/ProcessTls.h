#pragma once

#include "support/ScratchFolder.h"
#include "support/TestCa.h"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Poco::Zandrel
{
class SSLContextInitializer;
}

namespace Zandrel::Test
{

// The TLS set-up of this test process. The product makes its client context once per process and
// keeps it, trusting OpenSSL's default CA file as it was at that moment; so every suite that talks
// HTTPS in this process takes the set-up from here and has its servers' certificates issued by
// GetCa(), and the context trusts them whichever suite came first. Made on first use and kept
// until the process ends. The set-up is recorded by a LogLineRecorder of its own, which detaches
// from the logger after it: the first use comes before a test makes its own (SetUpTestSuite).
//
//   TestCertificate server = ProcessTls::Get().GetCa().Issue(CertificateRequest::ForLoopback(),
//                                                            "my-suite-server");
class ProcessTls final
{
public:
    static const ProcessTls& Get();

    ~ProcessTls();
    ProcessTls(const ProcessTls&) = delete;
    ProcessTls& operator=(const ProcessTls&) = delete;

    // Trusted through SSL_CERT_FILE (TrustForThisProcess) from before the set-up on. Its files,
    // and the certificates it issues, share one folder: each suite names its own file stems.
    const TestCa& GetCa() const { return *mCa; }

    // The temporary folder (TMPDIR) and the home folder (HOME) that the set-up was given: empty
    // private folders. Both variables are put back once the set-up is done.
    const boost::filesystem::path& GetTempFolder() const { return mTemp; }
    const boost::filesystem::path& GetHomeFolder() const { return mHome; }

    // False when something in this process had made the set-up before the first use.
    bool IsSetUpHere() const { return mSetUpHere; }
    // What the set-up logged in the "init" and certificate handler categories, at debug.
    const std::vector<std::string>& GetSetUpLines() const { return mSetUpLines; }

private:
    ProcessTls();

    ScratchFolder mFolder;
    std::unique_ptr<TestCa> mCa;
    boost::filesystem::path mTemp;
    boost::filesystem::path mHome;
    std::unique_ptr<Poco::Zandrel::SSLContextInitializer> mInitializer;
    bool mSetUpHere = false;
    std::vector<std::string> mSetUpLines;
};

// Whether the product's TLS set-up has run in this process.
bool TlsSetUpHasRun();

} // namespace Zandrel::Test
