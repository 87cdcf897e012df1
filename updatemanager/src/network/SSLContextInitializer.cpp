#include "updatemanager/src/network/SSLContextInitializer.h"

#include "basictools/Log.h"
#include "basictools/Resources.h"
#include "basictools/WellKnownFolders.h"
#include "updatemanager/src/network/HiddenText.h"
#include "updatemanager/src/network/MyEmptyPassphraseHandler.h"
#include "updatemanager/src/network/MyRejectCertificateHandler.h"
#include "updatemanager/src/network/TrustedCertificates.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/TemporaryFile.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace Poco::Zandrel
{
namespace
{

const char* const kInit = "init";
const char* const kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
constexpr int kVerificationDepth = 9;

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
        CLog::GetInstance()->Log(kInit, LogLevel::Error, kWriteFailedText.Reveal(), exception.what());
    }
    catch (...)
    {
        CLog::GetInstance()->Log(kInit, LogLevel::Error, kWriteFailedUnknownText.Reveal());
    }
    return false;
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
    CLog::GetInstance()->Log(kInit, LogLevel::Error, kContextFailedText.Reveal(), error);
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
    CLog* log = CLog::GetInstance();
    log->Log(kInit, LogLevel::Debug, kBeginText.Reveal());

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
            log->Log(kInit, LogLevel::Error, kWriteFailedText.Reveal(), exception.what());
            continue;
        }
        log->Log(kInit, LogLevel::Debug, kAttemptText.Reveal());
        if (!WriteCertificatesLogged(*file))
        {
            RemoveQuietly(*file);
            continue;
        }
        installed = InstallContextLogged(file->path(), passphrase, certificates);
        RemoveQuietly(*file);
        if (installed)
        {
            log->Log(kInit, LogLevel::Info, kInstalledText.Reveal());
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
