#include "updatemanager/src/network/MyRejectCertificateHandler.h"

#include "basictools/HiddenText.h"
#include "basictools/Log.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/VerificationErrorArgs.h>

namespace Poco::Zandrel
{
namespace
{

using ::Zandrel::HideText;

constexpr auto kCategory = HideText("tls", 0x3100);
constexpr auto kMessageLabel = HideText("Certificate rejected: ", 0x3101);
constexpr auto kNumberLabel = HideText(", error number: ", 0x3102);
constexpr auto kDepthLabel = HideText(", depth: ", 0x3103);
constexpr auto kIssuerLabel = HideText(", issuer: ", 0x3104);
constexpr auto kSubjectLabel = HideText(", subject: ", 0x3105);
constexpr auto kCommonNameLabel = HideText(", common name: ", 0x3106);
constexpr auto kValidFromLabel = HideText(", valid from: ", 0x3107);
constexpr auto kValidUntilLabel = HideText(", valid until: ", 0x3108);
constexpr auto kNowLabel = HideText(", now: ", 0x3109);

std::string HttpDate(const Poco::DateTime& time)
{
    return Poco::DateTimeFormatter::format(time, Poco::DateTimeFormat::HTTP_FORMAT);
}

} // namespace

MyRejectCertificateHandler::MyRejectCertificateHandler(bool onServerSide)
    : Poco::Net::InvalidCertificateHandler(onServerSide)
{
}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

std::string MyRejectCertificateHandler::GetCategory()
{
    return kCategory.Reveal();
}

void MyRejectCertificateHandler::onInvalidCertificate(const void*,
                                                      Poco::Net::VerificationErrorArgs& errorArgs)
{
    const std::string category = GetCategory();
    const CLogChannel log(category);
    // Revealing the labels and formatting the dates is not free: only for a wanted line.
    if (log.IsEnabled(LogLevel::Error))
    {
        const Poco::Net::X509Certificate& certificate = errorArgs.certificate();
        log.Log(LogLevel::Error, kMessageLabel.Reveal(), errorArgs.errorMessage(), kNumberLabel.Reveal(),
                errorArgs.errorNumber(), kDepthLabel.Reveal(), errorArgs.errorDepth(), kIssuerLabel.Reveal(),
                certificate.issuerName(), kSubjectLabel.Reveal(), certificate.subjectName(),
                kCommonNameLabel.Reveal(), certificate.commonName(), kValidFromLabel.Reveal(),
                HttpDate(certificate.validFrom()), kValidUntilLabel.Reveal(),
                HttpDate(certificate.expiresOn()), kNowLabel.Reveal(), HttpDate(Poco::DateTime()));
    }
    errorArgs.setIgnoreError(false);
}

} // namespace Poco::Zandrel
