#include "updatemanager/src/network/SSLContextInitializer.h"

#include "basictools/HiddenText.h"
#include "basictools/Log.h"
#include "basictools/Resources.h"
#include "basictools/WellKnownFolders.h"
#include "updatemanager/src/network/MyEmptyPassphraseHandler.h"
#include "updatemanager/src/network/MyRejectCertificateHandler.h"
#include "updatemanager/src/network/TrustedCertificates.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/TemporaryFile.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace Poco::Zandrel
{
namespace
{

using ::Zandrel::HideText;

constexpr CLogChannel kLog{"init"};
// "!aNULL" also drops the anonymous ECDH suites that "!ADH" leaves: a server choosing one sends no
// certificate, so nothing would be verified (only the default security level keeps them out).
const char* const kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:!aNULL:@STRENGTH";
constexpr int kVerificationDepth = 9;
// Read ahead into a buffer of several records: a receive takes what has arrived, up to 64 KiB,
// instead of two receives per record (its 5-byte header, then its body). Only the receiving
// changes; what is verified does not.
constexpr size_t kReadBufferLength = 64 * 1024;

constexpr auto kBeginText = HideText("Setting up the client TLS context", 0x4100);
constexpr auto kAttemptText = HideText("Writing the trusted certificates to a temporary file", 0x4101);
constexpr auto kWriteFailedText = HideText("Could not write the trusted certificates: ", 0x4102);
constexpr auto kWriteFailedUnknownText = HideText("Could not write the trusted certificates", 0x4103);
constexpr auto kContextFailedText = HideText("Could not make the client TLS context: ", 0x4104);
constexpr auto kInstalledText = HideText("Client TLS context installed", 0x4105);
constexpr auto kOpenFailedText = HideText("Cannot open the certificate file for writing: ", 0x4106);
constexpr auto kUnknownExceptionText = HideText("unknown exception", 0x4107);

// Removes the attempt's file; a file that is gone already or cannot be removed is no error here.
void RemoveQuietly(Poco::TemporaryFile& file)
{
    try
    {
        if (file.exists())
            file.remove();
    }
    catch (...)
    {
    }
}

// Creates the file exclusively, so that nothing planted under its name in a shared folder (a file
// or a symbolic link) is written through or read back as trusted certificates.
void WriteCertificates(Poco::TemporaryFile& file)
{
    bool created = false;
    try
    {
        created = file.createFile();
    }
    catch (const Poco::Exception&)
    {
    }
    std::ofstream out;
    if (created)
        out.open(file.path(), std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open())
        throw std::runtime_error(kOpenFailedText.Reveal() + file.path());
    for (const std::string& certificate : GetTrustedCertificates())
        out << certificate << "\n";
    out.close();
    if (out.fail())
        throw std::runtime_error(kOpenFailedText.Reveal() + file.path());
}

bool WriteCertificatesLogged(Poco::TemporaryFile& file)
{
    try
    {
        WriteCertificates(file);
        return true;
    }
    catch (const std::exception& exception)
    {
        kLog.Log(LogLevel::Error, kWriteFailedText.Reveal(), exception.what());
    }
    catch (...)
    {
        kLog.Log(LogLevel::Error, kWriteFailedUnknownText.Reveal());
    }
    return false;
}

// Verifies the server's chain and, within it, the host name the connection asked for (its SNI
// name) against the certificate's subjectAltName only: a name carried by nothing but the
// subject's common name is refused, and the refusal reaches the certificate handler like any
// other chain error. Loopback names stay exempt, as Poco's own host check leaves them.
int VerifyChainAndHostName(X509_STORE_CTX* store, void*)
{
    const SSL* ssl =
        static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const char* host = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    Poco::Net::IPAddress address;
    const bool isAddress = host && Poco::Net::IPAddress::tryParse(host, address);
    const bool isLoopback = host && (std::string(host) == "localhost" || (isAddress && address.isLoopback()));
    if (host && *host && !isLoopback)
    {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        if (isAddress)
            X509_VERIFY_PARAM_set1_ip_asc(param, host);
        else
            X509_VERIFY_PARAM_set1_host(param, host, 0);
    }
    return X509_verify_cert(store);
}

bool InstallContextLogged(const std::string& caFile,
                          Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphrase,
                          Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificates)
{
    std::string error;
    try
    {
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", caFile,
                                   Poco::Net::Context::VERIFY_RELAXED, kVerificationDepth, true, kCipherList);
        SSL_CTX_set_cert_verify_callback(context->sslContext(), &VerifyChainAndHostName, nullptr);
        SSL_CTX_set_default_read_buffer_len(context->sslContext(), kReadBufferLength);
        SSL_CTX_set_read_ahead(context->sslContext(), 1);
        Poco::Net::SSLManager::instance().initializeClient(passphrase, certificates, context);
        return true;
    }
    catch (const Poco::Exception& exception)
    {
        error = exception.displayText();
    }
    catch (const std::exception& exception)
    {
        error = exception.what();
    }
    catch (...)
    {
        error = kUnknownExceptionText.Reveal();
    }
    kLog.Log(LogLevel::Error, kContextFailedText.Reveal(), error);
    return false;
}

// Without a default client context Poco makes one of its own on first use, trusting OpenSSL's
// default CA locations. A context that trusts no CA at all keeps every HTTPS connection failing
// instead, as it must when the built-in list could not be loaded.
void InstallRefusingContext(Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphrase,
                            Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificates)
{
    try
    {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", "",
                                                                 Poco::Net::Context::VERIFY_RELAXED,
                                                                 kVerificationDepth, false, kCipherList);
        Poco::Net::SSLManager::instance().initializeClient(passphrase, certificates, context);
    }
    catch (...)
    {
    }
}

} // namespace

