/*
 * Tests the update manager's Scanner. It reads a JSON definition of products, each keyed by
 * product_id or sku plus a type, fills what a product lacks from named templates ("macros"), and
 * turns each product's rules into version finders. The fixture points HOME at a scratch folder, so
 * <user> paths land there, and it captures the log so tests can count warnings and errors.
 * Parameterized tables cover how definition files fail and the static helpers for booleans, keys,
 * macro words, platform strings and rules. Single tests cover templates, Load replacing state,
 * duplicate keys and Find scanning again on every call.
 */
#include "scanner/ScannerTestSupport.h"

#include "basictools/Exception.h"
#include "basictools/StringTools.h"
#include "updatemanager/src/scanner/RegKeyVersionFinder.h"
#include "updatemanager/src/scanner/Scanner.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

using namespace Zandrel::UpdateManager;
using Zandrel::Test::LogCapture;
using Zandrel::Test::ScratchFolder;
using Zandrel::Test::WriteFile;
using Tree = Scanner::Tree;

namespace
{

// read_json throws on malformed text, so this is used only for inline fixtures that are known to
// parse.
Tree ParseJson(const std::string& text)
{
    std::istringstream stream(text);
    Tree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

// A product_id ends up in mSku as text, so rows read like "42/soft" as well as "A/soft".
std::vector<std::string> KeysOf(const std::vector<ProductRecord>& records)
{
    std::vector<std::string> keys;
    for (const auto& record : records)
        keys.push_back(record.mKey.mSku + "/" + record.mKey.mType);
    return keys;
}

// The type defaults to "soft", the type the scanner gives products that name none.
ProductKey Key(const std::string& sku, const std::string& type = "soft")
{
    return ProductKey(sku, type);
}

// The exact text of the ptree_error that GetProductKey throws. Log messages for bad products and a
// bad self key end with it.
const std::string kKeyRule = "product requires product_id (int) OR sku (string).";

// A private home folder (HOME points at it) and a definition file beside it.
class ScannerFixture : public testing::Test
{
protected:
    // mFolder is declared before mHome, so it exists when mHome is built from it. SetHome makes
    // <user> expand under this folder.
    ScannerFixture() : mHome(mFolder.Join("home"))
    {
        boost::filesystem::create_directories(mHome);
        Zandrel::Test::SetHome(mHome);
    }

    std::string WriteDefinition(const std::string& json)
    {
        const std::string path = mFolder.Join("scanner.json");
        WriteFile(path, json);
        return path;
    }

    std::string InHome(const std::string& name) const { return mHome + "/" + name; }

    // Given the empty text, Count matches every message of that level, so this adds up all
    // warnings and errors.
    std::size_t Problems() const
    {
        return mLog.Count(LogLevel::Warning, "") + mLog.Count(LogLevel::Error, "");
    }

    ScratchFolder mFolder;
    std::string mHome;
    LogCapture mLog;
};

// One row of the failure table: a definition file and how its reading ends.
struct DefinitionCase
{
    std::string name;
    // The angle-bracket words can't be mistaken for JSON, since no JSON text starts with '<'.
    std::string content; // kMissing and kFolder stand for no file and a folder
    bool loaded;
    // An int rather than a LogLevel, so -1 can mean that no warning or error is logged.
    int level;           // of the expected message; -1 when no warning or error is expected
    std::string message; // start of the message; "{path}" stands for the file's path
    std::vector<std::string> keys;
    std::string version = "";
};

const std::string kMissing = "<missing>";
const std::string kFolder = "<folder>";

void PrintTo(const DefinitionCase& row, std::ostream* out)
{
    *out << row.name;
}

class DefinitionFileTest : public ScannerFixture, public testing::WithParamInterface<DefinitionCase>
{
};

TEST_P(DefinitionFileTest, ReadsWhatItCanAndNeverThrows)
{
    const DefinitionCase& row = GetParam();
    // The same path WriteDefinition uses. In the folder case a directory sits there in place of a
    // file.
    const std::string path = mFolder.Join("scanner.json");
    if (row.content == kFolder)
        boost::filesystem::create_directories(path);
    else if (row.content != kMissing)
        WriteDefinition(row.content);
    // An empty path reads nothing, as EmptyPathReadsNothing shows, so everything checked below
    // comes from Load.
    Scanner scanner("", "mac");

    EXPECT_EQ(scanner.Load(path), row.loaded);

    if (row.level < 0)
        EXPECT_EQ(Problems(), 0u);
    else
        EXPECT_EQ(mLog.Count(row.level, ReplaceAll(row.message, "{path}", path)), 1u);
    EXPECT_EQ(KeysOf(scanner.CompleteScan()), row.keys);
    EXPECT_EQ(scanner.GetDefinitionVersion(), row.version);
}

const std::string kParseError = " Caught exception while parsing json file {path}: {path}";
const std::string kNoScanner = "'scanner' node not found in scanner definition file: ";
const std::string kBadProduct = "Bad scanner definition for product '";

// Reading order shows in these rows. NoScanner still keeps version "7", and SelfWithBothKeys keeps
// version "2" yet loads no products, so a bad self key stops everything after it.
// ScannerIsAnObject treats the object's members like array items and ignores their names.
// SortedByKey trims " 0042 " to 42 and orders the keys as text, so "42/soft" comes before "a/t".
// 99999999999 is above 2147483647 and counts as no key. A product without a name is reported with
// an empty name.
INSTANTIATE_TEST_SUITE_P(
    Files, DefinitionFileTest,
    testing::Values(
        DefinitionCase{"Missing",
                       kMissing,
                       false,
                       LogLevel::Warning,
                       "Could not find scanner definition file: {path}",
                       {}},
        DefinitionCase{"AFolder", kFolder, false, LogLevel::Error, kParseError + ": cannot read file", {}},
        DefinitionCase{"NotJson", "scanner: []", false, LogLevel::Error, kParseError + "(1): ", {}},
        DefinitionCase{"Empty", "", false, LogLevel::Error, kParseError + "(1): ", {}},
        DefinitionCase{"NestedTooDeep",
                       "{\"scanner\": " + std::string(100000, '['),
                       false,
                       LogLevel::Error,
                       kParseError + "(1): nesting too deep",
                       {}},
        DefinitionCase{"EmptyScanner", R"({"scanner": []})", true, -1, "", {}},
        DefinitionCase{"NoScanner",
                       R"({"version": "7"})",
                       true,
                       LogLevel::Error,
                       kNoScanner + "No such node (scanner)",
                       {},
                       "7"},
        DefinitionCase{
            "RootIsAnArray", R"([1, 2])", true, LogLevel::Error, kNoScanner + "No such node (scanner)", {}},
        DefinitionCase{"ScannerIsText", R"({"scanner": "x"})", true, -1, "", {}},
        DefinitionCase{
            "ScannerIsAnObject",
            R"({"scanner": {"a": {"sku": "A", "name": "A"}, "b": {"product_id": 2, "name": "B"}}})", true, -1,
            "", std::vector<std::string>{"2/soft", "A/soft"}},
        DefinitionCase{"SortedByKey",
                       R"({"scanner": [{"sku": "b", "name": "B"}, {"product_id": " 0042 ", "name": "X"},
                                       {"sku": "a", "type": "t", "name": "A"}]})",
                       true, -1, "", std::vector<std::string>{"42/soft", "a/t", "b/soft"}},
        DefinitionCase{"SelfWithBothKeys",
                       R"({"version": "2", "self": {"sku": "s", "product_id": 1},
                           "scanner": [{"sku": "A", "name": "A"}]})",
                       true,
                       LogLevel::Error,
                       kNoScanner + kKeyRule,
                       {},
                       "2"},
        DefinitionCase{"SelfWithoutKey",
                       R"({"self": {"type": "x"}, "scanner": [{"sku": "A", "name": "A"}]})",
                       true,
                       LogLevel::Error,
                       kNoScanner + kKeyRule,
                       {}},
        DefinitionCase{"ProductWithoutKey", R"({"scanner": [{"name": "N"}, {"sku": "B", "name": "B"}]})",
                       true, LogLevel::Warning, kBadProduct + "N': " + kKeyRule,
                       std::vector<std::string>{"B/soft"}},
        DefinitionCase{"ProductWithBothKeys",
                       R"({"scanner": [{"sku": "A", "product_id": 1, "name": "N"}]})",
                       true,
                       LogLevel::Warning,
                       kBadProduct + "N': " + kKeyRule,
                       {}},
        DefinitionCase{"ProductIdNotAnInteger",
                       R"({"scanner": [{"product_id": "12a", "name": "N"}]})",
                       true,
                       LogLevel::Warning,
                       kBadProduct + "N': " + kKeyRule,
                       {}},
        DefinitionCase{"ProductIdTooLarge",
                       R"({"scanner": [{"product_id": 99999999999, "name": "N"}]})",
                       true,
                       LogLevel::Warning,
                       kBadProduct + "N': " + kKeyRule,
                       {}},
        DefinitionCase{"ProductWithoutName", R"({"scanner": [{"sku": "A"}, {"sku": "B", "name": "B"}]})",
                       true, LogLevel::Warning, kBadProduct + "': No such node (name)",
                       std::vector<std::string>{"B/soft"}},
        DefinitionCase{"ProductIsNotAnObject",
                       R"({"scanner": [5]})",
                       true,
                       LogLevel::Warning,
                       kBadProduct + "': " + kKeyRule,
                       {}},
        // The template's name does not show: only the node's own name is reported.
        DefinitionCase{
            "SkuOverTemplateProductId",
            R"({"macros": {"m": {"product_id": 1, "name": "T"}}, "scanner": [{"macro": "m", "sku": "A"}]})",
            true,
            LogLevel::Warning,
            kBadProduct + "': " + kKeyRule,
            {}},
        // A template never names another template.
        DefinitionCase{
            "MacroInsideTemplateIgnored",
            R"({"macros": {"m": {"macro": "absent", "name": "T"}}, "scanner": [{"macro": "m", "sku": "A"}]})",
            true, -1, "", std::vector<std::string>{"A/soft"}},
        DefinitionCase{"EmptyMacroNameMeansNone", R"({"scanner": [{"macro": "", "sku": "A", "name": "A"}]})",
                       true, -1, "", std::vector<std::string>{"A/soft"}}),
    [](const testing::TestParamInfo<DefinitionCase>& info) { return info.param.name; });

