/*
 * Checks stlutils::join over ranges of several iterator kinds. It puts the separator only between
 * elements, so an empty range gives "" and one element gives itself. Empty elements still take
 * their place. The function throws when end cannot be reached from begin.
 */
#include "updatemanager/src/StlUtils.h"

#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{

TEST(JoinTest, JoinsRangesWithSeparator)
{
    const std::vector<std::string> none;
    const std::vector<std::string> one{"a"};
    // The empty middle element still gets a separator on each side: "a, , c".
    const std::vector<std::string> three{"a", "", "c"};
    const std::list<std::string> listed{"x", "y"};
    const char* const texts[] = {"p", "q"};
    EXPECT_EQ(stlutils::join(none.begin(), none.end(), ";"), "");
    EXPECT_EQ(stlutils::join(one.begin(), one.end(), ";"), "a");
    EXPECT_EQ(stlutils::join(three.begin(), three.end(), ", "), "a, , c");
    // An empty separator simply concatenates: "a" + "" + "c" gives "ac".
    EXPECT_EQ(stlutils::join(three.begin(), three.end(), ""), "ac");
    EXPECT_EQ(stlutils::join(listed.begin(), listed.end(), "-"), "x-y");
    // A plain array of C strings: join takes any forward range whose elements append to a string.
    EXPECT_EQ(stlutils::join(std::begin(texts), std::end(texts), "+"), "p+q");
}

TEST(JoinTest, EndBeforeBeginThrows)
{
    const std::vector<std::string> texts{"a", "b"};
    try
    {
        // Arguments swapped on purpose: begin is past end.
        stlutils::join(texts.end(), texts.begin(), ";");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        // The exact message is part of the contract this test pins down.
        EXPECT_STREQ(e.what(), "stlutils::join : end must be reachable from begin");
    }
}

} // namespace
} // namespace Zandrel::UpdateManager
