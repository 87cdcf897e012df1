#include "updatemanager/src/network/TrustedCertificates.h"

#include "basictools/HiddenText.h"
#include "updatemanager/src/network/TrustedCertificatesData.h"

#include <Poco/Base64Decoder.h>

#include <iterator>
#include <sstream>

namespace Poco::Zandrel
{
namespace
{

using ::Zandrel::RevealBytes;

std::vector<std::string> DecipherCertificates()
{
    std::vector<std::string> certificates;
    certificates.reserve(kEncipheredCertificateCount);
    for (size_t index = 0; index < kEncipheredCertificateCount; ++index)
    {
        std::istringstream encoded(kEncipheredCertificates[index].base64);
        Poco::Base64Decoder decoder(encoded);
        const std::string enciphered((std::istreambuf_iterator<char>(decoder)),
                                     std::istreambuf_iterator<char>());
        certificates.push_back(RevealBytes(reinterpret_cast<const unsigned char*>(enciphered.data()),
                                           enciphered.size(), kEncipheredCertificates[index].seed));
    }
    return certificates;
}

} // namespace

const std::vector<std::string>& GetTrustedCertificates()
{
    static const std::vector<std::string> certificates = DecipherCertificates();
    return certificates;
}

} // namespace Poco::Zandrel