// Find on an unknown key returns a record with that key and NotInstalledVersion rather than
// throwing, and still logs the search.
TEST_F(ScannerFixture, EmptyPathReadsNothing)
{
    Scanner scanner("", "mac");

    EXPECT_EQ(mLog.CountAll(), 0u);
    EXPECT_FALSE(scanner.Contains(Key("A")));
    EXPECT_TRUE(scanner.CompleteScan().empty());
    const ProductRecord record = scanner.Find(Key("A"));
    EXPECT_EQ(record.mKey, Key("A"));
    EXPECT_EQ(record.mName, "");
    EXPECT_EQ(record.mVersion, NotInstalledVersion);
    EXPECT_TRUE(record.mUninstallers.empty());
    EXPECT_FALSE(record.mHasUninstaller);
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "Searching for (A, soft)"));
}

TEST_F(ScannerFixture, ReadsVersionAndSelfKey)
{
    // A product_id of 5 becomes the key ("5", "soft").
    Scanner byId(WriteDefinition(R"({"version": "3.1", "self": {"product_id": 5}, "scanner": []})"), "mac");
    EXPECT_EQ(byId.GetDefinitionVersion(), "3.1");
    EXPECT_EQ(byId.GetSelfKey(), Key("5"));

    Scanner bySku(WriteDefinition(R"({"self": {"sku": "me", "type": "tool"}, "scanner": []})"), "mac");
    EXPECT_EQ(bySku.GetDefinitionVersion(), "");
    EXPECT_EQ(bySku.GetSelfKey(), Key("me", "tool"));
}

