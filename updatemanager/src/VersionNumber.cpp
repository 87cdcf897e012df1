/*
 * Turns a dotted version text into one 64-bit number that orders like the versions.
 * VersionToNumber splits the text on dots, ParsePart turns each of the first four parts into 16
 * bits, missing parts count as 0, and anything after the fourth part is not read.
 */
#include "updatemanager/src/VersionNumber.h"

#include <optional>
#include <string_view>

namespace Zandrel::UpdateManager
{
namespace
{

constexpr std::size_t kMaxParts = 4;
constexpr std::uint32_t kPartLimit = 65536;

// One part: an optional sign, then one or more digits and nothing else; a minus wraps modulo 65536.
std::optional<std::uint16_t> ParsePart(std::string_view part)
{
    bool negative = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-'))
    {
        negative = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty())
    {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : part)
    {
        if (c < '0' || c > '9')
        {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the 32-bit value stays small: "70000" is refused once its
        // fifth digit is added.
        if (value >= kPartLimit)
        {
            return std::nullopt;
        }
    }
    if (negative)
    {
        // "-1" gives 65535, and the modulo makes "-0" give 0 rather than 65536.
        value = (kPartLimit - value) % kPartLimit;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::uint64_t VersionToNumber(const std::string& version)
{
    const std::string_view text(version);
    // A text with no dot, such as "5", gives 0.
    if (text.find('.') == std::string_view::npos)
    {
        return 0;
    }
    std::uint64_t number = 0;
    std::size_t start = 0;
    for (std::size_t index = 0; index < kMaxParts; ++index)
    {
        std::uint64_t field = 0;
        // After the last part, start is npos and the remaining fields stay 0. For example, "1.2"
        // gives 0x0001000200000000.
        if (start != std::string_view::npos)
        {
            const std::size_t dot = text.find('.', start);
            const std::string_view part =
                dot == std::string_view::npos ? text.substr(start) : text.substr(start, dot - start);
            const std::optional<std::uint16_t> parsed = ParsePart(part);
            if (!parsed)
            {
                return 0;
            }
            field = *parsed;
            start = dot == std::string_view::npos ? dot : dot + 1;
        }
        // The field is shifted by 48, 32, 16 and then 0 bits.
        number |= field << (16 * (kMaxParts - 1 - index));
    }
    return number;
}

} // namespace Zandrel::UpdateManager
