/*
 * Checks that BuildResourcesUrl builds its URL by plain concatenation. The parts are the server,
 * "/api/resources/", the type, the SKUs joined with ";", the platform and the last segment. No
 * part is escaped or normalised.
 */
#include "updatemanager/src/ProductDescription.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{

// One row: the five arguments given to BuildResourcesUrl and the exact string it must return.
struct UrlCase
{
    std::string server;
    std::string type;
    std::vector<std::string> skus;
    std::string platform;
    // A C string, unlike the other fields, so the call also takes a literal there.
    const char* which;
    std::string expected;
};

// Names each row by its expected URL in test output.
void PrintTo(const UrlCase& c, std::ostream* os)
{
    *os << c.expected;
}

class BuildResourcesUrlTest : public ::testing::TestWithParam<UrlCase>
{
};

TEST_P(BuildResourcesUrlTest, ConcatenatesWithoutEscaping)
{
    const UrlCase& c = GetParam();
    EXPECT_EQ(BuildResourcesUrl(c.server, c.type, c.skus, c.platform, c.which), c.expected);
}

// An empty platform drops its segment. An empty SKU list leaves an empty segment ("soft//macARM").
// A trailing slash on the server gives "x//api". Spaces and "?" pass through as they are.
INSTANTIATE_TEST_SUITE_P(
    Paths, BuildResourcesUrlTest,
    ::testing::Values(
        UrlCase{
            "https://h", "soft", {"A", "B"}, "mac", "latest", "https://h/api/resources/soft/A;B/mac/latest"},
        UrlCase{"https://h", "soft", {"A"}, "", "latest", "https://h/api/resources/soft/A/latest"},
        UrlCase{"http://h:8080/x/",
                "soft",
                {},
                "macARM",
                "latest",
                "http://h:8080/x//api/resources/soft//macARM/latest"},
        UrlCase{"", "t y", {"a b", "c?d"}, "mac", "all", "/api/resources/t y/a b;c?d/mac/all"}));

} // namespace
} // namespace Zandrel::UpdateManager