TEST_F(ScannerFixture, UnknownTemplateThrowsFromTheConstructor)
{
    const std::string path = WriteDefinition(R"({"macros": {"m": {"name": "T"}},
                                                 "scanner": [{"macro": "Nope", "sku": "A"}]})");
    try
    {
        Scanner scanner(path, "mac");
        // Reached only if the constructor returns normally, which the test treats as a failure.
        FAIL() << "no exception";
    }
    catch (const Zandrel::CException& e)
    {
        // The message ends with a source location, so this expectation depends on where the throw
        // sits in Scanner.
        EXPECT_STREQ(e.what(),
                     "Scanner definition file: Unknown macro Nope(updatemanager/src/scanner/Scanner:180)");
    }
    EXPECT_TRUE(mLog.Has(LogLevel::Error, "Scanner definition file: Unknown macro Nope"));
}

TEST_F(ScannerFixture, UnknownTemplateDuringLoadKeepsEarlierProductsFindable)
{
    const std::string path =
        WriteDefinition(R"({"scanner": [{"sku": "b", "name": "B"}, {"sku": "a", "name": "A"},
                                                             {"macro": "Nope", "sku": "c"}]})");
    Scanner scanner("", "mac");

    // Products are added as they are read, so b and a stay findable while c, whose template is
    // unknown, does not.
    EXPECT_THROW(scanner.Load(path), Zandrel::CException);

    EXPECT_TRUE(scanner.Contains(Key("a")));
    EXPECT_FALSE(scanner.Contains(Key("c")));
    EXPECT_EQ(scanner.Find(Key("a")).mName, "A");
    EXPECT_EQ(scanner.Find(Key("b")).mName, "B");
}

TEST_F(ScannerFixture, TemplateFillsWhatTheProductLacks)
{
    Zandrel::Test::MakeBundle(InHome("T.app"), "1.2.3");
    // The template supplies the name "T", so <name> in the template's rule expands to T.app. The
    // text "true" counts as a boolean.
    Scanner scanner(WriteDefinition(R"({"macros": {"m": {"name": "T", "get_resources": false,
                                                          "macARM_patch_needed": "true",
                                                          "rules": [{"file": "<user><name>.app"}]}},
                                        "scanner": [{"macro": "m", "sku": "S"}]})"),
                    "mac");

    const ProductRecord record = scanner.Find(Key("S"));

    EXPECT_EQ(record.mName, "T");
    EXPECT_FALSE(record.mGetResources);
    EXPECT_TRUE(record.mMacArmPatchNeeded);
    EXPECT_EQ(record.mVersion, "1.2.3");
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "1 scan rules to find (S,soft)"));
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "Searching for S, Found T/1.2.3"));
}

TEST_F(ScannerFixture, ProductsOwnEmptyRuleListHidesTheTemplates)
{
    Zandrel::Test::MakeBundle(InHome("T.app"), "1.2.3");
    Scanner scanner(
        WriteDefinition(R"({"macros": {"m": {"name": "T", "rules": [{"file": "<user><name>.app"}]}},
                                        "scanner": [{"macro": "m", "sku": "S", "rules": []}]})"),
        "mac");

    // An empty rules list of the product's own replaces the template's list, leaving 0 rules and
    // no version.
    EXPECT_EQ(scanner.Find(Key("S")).mVersion, NotInstalledVersion);
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "0 scan rules to find (S,soft)"));
}

