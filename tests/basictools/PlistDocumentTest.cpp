/*
 * Tests PlistDocument, which reads a property list from a file path or through FromText, and the
 * lookups built on it: FindValue and GetString for keys of the top-level dict, GetBundleVersion's
 * normalising of the version, FindChildElement, ReadProductVersion and GetOsVersion. Each test
 * builds plist text with Plist and Entry and writes it into the fixture's ScratchFolder. Broken,
 * oversized, too deeply nested or blocking input must leave mTopDict null and the lookups empty
 * rather than fail. Most checks run on both the file path and FromText, so the two ways in must
 * agree.
 */
#include "basictools/LogFixture.h"

#include "basictools/PlistDocument.h"
#include "basictools/xml_tools.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Zandrel::Test
{
namespace
{

// Wraps dict content in the XML prolog, doctype and a plist root holding one top-level dict, so
// each test only varies the key/value pairs; the content is inserted verbatim and must already be
// well-formed.
std::string Plist(const std::string& dictContent)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictContent + "</dict>\n</plist>\n";
}

std::string Entry(const std::string& key, const std::string& value)
{
    // Key and value are inserted without escaping, so an entity such as "&amp;" reaches the parser
    // exactly as written.
    return "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
}

class PlistTest : public ::testing::Test
{
protected:
    std::string WritePlist(const std::string& dictContent)
    {
        // Returns the written file's path as a string, the form the PlistDocument constructor
        // takes in these tests.
        return mFolder.WriteFile("Info.plist", Plist(dictContent)).string();
    }

    // Join only names a path inside this folder, which the missing-file and FIFO tests rely on.
    ScratchFolder mFolder;
};

TEST_F(PlistTest, FindsStringValuesByExactKey)
{
    // The entity in the value checks that GetString returns decoded text: "Tool &amp; Co" comes
    // back as "Tool & Co".
    const PlistDocument plist(WritePlist(Entry("CFBundleName", "Tool &amp; Co") + Entry("Empty", "") +
                                         "  <key>Count</key>\n  <integer>3</integer>\n"));
    ASSERT_NE(plist.mTopDict, nullptr);
    EXPECT_EQ(plist.GetString("CFBundleName", "d"), "Tool & Co");
    // Keys match whole and with case, so a lowercased key or a prefix of a key falls back to the
    // default.
    EXPECT_EQ(plist.GetString("cfbundlename", "d"), "d");
    EXPECT_EQ(plist.GetString("CFBundle", "d"), "d");
    // An empty string value is found and returned as "", not replaced by the default.
    EXPECT_EQ(plist.GetString("Empty", "d"), "");
    // GetString takes only string values, so an integer gives the default even though FindValue
    // below still finds the integer element.
    EXPECT_EQ(plist.GetString("Count", "d"), "d");
    ASSERT_NE(plist.FindValue("Count"), nullptr);
    EXPECT_STREQ(plist.FindValue("Count")->name(), "integer");
}

TEST_F(PlistTest, KeyAsTheLastChildHasNoValue)
{
    const PlistDocument plist(WritePlist(Entry("A", "1") + "  <key>Last</key>\n"));
    // A key with no following sibling has no value, so FindValue returns null rather than reading
    // past the end of the dict.
    EXPECT_EQ(plist.FindValue("Last"), nullptr);
    EXPECT_EQ(plist.GetString("Last", "d"), "d");
}

TEST_F(PlistTest, UnreadableFilesGiveNoTopDict)
{
    // Broken XML, a plist root without a dict, a dict without a plist root, and an empty file.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"malformed", "<plist><dict><key>A</key><string>1</dict"},
        {"no-dict", "<plist><array/></plist>"},
        {"no-plist", "<dict><key>A</key><string>1</string></dict>"},
        {"empty", ""},
    };
    for (const auto& [name, content] : files)
    {
        const PlistDocument plist(mFolder.WriteFile(name, content).string());
        EXPECT_EQ(plist.mTopDict, nullptr) << name;
        EXPECT_EQ(plist.FindValue("A"), nullptr) << name;
        EXPECT_EQ(GetBundleVersion(plist), "") << name;
        // FromText must reject exactly what the file path rejects.
        const PlistDocument fromText = PlistDocument::FromText(content);
        EXPECT_EQ(fromText.mTopDict, nullptr) << name << " as text";
        EXPECT_EQ(GetBundleVersion(fromText), "") << name << " as text";
    }
    // A path with no file behind it also gives a null top dict rather than an exception.
    const PlistDocument missing(mFolder.Join("missing"));
    EXPECT_EQ(missing.mTopDict, nullptr);
}

