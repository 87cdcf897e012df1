/*
 * Checks ProductKey ordering and equality. Each OrderCase row pairs a lower and a higher key and
 * requires <, == and != to agree. The rows cover the SKU deciding before the type, prefixes, raw
 * byte order and embedded NULs; a separate test checks equal keys.
 */
#include "updatemanager/src/ProductKey.h"

#include <gtest/gtest.h>

#include <string>

namespace Zandrel::UpdateManager
{
namespace
{

struct OrderCase
{
    ProductKey lower;
    ProductKey higher;
};

// The rows have no label, so this prints both keys to make a failing row readable.
void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << "(" << c.lower.mSku << "," << c.lower.mType << ") < (" << c.higher.mSku << "," << c.higher.mType
        << ")";
}

class ProductKeyOrderTest : public ::testing::TestWithParam<OrderCase>
{
};

TEST_P(ProductKeyOrderTest, OrdersStrictlyAndDiffers)
{
    const OrderCase& c = GetParam();
    EXPECT_TRUE(c.lower < c.higher);
    EXPECT_FALSE(c.higher < c.lower);
    EXPECT_FALSE(c.lower == c.higher);
    EXPECT_TRUE(c.lower != c.higher);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ProductKeyOrderTest,
    ::testing::Values(OrderCase{{"A", "soft"}, {"B", "a"}},    // the SKU decides before the type
                      OrderCase{{"a", "z"}, {"ab", "x"}},      // a prefix comes first
                      OrderCase{{"Z", "soft"}, {"a", "soft"}}, // byte values, no case folding
                      OrderCase{{"x", "soft"}, {"x", "soft "}}, OrderCase{{"x", "a"}, {"x", "b"}},
                      OrderCase{{"", "soft"}, {"a", ""}},
                      // Bytes from 0x80 sort after ASCII (unsigned comparison).
                      OrderCase{{"z", "soft"}, {"\xc3\xa9", "soft"}},
                      OrderCase{{std::string("a\0b", 3), "soft"}, {"ab", "soft"}}));

TEST(ProductKeyTest, EqualKeysAreNeitherLessNorDifferent)
{
    const ProductKey a("sku", "soft");
    // The literal and std::string arguments must build equal keys.
    const ProductKey b(std::string("sku"), std::string("soft"));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
}

} // namespace
} // namespace Zandrel::UpdateManager