TEST_F(ScannerFixture, PropertiesMergeOverTheTemplates)
{
    // The product's properties are put over the template's by path. b becomes 3 and c is added.
    // "d.e" makes a child e under a new d that holds no text. "a." adds a child with an empty name
    // under a, while a keeps its text "1".
    Scanner scanner(WriteDefinition(R"({"macros": {"m": {"name": "T", "properties": {"a": 1, "b": 2}}},
                                        "scanner": [{"macro": "m", "sku": "S",
                                                     "properties": {"b": 3, "c": 4, "d.e": 5, "a.": 6}}]})"),
                    "mac");

    const Tree& properties = scanner.Find(Key("S")).mProperties;

    std::vector<std::string> names;
    for (const auto& [name, value] : properties)
        names.push_back(name + "=" + value.data());
    // The list comes out as "a=1", "b=3", "c=4" and "d=" because only top-level names are listed,
    // with each node's own text.
    EXPECT_EQ(names, (std::vector<std::string>{"a=1", "b=3", "c=4", "d="}));
    EXPECT_EQ(properties.get<std::string>("d.e"), "5");
    EXPECT_EQ(properties.get_child("a").front().first, "");
    EXPECT_EQ(properties.get_child("a").front().second.data(), "6");
}

struct BoolCase
{
    std::string node;
    std::string tmpl;
    bool defaultValue;
    bool expected;
};

void PrintTo(const BoolCase& row, std::ostream* out)
{
    *out << row.node << " over " << row.tmpl;
}

class GetBoolTest : public testing::TestWithParam<BoolCase>
{
};

TEST_P(GetBoolTest, ReadsBooleansOrFallsBack)
{
    const BoolCase& row = GetParam();

    EXPECT_EQ(Scanner::GetBool("flag", ParseJson(row.node), ParseJson(row.tmpl), row.defaultValue),
              row.expected);
}

// Only true, false, "1" and "0" are recognized, after trimming spaces and tabs, so "\t0 " gives
// false. "True", 2, "01", "+1", "-0", "maybe" and an object are not recognized, so the template's
// value is used when it has one, else the default. For example, "maybe" over a template's false
// gives false, and "00" over "1" gives true.
INSTANTIATE_TEST_SUITE_P(Values, GetBoolTest,
                         testing::Values(BoolCase{R"({"flag": true})", "{}", false, true},
                                         BoolCase{R"({"flag": "false"})", "{}", true, false},
                                         BoolCase{R"({"flag": "1"})", "{}", false, true},
                                         BoolCase{R"({"flag": 0})", "{}", true, false},
                                         BoolCase{R"({"flag": " true "})", "{}", false, true},
                                         BoolCase{R"({"flag": "maybe"})", "{}", true, true},
                                         BoolCase{R"({"flag": "maybe"})", R"({"flag": false})", true, false},
                                         BoolCase{R"({"flag": 2})", "{}", false, false},
                                         BoolCase{R"({"flag": "True"})", "{}", false, false},
                                         BoolCase{R"({"flag": "01"})", "{}", false, false},
                                         BoolCase{R"({"flag": "+1"})", "{}", false, false},
                                         BoolCase{R"({"flag": "-0"})", "{}", true, true},
                                         BoolCase{R"({"flag": "00"})", R"({"flag": "1"})", false, true},
                                         BoolCase{R"({"flag": "\t0 "})", "{}", true, false},
                                         BoolCase{R"({"flag": {"x": 1}})", "{}", true, true},
                                         BoolCase{"{}", R"({"flag": true})", false, true},
                                         BoolCase{"{}", "{}", true, true}));

struct KeyCase
{
    std::string node;
    std::string tmpl;
    // std::nullopt means GetProductKey is expected to throw the key rule.
    std::optional<std::pair<std::string, std::string>> expected; // nothing: the key rule is broken
};

void PrintTo(const KeyCase& row, std::ostream* out)
{
    *out << row.node << " over " << row.tmpl;
}

class GetProductKeyTest : public testing::TestWithParam<KeyCase>
{
};

TEST_P(GetProductKeyTest, TakesExactlyOneOfProductIdAndSku)
{
    const KeyCase& row = GetParam();
    const Tree node = ParseJson(row.node);
    const Tree tmpl = ParseJson(row.tmpl);

    // Error rows return after the try block, so the comparison below runs only for rows that hold
    // a key.
    if (!row.expected)
    {
        try
        {
            Scanner::GetProductKey(node, tmpl);
            FAIL() << "no error";
        }
        catch (const boost::property_tree::ptree_error& e)
        {
            EXPECT_EQ(e.what(), kKeyRule);
        }
        return;
    }
    EXPECT_EQ(Scanner::GetProductKey(node, tmpl), Key(row.expected->first, row.expected->second));
}

using KeyPair = std::pair<std::string, std::string>;