// Elements nested depth deep inside the dict, after the version: the property list's deepest
// element then lies at depth + 2 ("plist", "dict").
std::string DeepPlist(std::size_t depth, const std::string& element = "array")
{
    // Opening and closing tags are added in two passes so they form one unbroken chain: depth 3
    // gives "<a><a><a></a></a></a>".
    std::string nested;
    for (std::size_t i = 0; i < depth; ++i)
        nested += "<" + element + ">";
    for (std::size_t i = 0; i < depth; ++i)
        nested += "</" + element + ">";
    // A valid version comes first, so an empty result can only mean that the depth limit rejected
    // the whole document, not that the version was missing.
    return Plist(Entry("CFBundleVersion", "1.2.3") + "  <key>Deep</key>\n  " + nested + "\n");
}

TEST_F(PlistTest, ADeeplyNestedPlistGivesNoVersionInsteadOfOverflowingTheStack)
{
    // 300,000 nested elements, in some 2 MB: the parser would recurse once per element.
    const std::string text = DeepPlist(300000, "a");
    // The text must stay under the size cap so that the depth limit, and not the size limit, is
    // what rejects it.
    ASSERT_LT(text.size(), kMaxXmlFileSize);
    const PlistDocument plist(mFolder.WriteFile("Info.plist", text).string());
    EXPECT_EQ(plist.mTopDict, nullptr);
    EXPECT_EQ(GetBundleVersion(plist), "");
    const PlistDocument fromText = PlistDocument::FromText(text);
    EXPECT_EQ(fromText.mTopDict, nullptr);
    EXPECT_EQ(GetBundleVersion(fromText), "");
}

TEST_F(PlistTest, APlistNestedJustWithinTheLimitStillReads)
{
    // Depth kMaxXmlDepth - 2 puts the deepest element exactly at kMaxXmlDepth once plist and dict
    // are counted, so it must still read; one more level reaches kMaxXmlDepth + 1 and must be
    // rejected.
    const std::string within = DeepPlist(kMaxXmlDepth - 2);
    EXPECT_EQ(GetBundleVersion(PlistDocument(mFolder.WriteFile("within.plist", within).string())), "1.2.3");
    EXPECT_EQ(GetBundleVersion(PlistDocument::FromText(within)), "1.2.3");

    const std::string over = DeepPlist(kMaxXmlDepth - 1);
    EXPECT_EQ(PlistDocument(mFolder.WriteFile("over.plist", over).string()).mTopDict, nullptr);
    EXPECT_EQ(PlistDocument::FromText(over).mTopDict, nullptr);
}

TEST_F(PlistTest, APlistOverTheSizeCapGivesNoVersion)
{
    // A version followed by blanks, to the cap and one byte past it.
    const std::string plain = Plist(Entry("CFBundleVersion", "1.2.3"));
    // Padding with blanks makes the text exactly kMaxXmlFileSize bytes long; the cap includes that
    // size, so this reads, while the single extra byte in over must not.
    const std::string atTheCap = plain + std::string(kMaxXmlFileSize - plain.size(), ' ');
    const std::string over = atTheCap + " ";
    EXPECT_EQ(GetBundleVersion(PlistDocument(mFolder.WriteFile("cap.plist", atTheCap).string())), "1.2.3");
    EXPECT_EQ(GetBundleVersion(PlistDocument::FromText(atTheCap)), "1.2.3");

    const PlistDocument plist(mFolder.WriteFile("over.plist", over).string());
    EXPECT_EQ(plist.mTopDict, nullptr);
    EXPECT_EQ(GetBundleVersion(plist), "");
    EXPECT_EQ(PlistDocument::FromText(over).mTopDict, nullptr);
}

TEST_F(PlistTest, AFifoInThePlistsPlaceGivesNoVersionWithoutWaiting)
{
    const std::string fifo = mFolder.Join("Info.plist");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Reading on another thread keeps a reader that blocks on the FIFO from hanging the test body
    // itself.
    std::future<bool> read =
        std::async(std::launch::async, [&] { return PlistDocument(fifo).mTopDict == nullptr; });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    {
        ADD_FAILURE() << "the reader waited on the FIFO";
        // If the reader is stuck, keep opening the FIFO write-only without blocking: once a reader
        // waits in open, such an open succeeds and releases it, and closing gives it end of file,
        // so the task can finish.
        while (read.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        {
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
        }
    }
    // The future from std::async waits for its task in its destructor anyway, so the task must be
    // able to end before this returns.
    EXPECT_TRUE(read.get());
}

// One row: the dict content, the version GetBundleVersion must return, and a name used both as the
// test suffix and by PrintTo.
struct BundleCase
{
    const char* name;
    std::string dict;
    std::string version;
    friend void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }
};

class BundleVersionTest : public PlistTest, public ::testing::WithParamInterface<BundleCase>
{
};

TEST_P(BundleVersionTest, NormalisesTheVersion)
{
    const PlistDocument plist(WritePlist(GetParam().dict));
    EXPECT_EQ(GetBundleVersion(plist), GetParam().version);
    // The same dict read through FromText must give the same version as the file.
    EXPECT_EQ(GetBundleVersion(PlistDocument::FromText(Plist(GetParam().dict))), GetParam().version)
        << "as text";
}

