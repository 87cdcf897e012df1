#pragma once

#include <Poco/Net/InvalidCertificateHandler.h>

#include <string>

namespace Poco::Zandrel
{

// Logs a server certificate that failed verification and rejects it, so the handshake fails.
// Held by the SSL manager through a shared pointer; called on whichever thread does the handshake.
class MyRejectCertificateHandler final : public Poco::Net::InvalidCertificateHandler
{
public:
    explicit MyRejectCertificateHandler(bool onServerSide);
    ~MyRejectCertificateHandler() override;

    // Poco::Net::InvalidCertificateHandler
    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& errorArgs) override;

    // The log category of the rejection line.
    static std::string GetCategory();
};

} // namespace Poco::Zandrel
