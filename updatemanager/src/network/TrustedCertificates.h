#pragma once

#include <string>
#include <vector>

namespace Poco::Zandrel
{

// The built-in trusted CA certificates, one PEM text each, in a fixed order. Deciphered on the
// first call (thread-safe) and kept until the process ends; the reference stays valid that long.
const std::vector<std::string>& GetTrustedCertificates();

} // namespace Poco::Zandrel
