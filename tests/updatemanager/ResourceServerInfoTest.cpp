/*
 * Tests how AddResourceServerInfo reads a product description from a property tree when no
 * resources folder is given. It covers which descriptions are taken for a record, which missing or
 * malformed members make it return false with one "Parse error: " log line, and how it fills the
 * page links, the 64-bit flag, the installer size, the major version and the component list. One
 * parameterized test runs a table of DescriptionCase rows. Each row holds the JSON, the expected
 * outcome, an optional record name and record properties, and an optional check of the result.
 * Separate tests cover reading every member, a numeric product_id, replacing components and
 * skipping release notes.
 */
#include "updatemanager/src/ResourceServerInfo.h"

#include "basictools/StringTools.h"
#include "support/LogLineRecorder.h"
#include "support/ScratchFolder.h"
#include "updatemanager/DescriptionTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{

namespace pt = boost::property_tree;
using Zandrel::Test::DescribedProduct;
using Zandrel::Test::kSku;
using Zandrel::Test::LogLineRecorder;
using Zandrel::Test::MakeProduct;
using Zandrel::Test::Minimal;
using Zandrel::Test::ParseJson;
using Zandrel::Test::ReadWholeFile;
using Zandrel::Test::ScratchFolder;

// Builds one component object from name "c", checksum "abc", a permalink and the given kind and
// hash. The size is pasted in unquoted, so callers can pass "-10" or a quoted "\"ten\"" to get a
// negative number or text. The extra members in `more` go just before the closing brace.
std::string Component(const std::string& kind, const std::string& hash, const std::string& more = "",
                      const std::string& size = "10")
{
    return R"({"name":"c","checksum":"abc","kind":")" + kind + R"(","hash":")" + hash + R"(","size":)" +
           size + R"(,"permalink":"http://h/c")" + more + "}";
}

// Asserts that a refused call left the record name and the description exactly as they were before
// the call: the "old" strings, size 7, no display version and one component named "old".
void ExpectUnchanged(const DescribedProduct& product, const std::string& recordName)
{
    EXPECT_EQ(product.mRecord.mName, recordName);
    EXPECT_EQ(product.mDescription.mLatestVersion, "old");
    EXPECT_EQ(product.mDescription.mPermalink, "old");
    EXPECT_EQ(product.mDescription.mProductPageUrl, "old");
    EXPECT_EQ(product.mDescription.mSize, 7u);
    EXPECT_TRUE(product.mDescription.mDisplayVersion.empty());
    ASSERT_EQ(product.mDescription.mComponents.size(), 1u);
    EXPECT_EQ(product.mDescription.mComponents[0].mName, "old");
}

// Joins kind and hash as "kind/hash", so one vector comparison checks both which components were
// kept and their order.
std::vector<std::string> ComponentNames(const DescribedProduct& product)
{
    std::vector<std::string> names;
    for (const ComponentDescription& c : product.mDescription.mComponents)
    {
        names.push_back(c.mKind + "/" + c.mHash);
    }
    return names;
}

enum class Outcome
{
    // The call returns true, whatever it logs.
    Accepted,
    OtherProduct, // false, nothing changed, no message
    ParseError,   // false with the "Parse error: " line
};

struct DescriptionCase
{
    const char* name;
    std::string json;
    Outcome outcome;
    std::function<void(const DescribedProduct&)> check;
    std::string recordName = std::string();
    // Each key and value is put into the record's mProperties before the call; the 64-bit rows use
    // 64bit_only and first_64bit_only here.
    std::vector<std::pair<std::string, std::string>> properties = {};
};

