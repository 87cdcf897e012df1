/*
 * Checks VersionToNumber against a table of text and expected packed values, and checks that
 * packed values order as versions do. A result of 0 stands for rejected text; accepted text packs
 * its first four dot-separated pieces into 16 bits each, the first piece highest.
 */
#include "updatemanager/src/VersionNumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Zandrel::UpdateManager
{
namespace
{

// Packs four 16-bit pieces with a first: Fields(1, 2, 3, 4) is 0x0001000200030004; each piece must
// be below 65536 or it spills into the next.
constexpr std::uint64_t Fields(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d)
{
    return (a << 48) | (b << 32) | (c << 16) | d;
}

struct VersionCase
{
    std::string text;
    std::uint64_t expected;
};

// Makes gtest show a failing case as its quoted text instead of raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class VersionToNumberTest : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(VersionToNumberTest, ConvertsTextToFields)
{
    EXPECT_EQ(VersionToNumber(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionToNumberTest,
    ::testing::Values(
        // Worked values.
        VersionCase{"1.2", Fields(1, 2, 0, 0)}, VersionCase{"2.0.3", Fields(2, 0, 3, 0)},
        VersionCase{"1.2.3.4.5", Fields(1, 2, 3, 4)}, VersionCase{"10.0.65535", Fields(10, 0, 65535, 0)},
        VersionCase{"1.2.0", Fields(1, 2, 0, 0)}, VersionCase{"1.2.0.0", Fields(1, 2, 0, 0)},
        VersionCase{"007.08", Fields(7, 8, 0, 0)}, VersionCase{"00000000000000000001.2", Fields(1, 2, 0, 0)},
        // No dot: a single piece.
        VersionCase{"", 0}, VersionCase{"12", 0}, VersionCase{"unknown", 0}, VersionCase{"not_installed", 0},
        // Empty pieces.
        VersionCase{"1.2.", 0}, VersionCase{"1..2", 0}, VersionCase{".1", 0}, VersionCase{".", 0},
        VersionCase{"1.2.3.", 0},
        // Foreign characters and blanks in any of the first four pieces.
        VersionCase{" 1.2", 0}, VersionCase{"1.2 ", 0}, VersionCase{"1.2a", 0}, VersionCase{"1.2.3.x", 0},
        VersionCase{"0x1.2", 0}, VersionCase{"1.2.3.4 ", 0},
        // Range of a piece.
        VersionCase{"65535.65535.65535.65535", Fields(65535, 65535, 65535, 65535)}, VersionCase{"65536.0", 0},
        VersionCase{"1.2.3.65536", 0}, VersionCase{"1.99999999999999999999", 0},
        // Signs.
        VersionCase{"+1.+2", Fields(1, 2, 0, 0)}, VersionCase{"-1.2", Fields(65535, 2, 0, 0)},
        VersionCase{"1.-0", Fields(1, 0, 0, 0)}, VersionCase{"1.-65535", Fields(1, 1, 0, 0)},
        VersionCase{"1.-65536", 0}, VersionCase{"-.2", 0}, VersionCase{"+.2", 0}, VersionCase{"1.+-2", 0},
        VersionCase{"1.--2", 0},
        // A fifth piece is never looked at.
        VersionCase{"1.2.3.4.x", Fields(1, 2, 3, 4)}, VersionCase{"1.2.3.4.", Fields(1, 2, 3, 4)},
        VersionCase{"1.2.3.4.99999.a.", Fields(1, 2, 3, 4)}));

// Ordering holds because the first piece sits in the highest bits, so the uint64 comparison
// matches a piece-by-piece comparison.
TEST(VersionOrderTest, NumbersOrderAsVersions)
{
    EXPECT_LT(VersionToNumber("1.2"), VersionToNumber("1.2.0.1"));
    EXPECT_LT(VersionToNumber("1.2.0.1"), VersionToNumber("1.3"));
    EXPECT_LT(VersionToNumber("1.65535.65535.65535"), VersionToNumber("2.0"));
    // By the sign cases, "-1.2" packs as 65535.2.0.0, which is above 65534.9.0.0.
    EXPECT_GT(VersionToNumber("-1.2"), VersionToNumber("65534.9"));
}

} // namespace
} // namespace Zandrel::UpdateManager