const char* const SSLContextInitializer::kFactoryName = "MyEmptyPassphraseHandler";

SSLContextInitializer::SSLContextInitializer()
{
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    if (manager.privateKeyFactoryMgr().getFactory(kFactoryName) != nullptr)
        return;
    kLog.Log(LogLevel::Debug, kBeginText.Reveal());

    Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphrase(new MyEmptyPassphraseHandler(false));
    Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificates(new MyRejectCertificateHandler(false));
    manager.initializeClient(passphrase, certificates, Poco::Net::Context::Ptr());
    // The manager owns the factory from here on.
    manager.privateKeyFactoryMgr().setFactory(
        kFactoryName,
        std::make_unique<Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>>().release());

    bool installed = false;
    for (const std::string& folder : GetCandidateFolders())
    {
        std::unique_ptr<Poco::TemporaryFile> file;
        try
        {
            file = std::make_unique<Poco::TemporaryFile>(folder);
        }
        catch (const std::exception& exception)
        {
            kLog.Log(LogLevel::Error, kWriteFailedText.Reveal(), exception.what());
            continue;
        }
        kLog.Log(LogLevel::Debug, kAttemptText.Reveal());
        if (!WriteCertificatesLogged(*file))
        {
            RemoveQuietly(*file);
            continue;
        }
        installed = InstallContextLogged(file->path(), passphrase, certificates);
        RemoveQuietly(*file);
        if (installed)
        {
            kLog.Log(LogLevel::Info, kInstalledText.Reveal());
            break;
        }
    }
    if (!installed)
        InstallRefusingContext(passphrase, certificates);
}

SSLContextInitializer::~SSLContextInitializer() = default;

std::vector<std::string> SSLContextInitializer::GetCandidateFolders()
{
    std::vector<std::string> folders{std::string(),
                                     ::Zandrel::Resources::GetInstance()->GetResourcesFolder()};
    std::string home;
    if (GetSpecialFolder(SpecialFolder::Home, home))
        folders.push_back(home);
    return folders;
}

} // namespace Poco::Zandrel
