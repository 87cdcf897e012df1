// Arbitrary text as a version number and as a status value.
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/VersionNumber.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using namespace Zandrel::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::uint64_t number = VersionToNumber(text);
    // A text without a dot has fewer than two parts.
    if (number != 0 && text.find('.') == std::string::npos)
    {
        __builtin_trap();
    }
    // Pieces after the fourth are never looked at.
    if (number != 0 && VersionToNumber(text + ".x") != number && VersionToNumber(text + ".0") != number)
    {
        __builtin_trap();
    }
    // Any int may come in as a status (the stored form is an int).
    ProductStatus status = ProductStatus::Unknown;
    std::memcpy(&status, data, size < sizeof(status) ? size : sizeof(status));
    if (GetStatusName(status).empty())
    {
        __builtin_trap();
    }
    return 0;
}