// Node and template are combined before the rule is checked. The node's type "t" wins over the
// template's "u", and a node's sku with a template's product_id breaks the rule. 2147483648, one
// above the largest 32-bit int, and 4.5 are rejected, while -7 is kept.
INSTANTIATE_TEST_SUITE_P(
    Nodes, GetProductKeyTest,
    testing::Values(KeyCase{R"({"product_id": 42})", "{}", KeyPair{"42", "soft"}},
                    KeyCase{R"({"product_id": "0042"})", "{}", KeyPair{"42", "soft"}},
                    KeyCase{R"({"product_id": -7, "type": "hw"})", "{}", KeyPair{"-7", "hw"}},
                    KeyCase{R"({"sku": "ABC", "type": "tool"})", "{}", KeyPair{"ABC", "tool"}},
                    KeyCase{R"({"sku": 7})", "{}", KeyPair{"7", "soft"}},
                    KeyCase{R"({"sku": "S"})", R"({"type": "t"})", KeyPair{"S", "t"}},
                    KeyCase{R"({"type": "t"})", R"({"product_id": 9, "type": "u"})", KeyPair{"9", "t"}},
                    // A product_id that is not an integer counts as absent, so the template's is used.
                    KeyCase{R"({"product_id": "x"})", R"({"product_id": 3})", KeyPair{"3", "soft"}},
                    KeyCase{R"({"sku": "S"})", R"({"product_id": 3})", std::nullopt},
                    KeyCase{R"({"sku": "S", "product_id": 3})", "{}", std::nullopt},
                    KeyCase{R"({"product_id": 2147483648})", "{}", std::nullopt},
                    KeyCase{R"({"product_id": 4.5})", "{}", std::nullopt},
                    KeyCase{"{}", "{}", std::nullopt}));

struct ProductMacroCase
{
    std::string text;
    std::string expected;
};

void PrintTo(const ProductMacroCase& row, std::ostream* out)
{
    *out << row.text;
}

class ExpandProductMacrosTest : public testing::TestWithParam<ProductMacroCase>
{
};

TEST_P(ExpandProductMacrosTest, ReplacesRecordWords)
{
    // The name itself holds "<sku>", to show that text taken from the record is not expanded a
    // second time.
    ProductRecord record(Key("S1", "tool"), "Nm<sku>", "", "");
    record.mProperties =
        ParseJson(R"({"foo": "F", "dup": "1", "dup": "2", "path": "<data>", "a": {"b": "AB"}})");

    EXPECT_EQ(Scanner::ExpandProductMacros(GetParam().text, record), GetParam().expected);
}

// A word runs from '<' to the next '>' and is looked up by its exact, case-sensitive name, so
// "<x<foo>" asks for "x<foo" and stays as it is. Unknown names and the duplicated "dup" are left
// unchanged. <a> gives "", the text of a node that has only children. <product_id> gives the sku
// text.
INSTANTIATE_TEST_SUITE_P(
    Texts, ExpandProductMacrosTest,
    testing::Values(ProductMacroCase{"<name>.app", "Nm<sku>.app"},
                    ProductMacroCase{"<sku>-<product_id>", "S1-S1"}, ProductMacroCase{"<type>", "tool"},
                    ProductMacroCase{"x<foo>y", "xFy"}, ProductMacroCase{"<dup>", "<dup>"},
                    ProductMacroCase{"<none>", "<none>"}, ProductMacroCase{"<Name>", "<Name>"},
                    ProductMacroCase{"<name", "<name"}, ProductMacroCase{"<foo><name", "F<name"},
                    ProductMacroCase{"<path>", "<data>"}, ProductMacroCase{"<a>", ""},
                    ProductMacroCase{"<x<foo>", "<x<foo>"}, ProductMacroCase{"", ""}));

struct StringCase
{
    std::string suffix;
    std::string node;
    std::string tmpl;
    std::string expected; // "{home}" stands for HOME
};

void PrintTo(const StringCase& row, std::ostream* out)
{
    *out << row.node << " over " << row.tmpl << " for " << row.suffix;
}

class GetStringTest : public ScannerFixture, public testing::WithParamInterface<StringCase>
{
};

TEST_P(GetStringTest, TakesThePlatformTextAndExpandsMacros)
{
    const StringCase& row = GetParam();
    // The suffix picks a member of a per-platform object. With "" such objects give "", while
    // plain text still comes through.
    const Scanner scanner("", row.suffix);
    ProductRecord record(Key("S"), "Nm", "", "");
    // This property is used only by the last row, to show that its "<data>" is not expanded.
    record.mProperties = ParseJson(R"({"where": "<data>"})");

    EXPECT_EQ(scanner.GetString("value", ParseJson(row.node), ParseJson(row.tmpl), record),
              ReplaceAll(row.expected, "{home}", mHome));
}

INSTANTIATE_TEST_SUITE_P(
    Values, GetStringTest,
    testing::Values(StringCase{"mac", R"({"value": "a;b"})", "{}", "a;b"},
                    StringCase{"mac", R"({"value": {"mac": "m", "win": "w"}})", "{}", "m"},
                    StringCase{"mac", R"({"value": {"win": "w"}})", "{}", ""},
                    StringCase{"", R"({"value": {"mac": "m"}})", "{}", ""},
                    StringCase{"", R"({"value": "plain"})", "{}", "plain"},
                    StringCase{"mac", "{}", R"({"value": "from template"})", "from template"},
                    StringCase{"mac", R"({"value": "own"})", R"({"value": "template"})", "own"},
                    StringCase{"mac", R"({"value": 12})", "{}", "12"}, StringCase{"mac", "{}", "{}", ""},
                    StringCase{"mac", R"({"value": "<user><name>.plist"})", "{}", "{home}/Nm.plist"},
                    // Path macros come first, so a property holding one stays as it is.
                    StringCase{"mac", R"({"value": "<where>"})", "{}", "<data>"}));