// gtest shows a failing row by its case name.
void PrintTo(const DescriptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class AddResourceServerInfoTest : public ::testing::TestWithParam<DescriptionCase>
{
protected:
    // Declared before mLog because mLog is built from its path.
    ScratchFolder mFolder;
    LogLineRecorder mLog{mFolder.GetPath(), {"description debug"}};
};

TEST_P(AddResourceServerInfoTest, ReadsDescriptionAsSpecified)
{
    const DescriptionCase& c = GetParam();
    DescribedProduct product = MakeProduct(c.recordName);
    for (const auto& [key, value] : c.properties)
    {
        product.mRecord.mProperties.put(key, value);
    }

    // This form takes no resources folder, so no release notes are written in any row.
    const bool accepted = AddResourceServerInfo(product.mRecord, product.mDescription, ParseJson(c.json));

    EXPECT_EQ(accepted, c.outcome == Outcome::Accepted);
    // Searches for the function name directly followed by "Parse error: ". Exactly one such line
    // means ParseError, and none means the other two outcomes.
    EXPECT_EQ(mLog.Find("AddResourceServerInfoParse error: ").size(),
              c.outcome == Outcome::ParseError ? 1u : 0u)
        << mLog.GetText();
    if (c.outcome == Outcome::OtherProduct)
    {
        // A description for another product must be refused without any log output at all.
        EXPECT_EQ(mLog.GetText(), "");
    }
    if (c.check)
    {
        c.check(product);
    }
}

// Fits rows whose record starts unnamed, so the name must still be empty afterwards.
const auto kUnchanged = [](const DescribedProduct& p) { ExpectUnchanged(p, ""); };

// Checks the display version and the 64-bit flag together, because the 64-bit rule sets both at
// once.
std::function<void(const DescribedProduct&)> DisplayIs(const std::string& display, bool only64)
{
    return [display, only64](const DescribedProduct& p)
    {
        // When the flag is set, " 64 bit" is appended unless the display version already contains
        // "64". So "10.13" becomes "10.13 64 bit", an empty one becomes " 64 bit", "x64" stays as
        // it is, and "6 4" becomes "6 4 64 bit".
        EXPECT_EQ(p.mDescription.mDisplayVersion, display);
        // The record property 64bit_only counts as true for "true" or for 1 with blanks around it,
        // but not for "yes", "01" or "+1". Otherwise first_64bit_only is compared with the latest
        // version 2.1: 2.2 gives false, while 2.1 and 2.0.9 give true. A latest version of "2"
        // gives false.
        EXPECT_EQ(p.mDescription.mIs64BitOnly, only64);
    };
}

std::function<void(const DescribedProduct&)> SizeIs(std::uint64_t size)
{
    // Sizes up to 18446744073709551615, the largest 64-bit unsigned value, are kept. An absent
    // size, one past that value, a negative number, text or a fraction all give 0 and are not
    // parse errors.
    return [size](const DescribedProduct& p) { EXPECT_EQ(p.mDescription.mSize, size); };
}

std::function<void(const DescribedProduct&)> MajorIs(int major)
{
    // The major version is the leading integer after any blanks: " 12beta.3" gives 12, "-3.1"
    // gives -3 and "2147483647" is kept. "v2.0", "2147483648.0", which is past the int range, and
    // an empty version are parse errors.
    return [major](const DescribedProduct& p) { EXPECT_EQ(p.mDescription.mMajorVersion, major); };
}

std::function<void(const DescribedProduct&)> ComponentsAre(std::vector<std::string> names)
{
    // Compares the kept components as kind/hash strings, in order; an empty list means none
    // survived.
    return [names](const DescribedProduct& p) { EXPECT_EQ(ComponentNames(p), names); };
}

// A description is taken when product_sku equals the record's SKU1 exactly, case included, or when
// product_id does. A missing product_sku is a parse error even when the id matches. A non-empty
// record name is kept. A server name is needed only when the record is unnamed. permalink, version
// and either a product_page link or resources_site_link are required.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, AddResourceServerInfoTest,
    ::testing::Values(
        // Which product a description belongs to.
        DescriptionCase{"AcceptedByProductId",
                        R"({"product_sku":"other","product_id":"SKU1","name":"n","permalink":"p",)"
                        R"("version":"3.0","resources_site_link":"r"})",
                        Outcome::Accepted,
                        [](const DescribedProduct& p)
                        {
                            // The match came through product_id, yet the description's own
                            // product_sku is what gets stored.
                            EXPECT_EQ(p.mDescription.mProductSku, "other");
                            EXPECT_EQ(p.mDescription.mLatestVersion, "3.0");
                        }},
        DescriptionCase{"RefusedForAnotherProduct",
                        R"({"product_sku":"SKU2","product_id":"77","name":"n","permalink":"p",)"
                        R"("version":"3.0","resources_site_link":"r"})",
                        Outcome::OtherProduct, kUnchanged},
        DescriptionCase{"RefusedForSkuDifferingInCase", R"({"product_sku":"sku1"})", Outcome::OtherProduct,
                        kUnchanged},
        DescriptionCase{"MissingSkuIsParseErrorEvenWhenIdMatches",
                        R"({"product_id":"SKU1","name":"n","permalink":"p","version":"3.0",)"
                        R"("resources_site_link":"r"})",
                        Outcome::ParseError, kUnchanged},
        // The name.
        DescriptionCase{"RecordNameIsKeptAndServerNameMayBeAbsent",
                        R"({"product_sku":"SKU1","permalink":"p","version":"3.0","resources_site_link":"r"})",
                        Outcome::Accepted,
                        [](const DescribedProduct& p) { EXPECT_EQ(p.mRecord.mName, "Local name"); },
                        "Local name"},
        DescriptionCase{"EmptyRecordNameTakesServerName", Minimal(), Outcome::Accepted,
                        [](const DescribedProduct& p) { EXPECT_EQ(p.mRecord.mName, "Server name"); }},
        DescriptionCase{"MissingNameForUnnamedRecordIsParseError",
                        R"({"product_sku":"SKU1","permalink":"p","version":"3.0","resources_site_link":"r"})",
                        Outcome::ParseError, kUnchanged},
        // Other required members and the page links.
        DescriptionCase{"MissingPermalinkIsParseError",
                        R"({"product_sku":"SKU1","name":"n","version":"3.0","resources_site_link":"r"})",
                        Outcome::ParseError, kUnchanged},
        DescriptionCase{"MissingVersionIsParseError",
                        R"({"product_sku":"SKU1","name":"n","permalink":"p","resources_site_link":"r"})",
                        Outcome::ParseError, kUnchanged},
        DescriptionCase{"MissingPageLinksIsParseError",
                        R"({"product_sku":"SKU1","name":"n","permalink":"p","version":"3.0",)"
                        R"("links":{"buy":{"href":"b"}}})",
                        Outcome::ParseError, kUnchanged},
        DescriptionCase{"EmptyProductPageFallsBackToSiteLink",
                        Minimal(R"(,"links":{"product_page":{"href":""}})"), Outcome::Accepted,
                        [](const DescribedProduct& p)
                        { EXPECT_EQ(p.mDescription.mProductPageUrl, "http://h/site"); }},
        DescriptionCase{"ProductPageNeedsNoSiteLink",
                        R"({"product_sku":"SKU1","name":"n","permalink":"p","version":"3.0",)"
                        R"("links":{"product_page":{"href":"http://h/page"}}})",
                        Outcome::Accepted,
                        [](const DescribedProduct& p)
                        {
                            // A product_page href is used as it stands. An empty href, or a links
                            // member that is not an object, falls back to resources_site_link.
                            EXPECT_EQ(p.mDescription.mProductPageUrl, "http://h/page");
                            // Links that are absent stay empty; only the product page can be
                            // filled from the site link.
                            EXPECT_EQ(p.mDescription.mFaqUrl, "");
                            EXPECT_EQ(p.mDescription.mBuyUrl, "");
                            EXPECT_EQ(p.mDescription.mResourcesUrl, "");
                        }},
        DescriptionCase{
            "LinksThatAreNotObjectsReadAsAbsent", Minimal(R"(,"links":"none")"), Outcome::Accepted,
            [](const DescribedProduct& p) { EXPECT_EQ(p.mDescription.mProductPageUrl, "http://h/site"); }},
        // The 64-bit rule.
        DescriptionCase{"OnlyFlagAppendsToDisplayVersion",
                        Minimal(R"(,"platform_display_version":"10.13")"),
                        Outcome::Accepted,
                        DisplayIs("10.13 64 bit", true),
                        "",
                        {{"64bit_only", "true"}}},
        DescriptionCase{"OnlyFlagOneWithBlanks",
                        Minimal(),
                        Outcome::Accepted,
                        DisplayIs(" 64 bit", true),
                        "",
                        {{"64bit_only", " 1 "}}},
        DescriptionCase{"DisplayVersionHolding64StaysUnchanged",
                        Minimal(R"(,"platform_display_version":"x64")"),
                        Outcome::Accepted,
                        DisplayIs("x64", true),
                        "",
                        {{"64bit_only", "1"}}},
        DescriptionCase{"SeparatedSixAndFourStillAppend",
                        Minimal(R"(,"platform_display_version":"6 4")"),
                        Outcome::Accepted,
                        DisplayIs("6 4 64 bit", true),
                        "",
                        {{"64bit_only", "1"}}},
        DescriptionCase{"OnlyFlagFalseLeavesRuleToFirstVersion",
                        Minimal(),
                        Outcome::Accepted,
                        DisplayIs(" 64 bit", true),
                        "",
                        {{"64bit_only", "false"}, {"first_64bit_only", "2.1"}}},
        DescriptionCase{"OnlyFlagUnreadableIsNotTrue",
                        Minimal(),
                        Outcome::Accepted,
                        DisplayIs("", false),
                        "",
                        {{"64bit_only", "yes"}}},
        DescriptionCase{"OnlyFlagWithLeadingZeroIsNotTrue",
                        Minimal(),
                        Outcome::Accepted,
                        DisplayIs("", false),
                        "",
                        {{"64bit_only", "01"}}},
        DescriptionCase{"OnlyFlagWithPlusSignIsNotTrue",
                        Minimal(),
                        Outcome::Accepted,
                        DisplayIs("", false),
                        "",
                        {{"64bit_only", "+1"}}},
        DescriptionCase{"FirstVersionAboveLatest",
                        Minimal(),
                        Outcome::Accepted,
                        DisplayIs("", false),
                        "",
                        {{"first_64bit_only", "2.2"}}},
        DescriptionCase{"FirstVersionEqualToLatest",
                        Minimal(),
                        Outcome::Accepted,
                        DisplayIs(" 64 bit", true),
                        "",
                        {{"first_64bit_only", "2.1"}}},
        DescriptionCase{"FirstVersionBelowLatest",
                        Minimal(),
                        Outcome::Accepted,
                        DisplayIs(" 64 bit", true),
                        "",
                        {{"first_64bit_only", "2.0.9"}}},
        DescriptionCase{"LatestThatDoesNotConvert",
                        R"({"product_sku":"SKU1","name":"n","permalink":"p","version":"2",)"
                        R"("resources_site_link":"r"})",
                        Outcome::Accepted,
                        DisplayIs("", false),
                        "",
                        {{"first_64bit_only", "2.0"}}},
        // The installer size.
        DescriptionCase{"SizeAbsentIsZero", Minimal(), Outcome::Accepted, SizeIs(0)},
        DescriptionCase{"SizeNumber", Minimal(R"(,"size":123456789012)"), Outcome::Accepted,
                        SizeIs(123456789012u)},
        DescriptionCase{"SizeLargest", Minimal(R"(,"size":18446744073709551615)"), Outcome::Accepted,
                        SizeIs(18446744073709551615u)},
        DescriptionCase{"SizeOverflowIsZero", Minimal(R"(,"size":18446744073709551616)"), Outcome::Accepted,
                        SizeIs(0)},
        DescriptionCase{"SizeNegativeIsZero", Minimal(R"(,"size":-1)"), Outcome::Accepted, SizeIs(0)},
        DescriptionCase{"SizeTextIsZero", Minimal(R"(,"size":"big")"), Outcome::Accepted, SizeIs(0)},
        DescriptionCase{"SizeFractionIsZero", Minimal(R"(,"size":1.5)"), Outcome::Accepted, SizeIs(0)},
        // The major version.
        DescriptionCase{"MajorVersionFromLeadingNumber",
                        R"({"product_sku":"SKU1","name":"n","permalink":"p","version":" 12beta.3",)"
                        R"("resources_site_link":"r"})",
                        Outcome::Accepted, MajorIs(12)},
        DescriptionCase{"MajorVersionNegative",
                        R"({"product_sku":"SKU1","name":"n","permalink":"p","version":"-3.1",)"
                        R"("resources_site_link":"r"})",
                        Outcome::Accepted, MajorIs(-3)},
        DescriptionCase{"MajorVersionWithoutDot",
                        R"({"product_sku":"SKU1","name":"n","permalink":"p","version":"2147483647",)"
                        R"("resources_site_link":"r"})",
                        Outcome::Accepted, MajorIs(2147483647)},
        DescriptionCase{"MajorVersionNotANumberIsParseError",
                        R"({"product_sku":"SKU1","name":"n","permalink":"p","version":"v2.0",)"
                        R"("resources_site_link":"r"})",
                        Outcome::ParseError, kUnchanged},
        DescriptionCase{"MajorVersionTooLargeIsParseError",
                        R"({"product_sku":"SKU1","name":"n","permalink":"p","version":"2147483648.0",)"
                        R"("resources_site_link":"r"})",
                        Outcome::ParseError, kUnchanged},
        DescriptionCase{"EmptyVersionIsParseError",
                        R"({"product_sku":"SKU1","name":"n","permalink":"p","version":"",)"
                        R"("resources_site_link":"r"})",
                        Outcome::ParseError, kUnchanged},
        // Components.
        DescriptionCase{"ComponentsFiltered",
                        Minimal(R"(,"components":[)" + Component("qvx", "h1") + "," + Component("QVX", "h2") +
                                "," + Component("app", "") + "," + Component("", "h4") + "," +
                                Component("app", "h5", R"(,"version":"1.2")") + "]"),
                        Outcome::Accepted,
                        [](const DescribedProduct& p)
                        {
                            // Of five components, "qvx" in lower case is dropped while "QVX" is
                            // kept, and an empty hash or an empty kind drops the entry. An empty
                            // checksum or permalink also drops it quietly, without a parse error.
                            EXPECT_EQ(ComponentNames(p), (std::vector<std::string>{"QVX/h2", "app/h5"}));
                            // A component without a version member gets an empty version.
                            EXPECT_EQ(p.mDescription.mComponents[0].mVersion, "");
                            EXPECT_EQ(p.mDescription.mComponents[1].mVersion, "1.2");
                            // The size is 10, the default that Component writes.
                            EXPECT_EQ(p.mDescription.mComponents[1].mSize, 10u);
                        }},
        DescriptionCase{
            "ComponentWithoutChecksumOrPermalinkDropped",
            Minimal(R"(,"components":[{"name":"","checksum":"","kind":"a","hash":"h","size":1,)"
                    R"("permalink":"u"},{"name":"","checksum":"c","kind":"a","hash":"h","size":1,)"
                    R"("permalink":""}])"),
            Outcome::Accepted, ComponentsAre({})},
        DescriptionCase{"ComponentWithoutHashFailsKeepingEarlierOnes",
                        Minimal(R"(,"size":5,"components":[)" + Component("app", "h1") +
                                R"(,{"name":"c","checksum":"abc","kind":"app","size":1,"permalink":"u"},)" +
                                Component("app", "h3") + "]"),
                        Outcome::ParseError,
                        [](const DescribedProduct& p)
                        {
                            // The second component has no hash, so reading stops there. The first
                            // component stays and the third is never added.
                            EXPECT_EQ(ComponentNames(p), (std::vector<std::string>{"app/h1"}));
                            // Unlike the refused rows, this failure leaves the description partly
                            // updated: the members read before the components keep their new
                            // values.
                            EXPECT_EQ(p.mDescription.mLatestVersion, "2.1");
                            EXPECT_EQ(p.mDescription.mSize, 5u);
                            EXPECT_EQ(p.mRecord.mName, "Server name");
                        }},
        DescriptionCase{"ComponentSizeNotANumberFails",
                        Minimal(R"(,"components":[)" + Component("app", "h1", "", R"("ten")") + "]"),
                        Outcome::ParseError, ComponentsAre({})},
        DescriptionCase{"ComponentSizeNegativeFails",
                        Minimal(R"(,"components":[)" + Component("app", "h1", "", "-10") + "]"),
                        Outcome::ParseError, ComponentsAre({})},
        DescriptionCase{"ComponentWithoutSizeFails",
                        Minimal(R"(,"components":[{"name":"","checksum":"c","kind":"a","hash":"h",)"
                                R"("permalink":"u"}])"),
                        Outcome::ParseError, ComponentsAre({})},
        DescriptionCase{"ComponentThatIsNotAnObjectFails", Minimal(R"(,"components":["x"])"),
                        Outcome::ParseError, ComponentsAre({})},
        DescriptionCase{"NoComponentsClearsEarlierOnes", Minimal(), Outcome::Accepted, ComponentsAre({})}));

