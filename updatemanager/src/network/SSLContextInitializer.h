#pragma once

#include <Poco/Crypto/OpenSSLInitializer.h>

#include <string>
#include <vector>

namespace Poco::Zandrel
{

// Process-wide client TLS set-up, done by the first instance in the process (a base of the update
// manager, so it runs on the main thread before any request): installs MyEmptyPassphraseHandler
// and MyRejectCertificateHandler as the SSL manager's client handlers, writes the built-in trusted
// certificates to a temporary file, makes the default client context from it (together with
// OpenSSL's default CA locations; reading ahead, up to 64 KiB a receive) and removes the file.
// The first candidate folder where this works wins; when none works the default context trusts no
// CA at all, so HTTPS fails. What it installs stays until the process ends; later instances and
// the destructor only hold and give back the crypto library initialisation reference.
class SSLContextInitializer : public Poco::Crypto::OpenSSLInitializer
{
public:
    SSLContextInitializer();
    virtual ~SSLContextInitializer();

    SSLContextInitializer(const SSLContextInitializer&) = delete;
    SSLContextInitializer& operator=(const SSLContextInitializer&) = delete;

    // Name under which the private-key factory marks the set-up as done.
    static const char* const kFactoryName;

    // The folders tried in order: the system's temporary folder (empty text), the resources
    // folder, and the home folder when it is known.
    static std::vector<std::string> GetCandidateFolders();
};

} // namespace Poco::Zandrel