// <dir> first becomes "<user>app", and only then is <user> expanded, so the rule reads
// HOME/app/v.json.
TEST_F(ScannerFixture, RulePathsGetProductMacrosBeforePathMacros)
{
    WriteFile(InHome("app/v.json"), R"({"version": "5.0.1"})");
    Scanner scanner(
        WriteDefinition(R"({"scanner": [{"sku": "S", "name": "N", "properties": {"dir": "<user>app"},
                                                     "rules": [{"json": "<dir>/v.json"}]}]})"),
        "mac");

    EXPECT_EQ(scanner.Find(Key("S")).mVersion, "5.0.1");
}

// The mac text is split at ';' and the empty piece between ";;" is dropped. u1 does not exist and
// u2 does, so the uninstaller found is at index 1.
TEST_F(ScannerFixture, ReadsUninstallersForThePlatformAndLooksForThem)
{
    WriteFile(InHome("version.json"), R"({"version": "2.0.0"})");
    WriteFile(InHome("u2"), "");
    Scanner scanner(WriteDefinition(R"({"scanner": [{"sku": "S", "name": "N",
                                        "uninstaller": {"mac": "<user>u1;;<user>u2", "win": "C:\\u.exe"},
                                        "uninstaller_min_version": "1.0", "prefs_path": {"mac": "<user><sku>.plist"},
                                        "rules": [{"json": "<user>version.json"}]}]})"),
                    "mac");

    const ProductRecord record = scanner.Find(Key("S"));

    EXPECT_EQ(record.mUninstallers, (std::vector<std::string>{InHome("u1"), InHome("u2")}));
    EXPECT_EQ(record.mUninstallerMinVersion, "1.0");
    EXPECT_EQ(record.mPrefsPath, InHome("S.plist"));
    EXPECT_TRUE(record.mHasUninstaller);
    EXPECT_EQ(record.mUninstallerIndex, 1u);
}

// For "mac" the platform list comes first, giving 2 rules, and its json finder answers 2.0.0. With
// the common suffix only the file rule is left, and it gives the bundle's 1.0.0.
TEST_F(ScannerFixture, PlatformListComesBeforeTheCommonList)
{
    Zandrel::Test::MakeBundle(InHome("N.app"), "1.0.0");
    WriteFile(InHome("version.json"), R"({"version": "2.0.0"})");
    const std::string path = WriteDefinition(R"({"scanner": [{"sku": "S", "name": "N",
                                                              "rules_mac": [{"json": "<user>version.json"}],
                                                              "rules": [{"file": "<user>N.app"}]}]})");

    Scanner mac(path, "mac");
    EXPECT_EQ(mac.Find(Key("S")).mVersion, "2.0.0");
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "2 scan rules to find (S,soft)"));

    Scanner common(path, "");
    EXPECT_EQ(common.Find(Key("S")).mVersion, "1.0.0");
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "1 scan rules to find (S,soft)"));
}

struct RuleCase
{
    std::string name;
    std::string rules; // the value of "rules"
    std::size_t finders;
    std::string warning; // "" for none
};

void PrintTo(const RuleCase& row, std::ostream* out)
{
    *out << row.name;
}

class RuleKindTest : public ScannerFixture, public testing::WithParamInterface<RuleCase>
{
};

TEST_P(RuleKindTest, AddsOneFinderPerKnownRule)
{
    const RuleCase& row = GetParam();

    Scanner scanner(
        WriteDefinition(R"({"scanner": [{"sku": "S", "name": "N", "rules": )" + row.rules + "}]}"), "mac");

    // The count is read from the info log, because the finders themselves are not visible through
    // Scanner.
    EXPECT_TRUE(mLog.Has(LogLevel::Info, std::to_string(row.finders) + " scan rules to find (S,soft)"));
    if (row.warning.empty())
        EXPECT_EQ(Problems(), 0u);
    else
        EXPECT_EQ(mLog.Count(LogLevel::Warning, row.warning), 1u);
    EXPECT_TRUE(scanner.Contains(Key("S")));
}

const std::string kMissingString = "Missing a string in RegkeyVersionFinder definition in json 'regkey'";