// Maps every member of one full description onto its field. The unknown "ignored" member is
// accepted.
TEST(AddResourceServerInfoReadTest, ReadsEveryMember)
{
    DescribedProduct product = MakeProduct("");
    const std::string json =
        R"({"product_sku":"SKU1","product_id":"9","name":"Prod","permalink":"http://h/i.dmg","version":"4.5.6",)"
        R"("links":{"product_page":{"href":"http://h/page"},"faq_page":{"href":"http://h/faq"},)"
        R"("buy":{"href":"http://h/buy"},"product_resources":{"href":"http://h/res"}},)"
        R"("resources_site_link":"http://h/site","platform_min_version":"10.12","platform_max_version":"14.0",)"
        R"("platform_display_version":"macOS 10.12+","size":4096,"checksum":"0123456789abcdef",)"
        R"("params":{"a":"1","b":{"c":"2"}},"ignored":true})";

    ASSERT_TRUE(AddResourceServerInfo(product.mRecord, product.mDescription, ParseJson(json)));

    const ProductDescription& d = product.mDescription;
    EXPECT_EQ(product.mRecord.mName, "Prod");
    EXPECT_EQ(d.mLatestVersion, "4.5.6");
    EXPECT_EQ(d.mPermalink, "http://h/i.dmg");
    EXPECT_EQ(d.mProductPageUrl, "http://h/page");
    EXPECT_EQ(d.mFaqUrl, "http://h/faq");
    EXPECT_EQ(d.mBuyUrl, "http://h/buy");
    EXPECT_EQ(d.mResourcesUrl, "http://h/res");
    // No resources folder was passed, so no release notes URL is produced.
    EXPECT_EQ(d.mReleaseNotesUrl, "");
    EXPECT_EQ(d.mPlatformMinVersion, "10.12");
    EXPECT_EQ(d.mPlatformMaxVersion, "14.0");
    EXPECT_EQ(d.mDisplayVersion, "macOS 10.12+");
    // The record has neither 64-bit property, so the flag stays false.
    EXPECT_FALSE(d.mIs64BitOnly);
    EXPECT_EQ(d.mSize, 4096u);
    EXPECT_EQ(d.mChecksum, "0123456789abcdef");
    EXPECT_EQ(d.mProductSku, "SKU1");
    EXPECT_EQ(d.mMajorVersion, 4);
    EXPECT_EQ(d.mParams.get<std::string>("a"), "1");
    // The params subtree is copied with its nesting, so "b.c" reaches the inner value.
    EXPECT_EQ(d.mParams.get<std::string>("b.c"), "2");
    EXPECT_TRUE(d.mComponents.empty());

    // A second description without params, links or checksum empties them again.
    ASSERT_TRUE(AddResourceServerInfo(product.mRecord, product.mDescription, ParseJson(Minimal())));
    EXPECT_TRUE(product.mDescription.mParams.empty());
    EXPECT_EQ(product.mDescription.mFaqUrl, "");
    EXPECT_EQ(product.mDescription.mChecksum, "");
    EXPECT_EQ(product.mDescription.mSize, 0u);
    // The first call named the record "Prod", and a named record keeps its name over the server's
    // "Server name".
    EXPECT_EQ(product.mRecord.mName, "Prod");
}

