#include "updatemanager/src/network/UrlText.h"

#include <gtest/gtest.h>

using Zandrel::UpdateManager::IsFetchableUrl;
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

struct FetchCase
{
    const char* label;
    std::string url;
    bool fetchable;
};

void PrintTo(const FetchCase& row, std::ostream* out)
{
    *out << row.label;
}

class FetchableUrlTest : public ::testing::TestWithParam<FetchCase>
{
};

TEST_P(FetchableUrlTest, AnswersWhatTheDownloaderFetches)
{
    EXPECT_EQ(IsFetchableUrl(GetParam().url), GetParam().fetchable) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, FetchableUrlTest,
    ::testing::Values(FetchCase{"Http", "http://host/Product.pkg", true},
                      FetchCase{"HttpsInCapitals", "HTTPS://host/Product.pkg", true},
                      // The HTTP client puts "http://" in front of these.
                      FetchCase{"AddressAndPortWithoutScheme", "127.0.0.1:8080/d/Product.pkg", true},
                      FetchCase{"HostAndPortWithoutScheme", "localhost:8080/d/Product.pkg", true},
                      FetchCase{"HostWithoutScheme", "downloads.example/Product.pkg", true},
                      // The downloader leaves whatever begins with "ftp" alone, in any case.
                      FetchCase{"Ftp", "ftp://host/Product.pkg", false},
                      FetchCase{"FtpMixedCase", "fTp://host/Product.pkg", false},
                      FetchCase{"FtpHostInCapitals", "Ftp.example/Product.pkg", false},
                      FetchCase{"File", "file:///etc/Product.pkg", false},
                      FetchCase{"OtherScheme", "mailto:someone@example.test", false},
                      FetchCase{"HttpWithoutSlashes", "http:Product.pkg", false}),
    [](const ::testing::TestParamInfo<FetchCase>& info) { return std::string(info.param.label); });

} // namespace
