#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/StlUtils.h"

#include <gtest/gtest.h>

#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{

struct UrlCase
{
    std::string server;
    std::string type;
    std::vector<std::string> skus;
    std::string platform;
    const char* which;
    std::string expected;
};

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

TEST(JoinTest, JoinsRangesWithSeparator)
{
    const std::vector<std::string> none;
    const std::vector<std::string> one{"a"};
    const std::vector<std::string> three{"a", "", "c"};
    const std::list<std::string> listed{"x", "y"};
    const char* const texts[] = {"p", "q"};
    EXPECT_EQ(stlutils::join(none.begin(), none.end(), ";"), "");
    EXPECT_EQ(stlutils::join(one.begin(), one.end(), ";"), "a");
    EXPECT_EQ(stlutils::join(three.begin(), three.end(), ", "), "a, , c");
    EXPECT_EQ(stlutils::join(three.begin(), three.end(), ""), "ac");
    EXPECT_EQ(stlutils::join(listed.begin(), listed.end(), "-"), "x-y");
    EXPECT_EQ(stlutils::join(std::begin(texts), std::end(texts), "+"), "p+q");
}

TEST(JoinTest, EndBeforeBeginThrows)
{
    const std::vector<std::string> texts{"a", "b"};
    try
    {
        stlutils::join(texts.end(), texts.begin(), ";");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "stlutils::join : end must be reachable from begin");
    }
}

} // namespace
} // namespace Zandrel::UpdateManager
