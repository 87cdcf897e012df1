#include "updatemanager/src/network/UrlText.h"

#include <gtest/gtest.h>

using Zandrel::UpdateManager::UrlWithoutPassword;

namespace
{

struct UrlCase
{
    std::string url;
    std::string logged;
};

void PrintTo(const UrlCase& row, std::ostream* out)
{
    *out << row.url;
}

class UrlWithoutPasswordTest : public ::testing::TestWithParam<UrlCase>
{
};

TEST_P(UrlWithoutPasswordTest, LeavesThePasswordOut)
{
    EXPECT_EQ(UrlWithoutPassword(GetParam().url), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlWithoutPasswordTest,
    ::testing::Values(UrlCase{"https://user:secret@host:8443/a/b?c=d", "https://user@host:8443/a/b?c=d"},
                      UrlCase{"user:secret@host/x", "user@host/x"},
                      UrlCase{"http://user@host/x", "http://user@host/x"},
                      // Whatever a reader takes for the password, none of it is left.
                      UrlCase{"http://user:se@cr:et@host/x", "http://user@host/x"},
                      // An '@' after the authority is no user information.
                      UrlCase{"http://host/path:x@y", "http://host/path:x@y"},
                      UrlCase{"http://host:80/?q=a:b@c", "http://host:80/?q=a:b@c"}, UrlCase{"", ""},
                      UrlCase{"http://:secret@host/", "http://@host/"}));

} // namespace