// Only a rule object's first member decides its kind, and an array item has an empty name. A
// regkey needs an array of two or three texts. A "rules" value that is not a list adds nothing and
// warns of nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleKindTest,
    testing::Values(
        RuleCase{"FileAndJson", R"([{"file": "a.app"}, {"json": "b.json"}])", 2, ""},
        RuleCase{"OnlyTheFirstMemberCounts", R"([{"file": "a.app", "json": "b.json", "bogus": 1}])", 1, ""},
        RuleCase{"EmptyRuleAddsNothing", R"([{}])", 0, ""},
        RuleCase{"KindIsCaseSensitive", R"([{"File": "a.app"}])", 0, "Could not add Unknown Rule 'File'"},
        RuleCase{"UnknownKindThenKnown", R"([{"plist": "x"}, {"json": "b.json"}])", 1,
                 "Could not add Unknown Rule 'plist'"},
        RuleCase{"RuleAsArray", R"([["file", "a.app"]])", 0, "Could not add Unknown Rule ''"},
        RuleCase{"RegKeyOfOneText", R"([{"regkey": ["HKLM/Software/Zandrel"]}])", 0, kMissingString},
        RuleCase{"RegKeyOfFourTexts", R"([{"regkey": ["a", "b", "c", "d"]}])", 0, kMissingString},
        RuleCase{"RegKeyOfText", R"([{"regkey": "HKLM/Software/Zandrel"}])", 0, kMissingString},
        RuleCase{"RegKeyOfTwoTexts", R"([{"regkey": ["HKLM/Software/Zandrel", "Version"]}])", 1, ""},
        RuleCase{"RegKeyOfThreeTexts", R"([{"regkey": ["HKLM/Software/Zandrel", "Version", "x"]}])", 1, ""},
        RuleCase{"RulesNotAList", R"("file")", 0, ""}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

TEST(AddRuleTest, RegKeyTextsAreDecodedFromUtf8)
{
    Tree texts;
    for (const char* text :
         {"HKLM/Soft/Zandr\xc3\xa9l", "Ver\xe2\x82\xac", "\xf0\x9f\x98\x80\xff\xed\xa0\x80"})
        texts.push_back({"", Tree(text)});
    Tree rule;
    rule.push_back({"regkey", texts});
    VersionFinderSet set;

    // AddRule is called directly, so the finder it builds can be inspected.
    Scanner::AddRule(set, rule, ProductRecord(Key("S"), "N", "", ""));

    ASSERT_EQ(set.mFinders.size(), 1u);
    const auto* finder = dynamic_cast<const RegKeyVersionFinder*>(set.mFinders.front().get());
    ASSERT_NE(finder, nullptr);
    // The first text is split at its last '/' into key path and key name. The second text becomes
    // the value name and the third the extra text.
    EXPECT_EQ(finder->GetKeyPath(), L"HKLM/Soft");
    EXPECT_EQ(finder->GetKeyName(), L"Zandr\u00e9l");
    EXPECT_EQ(finder->GetValueName(), L"Ver\u20ac");
    // A malformed byte and an encoded surrogate each become the replacement character.
    EXPECT_EQ(finder->GetExtraText(), std::wstring(L"\U0001F600") + L"\uFFFD\uFFFD");
}

// Both S entries keep their own rule lists (1 and 2 rules), yet both report the json finder's
// 4.0.0, so they share one finder set. Only the S pair is reported as a duplicate.
TEST_F(ScannerFixture, DuplicateKeysShareOneFinderSet)
{
    WriteFile(InHome("version.json"), R"({"version": "4.0.0"})");
    Scanner scanner(
        WriteDefinition(R"({"scanner": [{"sku": "S", "name": "First", "rules": [{"file": "<user>x.app"}]},
                                                    {"sku": "T", "name": "T1"}, {"sku": "T", "name": "T2"},
                                                    {"sku": "S", "name": "Second",
                                                     "rules": [{"json": "<user>version.json"}]}]})"),
        "mac");

    EXPECT_EQ(mLog.Count(LogLevel::Error, "Duplicate product in scanner file! "), 1u);
    EXPECT_TRUE(mLog.Has(LogLevel::Error, "Duplicate product in scanner file! sku: S type: soft"));
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "1 scan rules to find (S,soft)"));
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "2 scan rules to find (S,soft)"));
    const auto& records = scanner.CompleteScan();
    ASSERT_EQ(KeysOf(records), (std::vector<std::string>{"S/soft", "S/soft", "T/soft", "T/soft"}));
    EXPECT_EQ(records[0].mVersion, "4.0.0");
    EXPECT_EQ(records[1].mVersion, "4.0.0");
    const ProductRecord found = scanner.Find(Key("S"));
    // Either S record may be returned, so both names are accepted.
    EXPECT_TRUE(found.mName == "First" || found.mName == "Second") << found.mName;
    EXPECT_EQ(found.mVersion, "4.0.0");
}

TEST_F(ScannerFixture, LoadOfAMissingFileKeepsTheEarlierProducts)
{
    Scanner scanner(WriteDefinition(R"({"version": "1", "scanner": [{"sku": "S", "name": "N"}]})"), "mac");
    const std::string missing = mFolder.Join("absent.json");

    EXPECT_FALSE(scanner.Load(missing));
    EXPECT_TRUE(mLog.Has(LogLevel::Warning, "Could not find scanner definition file: " + missing));
    EXPECT_TRUE(scanner.Contains(Key("S")));
    EXPECT_EQ(scanner.GetDefinitionVersion(), "1");

    // An empty path is rejected without clearing anything.
    EXPECT_FALSE(scanner.Load(""));
    EXPECT_TRUE(scanner.Contains(Key("S")));
}