// The product_id 1234 is a JSON number, yet it still matches the record's "1234" compared as text;
// product_sku "prod-x" alone would not match.
TEST(AddResourceServerInfoReadTest, NumericProductIdMatchesAsText)
{
    DescribedProduct product;
    product.mRecord = ProductRecord("1234", "soft", "", "1.0", "");
    ASSERT_TRUE(
        AddResourceServerInfo(product.mRecord, product.mDescription,
                              ParseJson(R"({"product_sku":"prod-x","product_id":1234,"name":"n",)"
                                        R"("permalink":"p","version":"3.0","resources_site_link":"r"})")));
    EXPECT_EQ(product.mDescription.mProductSku, "prod-x");
}

TEST(AddResourceServerInfoReadTest, EachCallStartsComponentsAfresh)
{
    DescribedProduct product = MakeProduct("");
    ASSERT_TRUE(AddResourceServerInfo(
        product.mRecord, product.mDescription,
        ParseJson(Minimal(R"(,"components":[)" + Component("a", "1") + "," + Component("b", "2") + "]"))));
    ASSERT_EQ(product.mDescription.mComponents.size(), 2u);

    // The components from the second call replace those from the first instead of being appended
    // after them.
    ASSERT_TRUE(AddResourceServerInfo(product.mRecord, product.mDescription,
                                      ParseJson(Minimal(R"(,"components":[)" + Component("c", "3") + "]"))));
    EXPECT_EQ(ComponentNames(product), (std::vector<std::string>{"c/3"}));

    // A description with no components member empties the list.
    ASSERT_TRUE(AddResourceServerInfo(product.mRecord, product.mDescription, ParseJson(Minimal())));
    EXPECT_TRUE(product.mDescription.mComponents.empty());
}

// With no resources folder argument, release_notes_html is ignored and mReleaseNotesUrl stays
// empty.
TEST(AddResourceServerInfoReadTest, UnsetResourcesFolderWritesNoReleaseNotes)
{
    DescribedProduct product = MakeProduct("");
    ASSERT_TRUE(AddResourceServerInfo(product.mRecord, product.mDescription,
                                      ParseJson(Minimal(R"(,"release_notes_html":"<p>x</p>")"))));
    EXPECT_EQ(product.mDescription.mReleaseNotesUrl, "");
}

} // namespace
} // namespace Zandrel::UpdateManager
