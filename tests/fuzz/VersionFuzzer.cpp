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
    int status = 0;
    std::memcpy(&status, data, size < sizeof(status) ? size : sizeof(status));
    if (GetStatusName(static_cast<ProductStatus>(status)).empty())
    {
        __builtin_trap();
    }
    return 0;
}
