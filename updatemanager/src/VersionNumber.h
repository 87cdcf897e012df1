#pragma once

#include <cstdint>
#include <string>

namespace Zandrel::UpdateManager
{

// A dotted version text as one number whose order is the order of the versions: the first four
// parts, 16 bits each, the first part in the top bits. Fewer than two parts, or any of the first
// four parts that is not a number up to 65535 (an optional sign allowed), gives 0. Never throws.
std::uint64_t VersionToNumber(const std::string& version);

} // namespace Zandrel::UpdateManager