TEST_F(ScannerFixture, LoadOfAFileThatIsNotJsonEmptiesTheScanner)
{
    Scanner scanner(
        WriteDefinition(R"({"version": "1", "self": {"sku": "me"}, "scanner": [{"sku": "S", "name": "N"}]})"),
        "mac");

    EXPECT_FALSE(scanner.Load(WriteDefinition("not json")));
    EXPECT_FALSE(scanner.Contains(Key("S")));
    EXPECT_EQ(scanner.GetDefinitionVersion(), "");
    // A file that is not JSON clears the products, the version and the self key as well.
    EXPECT_EQ(scanner.GetSelfKey(), Key("", ""));
}

TEST_F(ScannerFixture, LoadReplacesTheEarlierProducts)
{
    Scanner scanner(WriteDefinition(R"({"scanner": [{"sku": "S", "name": "N"}]})"), "mac");

    EXPECT_TRUE(scanner.Load(WriteDefinition(R"({"scanner": [{"sku": "T", "name": "N"}]})")));
    EXPECT_FALSE(scanner.Contains(Key("S")));
    EXPECT_TRUE(scanner.Contains(Key("T")));
    // The type is part of the key, so ("T", "other") is a different product.
    EXPECT_FALSE(scanner.Contains(Key("T", "other")));
}

TEST_F(ScannerFixture, FindLooksAgainEachTime)
{
    Zandrel::Test::MakeBundle(InHome("N.app"), "1.2.3");
    Scanner scanner(
        WriteDefinition(R"({"scanner": [{"sku": "S", "name": "N", "rules": [{"file": "<user>N.app"}]}]})"),
        "mac");

    EXPECT_EQ(scanner.Find(Key("S")).mVersion, "1.2.3");
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "Searching for (S, soft)"));
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "Searching for S, Found N/1.2.3"));

    boost::filesystem::remove(InHome("N.app/Contents/Info.plist"));
    // With the plist gone the bundle is still found, but its version is UnknownVersion, which is
    // not the same as not installed.
    EXPECT_EQ(scanner.Find(Key("S")).mVersion, UnknownVersion);

    boost::filesystem::remove_all(InHome("N.app"));
    EXPECT_EQ(scanner.Find(Key("S")).mVersion, NotInstalledVersion);
    // A type nobody defined gives a record with an empty name.
    EXPECT_EQ(scanner.Find(Key("S", "other")).mName, "");
}

TEST_F(ScannerFixture, ABundleWhosePlistIsNestedTooDeepIsFoundWithAnUnknownVersion)
{
    // Before, the property list reader overflowed the stack at every scan.
    std::string nested;
    // 300000 nested elements make the plist far deeper than any recursive reader can follow on an
    // ordinary stack.
    for (int i = 0; i < 300000; ++i)
        nested += "<a>";
    for (int i = 0; i < 300000; ++i)
        nested += "</a>";
    WriteFile(InHome("D.app/Contents/Info.plist"),
              "<plist><dict><key>CFBundleVersion</key><string>1.2.3</string>" + nested + "</dict></plist>");
    Zandrel::Test::MakeBundle(InHome("B.app"), "2.0.0");
    Scanner scanner(
        WriteDefinition(R"({"scanner": [{"sku": "D", "name": "D", "rules": [{"file": "<user>D.app"}]},
                                        {"sku": "B", "name": "B", "rules": [{"file": "<user>B.app"}]}]})"),
        "mac");

    const auto& records = scanner.CompleteScan();

    // Both products are still scanned, so one unreadable plist costs only its own version.
    ASSERT_EQ(KeysOf(records), (std::vector<std::string>{"B/soft", "D/soft"}));
    EXPECT_EQ(records[0].mVersion, "2.0.0");
    EXPECT_EQ(records[1].mVersion, UnknownVersion);
    EXPECT_EQ(scanner.Find(Key("D")).mVersion, UnknownVersion);
}

TEST_F(ScannerFixture, CompleteScanFindsEveryVersion)
{
    Zandrel::Test::MakeBundle(InHome("B.app"), "2.0.0");
    WriteFile(InHome("a.json"), R"({"version": ""})");
    Scanner scanner(
        WriteDefinition(R"({"scanner": [{"sku": "B", "name": "B", "rules": [{"file": "<user>B.app"}]},
                                                    {"sku": "A", "name": "A", "rules": [{"json": "<user>a.json"}]},
                                                    {"sku": "C", "name": "C"}]})"),
        "mac");

    const auto& records = scanner.CompleteScan();

    ASSERT_EQ(KeysOf(records), (std::vector<std::string>{"A/soft", "B/soft", "C/soft"}));
    // An empty version text stays "", which is kept apart from NotInstalledVersion, the result for
    // C with no rules at all.
    EXPECT_EQ(records[0].mVersion, "");
    EXPECT_EQ(records[1].mVersion, "2.0.0");
    EXPECT_EQ(records[2].mVersion, NotInstalledVersion);
    EXPECT_TRUE(mLog.Has(LogLevel::Info, "Complete Scan"));
    EXPECT_TRUE(mLog.CountInCategory("timing", LogLevel::Info, "Complete Scan : "));
}

} // namespace
