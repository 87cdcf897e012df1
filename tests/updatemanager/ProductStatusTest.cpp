/*
 * Checks each status number against the name GetStatusName gives it and against the IsDownloading,
 * IsInstalling and IsUninstalling flags, using a parameterized suite driven by a table of
 * StatusCase rows. A second test checks the text gtest prints for a status when a comparison
 * fails. Numbers outside the named range, 17 and -1, are turned into statuses through AsStatus.
 */
#include "support/StatusTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{

// One table row: the raw status number, the name expected for it, and the three classification
// flags expected for it.
struct StatusCase
{
    int value;
    std::string name;
    bool downloading;
    bool installing;
    bool uninstalling;
};

// Without this printer gtest would dump the struct's bytes; with it, a failing instance is shown
// by its number alone.
void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.value;
}

class ProductStatusTest : public ::testing::TestWithParam<StatusCase>
{
};

TEST_P(ProductStatusTest, NamesAndClassifiesValue)
{
    const StatusCase& c = GetParam();
    // AsStatus also accepts numbers that have no enumerator, so out-of-range values reach the
    // functions under test.
    const ProductStatus status = Zandrel::Test::AsStatus(c.value);
    EXPECT_EQ(GetStatusName(status), c.name);
    EXPECT_EQ(IsDownloading(status), c.downloading);
    EXPECT_EQ(IsInstalling(status), c.installing);
    EXPECT_EQ(IsUninstalling(status), c.uninstalling);
}

// Downloading holds for 4 to 7, installing for 9 to 11 but not for 12 "install error", and
// uninstalling for 13 to 15. Both 17 and -1 get the same fallback name and no flags.
INSTANTIATE_TEST_SUITE_P(Statuses, ProductStatusTest,
                         ::testing::Values(StatusCase{0, "unknown", false, false, false},
                                           StatusCase{1, "up-to-date", false, false, false},
                                           StatusCase{2, "update needed", false, false, false},
                                           StatusCase{3, "waiting for other downloads", false, false, false},
                                           StatusCase{4, "download in progress", true, false, false},
                                           StatusCase{5, "download paused", true, false, false},
                                           StatusCase{6, "download interrupted", true, false, false},
                                           StatusCase{7, "download error", true, false, false},
                                           StatusCase{8, "installer available", false, false, false},
                                           StatusCase{9, "installer start", false, true, false},
                                           StatusCase{10, "install in progress", false, true, false},
                                           StatusCase{11, "install complete", false, true, false},
                                           StatusCase{12, "install error", false, false, false},
                                           StatusCase{13, "uninstaller start", false, false, true},
                                           StatusCase{14, "uninstall in progress", false, false, true},
                                           StatusCase{15, "uninstall complete", false, false, true},
                                           StatusCase{16, "error", false, false, false},
                                           StatusCase{17, "<error state unknown>", false, false, false},
                                           StatusCase{-1, "<error state unknown>", false, false, false}));

// A failed comparison of two statuses names them; one without a name shows its number too.
TEST(ProductStatusPrintTest, PrintsTheNameThatAFailedComparisonShows)
{
    EXPECT_EQ(testing::PrintToString(ProductStatus::DownloadError), "download error");
    EXPECT_EQ(testing::PrintToString(ProductStatus::Unknown), "unknown");
    EXPECT_EQ(testing::PrintToString(ProductStatus::Error), "error");
    // Both out-of-range values print the same name, so the number in parentheses, for example
    // "(17)" or "(-1)", is what tells them apart.
    EXPECT_EQ(testing::PrintToString(Zandrel::Test::AsStatus(17)), "<error state unknown> (17)");
    EXPECT_EQ(testing::PrintToString(Zandrel::Test::AsStatus(-1)), "<error state unknown> (-1)");
}

} // namespace
} // namespace Zandrel::UpdateManager