BundleCase Version(const char* name, const std::string& value, const std::string& expected)
{
    // Builds a case that sets only CFBundleVersion to value.
    return BundleCase{name, Entry("CFBundleVersion", value), expected};
}

// Dots split the version and empty pieces are dropped. At least three leading pieces must start
// with a number, which is read without leading zeros or blanks and stops at other text, so
// "1.2.3b4" gives "1.2.3". A fourth piece is kept only if numeric, and a fifth is ignored. Pieces
// are read as unsigned 64-bit, so "-1" becomes the largest value, while a piece beyond that range
// empties the result. An empty or non-string CFBundleVersion falls back to
// CFBundleShortVersionString, and a present one wins whatever the order.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleVersionTest,
    ::testing::Values(
        Version("Plain", "1.2.3", "1.2.3"), Version("LeadingZeros", "01.002.3", "1.2.3"),
        Version("Four", "1.2.3.4", "1.2.3.4"), Version("BadFourthIsDropped", "1.2.3.x", "1.2.3"),
        Version("FifthIgnored", "1.2.3.4.5", "1.2.3.4"), Version("TrailingTextInAPiece", "1.2.3b4", "1.2.3"),
        Version("TwoPieces", "1.2", ""), Version("StartsWithALetter", "v1.2.3", ""),
        Version("EmptyPieces", "1..2.3", "1.2.3"), Version("OuterDots", ".1.2.3.", "1.2.3"),
        Version("LeadingBlank", " 7.8.9", "7.8.9"),
        Version("MinusWraps", "-1.0.0", "18446744073709551615.0.0"),
        Version("TooBig", "99999999999999999999.1.1", ""),
        BundleCase{"EmptyFallsBackToShortVersion",
                   Entry("CFBundleVersion", "") + Entry("CFBundleShortVersionString", "4.5.6"), "4.5.6"},
        BundleCase{"NonStringFallsBackToShortVersion",
                   "  <key>CFBundleVersion</key>\n  <integer>5</integer>\n" +
                       Entry("CFBundleShortVersionString", "4.5.6"),
                   "4.5.6"},
        BundleCase{"BundleVersionWins",
                   Entry("CFBundleShortVersionString", "4.5.6") + Entry("CFBundleVersion", "1.2.3"), "1.2.3"},
        BundleCase{"KeysAreCaseSensitive", Entry("cfbundleversion", "1.2.3"), ""},
        BundleCase{"NoVersion", Entry("CFBundleName", "x"), ""}),
    [](const ::testing::TestParamInfo<BundleCase>& info) { return std::string(info.param.name); });

TEST_F(PlistTest, FindChildElementMatchesNamesExactly)
{
    const PlistDocument plist(WritePlist(Entry("A", "1")));
    ASSERT_NE(plist.mTopDict, nullptr);
    // The name is passed with its length; the call returns the first child whose name matches and
    // the name it matched.
    const auto [key, keyName] = FindChildElement(plist.mTopDict, "key", 3);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key->value(), "A");
    EXPECT_EQ(keyName, "key");
    // "ke" does not match the element "key", so a name that is only a prefix finds nothing.
    EXPECT_EQ(FindChildElement(plist.mTopDict, "ke", 2).first, nullptr);
    // Only the given six characters are compared, so "stringX" with length 6 finds the string
    // element after the key.
    EXPECT_EQ(FindChildElement(plist.mTopDict, "stringX", 6).first, key->next_sibling());
    // An empty name with length 0 matches the first child.
    EXPECT_EQ(FindChildElement(plist.mTopDict, "", 0).first, key);
    EXPECT_EQ(FindChildElement(nullptr, "key", 3).first, nullptr);
}

TEST_F(PlistTest, ProductVersionMustBeAString)
{
    EXPECT_EQ(ReadProductVersion(PlistDocument(WritePlist(Entry("ProductVersion", "10.15.7")))), "10.15.7");
    // A missing key throws std::out_of_range and a value that is not a string throws
    // std::invalid_argument, each with its own message.
    try
    {
        ReadProductVersion(PlistDocument(WritePlist(Entry("Other", "1"))));
        ADD_FAILURE() << "nothing thrown";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "ProductVersion not found");
    }
    try
    {
        ReadProductVersion(PlistDocument(WritePlist("  <key>ProductVersion</key>\n  <real>10.1</real>\n")));
        ADD_FAILURE() << "nothing thrown";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "ProductVersion is not a string");
    }
}

TEST(OsVersionTest, WithoutTheSystemVersionFileIsEmpty)
{
    // On a machine that has the system version file, GetOsVersion would return a real version, so
    // the test cannot expect "".
    if (boost::filesystem::exists("/System/Library/CoreServices/SystemVersion.plist"))
        GTEST_SKIP() << "this machine has a system version file";
    EXPECT_EQ(GetOsVersion(), "");
}

} // namespace
} // namespace Zandrel::Test
