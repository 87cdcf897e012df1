/*
 * Tests the scanner's bundle, JSON and registry version finders, the set that chains them, and
 * path macro expansion. Each table row pairs an item maker, which writes a bundle, a file, a
 * folder or nothing into a scratch folder, with the expected found flag, item-exists flag, version
 * and warning. AskFinder seeds both outputs with values a finder must overwrite, so every row
 * shows whether the finder wrote them. LogCapture counts the debug and warning lines each finder
 * logs. Several tests set or unset HOME for the whole process, so macro results depend on the
 * order tests run in.
 */
#include "scanner/ScannerTestSupport.h"

#include "basictools/StringTools.h"
#include "basictools/xml_tools.h"
#include "updatemanager/src/scanner/FileVersionFinder.h"
#include "updatemanager/src/scanner/JsonFile.h"
#include "updatemanager/src/scanner/JsonVersionFinder.h"
#include "updatemanager/src/scanner/RegKeyVersionFinder.h"
#include "updatemanager/src/scanner/TextMacros.h"
#include "updatemanager/src/scanner/VersionFinderSet.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Zandrel::UpdateManager;
using Zandrel::Test::LogCapture;
using Zandrel::Test::ScratchFolder;
using Zandrel::Test::WriteFile;

namespace
{

// Seed for the version output: a row expecting it shows the finder left the string alone, which
// differs from a finder that cleared it to empty.
constexpr char kUntouched[] = "untouched";

struct FinderOutcome
{
    bool found = false;
    bool itemExists = false;
    std::string version = kUntouched;
};

// Asks once with itemExists starting true, the opposite of its default, and version starting as
// kUntouched, so rows expecting false or an untouched version catch a finder that skips an output.
FinderOutcome AskFinder(VersionFinder& finder)
{
    FinderOutcome outcome;
    outcome.itemExists = !outcome.itemExists; // the finder must set it either way
    outcome.found = finder.FindVersion(outcome.version, outcome.itemExists);
    return outcome;
}

// Prepares the item at path (a bundle folder or a JSON file) inside a temporary folder.
using ItemMaker = std::function<void(const boost::filesystem::path& path)>;

// One row of a finder table: found and itemExists are the expected outputs, and version is the
// expected string, kUntouched when the finder must not write it.
struct FinderCase
{
    std::string name;
    ItemMaker make;
    bool found;
    bool itemExists;
    std::string version;
    // Start of the expected level-3 message, "{path}" standing for the item's path; "" for none.
    std::string warning;
};

// Row names become gtest test names, so each must be unique and use only letters, digits and
// underscores.
std::string CaseName(const testing::TestParamInfo<FinderCase>& info)
{
    return info.param.name;
}

// Printing only the name keeps a failing row readable instead of gtest dumping the struct's bytes.
void PrintTo(const FinderCase& row, std::ostream* out)
{
    *out << row.name;
}

// Item maker for rows whose item must be absent.
void Nothing(const boost::filesystem::path&) {}

ItemMaker Bundle(const std::string& version)
{
    return [version](const boost::filesystem::path& path) { Zandrel::Test::MakeBundle(path, version); };
}

// Writes text below the item path, so the item becomes a folder; with "Contents/Info.plist/x" the
// Info.plist itself becomes a folder.
ItemMaker File(const std::string& relative, const std::string& text)
{
    return [relative, text](const boost::filesystem::path& path) { WriteFile(path / relative, text); };
}

// Writes text at the item path itself, making the item a plain file rather than a bundle folder.
ItemMaker Text(const std::string& text)
{
    return [text](const boost::filesystem::path& path) { WriteFile(path, text); };
}

// A property list giving the version 1.2.3, with depth elements nested below its dict.
std::string DeepInfoPlist(std::size_t depth)
{
    // For example, depth 2 gives "<a><a></a></a>", placed after the Deep key and before the
    // closing dict.
    std::string nested;
    for (std::size_t i = 0; i < depth; ++i)
        nested += "<a>";
    for (std::size_t i = 0; i < depth; ++i)
        nested += "</a>";
    return "<plist><dict><key>CFBundleVersion</key><string>1.2.3</string><key>Deep</key>" + nested +
           "</dict></plist>";
}

// A property list giving the version 1.2.3, one byte over the most that is read of an XML file.
std::string LargeInfoPlist()
{
    const std::string plain = "<plist><dict><key>CFBundleVersion</key><string>1.2.3</string></dict></plist>";
    // Spaces after the closing tag bring the text to exactly kMaxXmlFileSize + 1 bytes while the
    // markup stays a valid plist giving 1.2.3.
    return plain + std::string(kMaxXmlFileSize + 1 - plain.size(), ' ');
}

void Folder(const boost::filesystem::path& path)
{
    // Item maker that makes the item an empty folder, such as a bundle lacking
    // Contents/Info.plist.
    boost::filesystem::create_directories(path);
}

// Builds the finder over the row's item and checks its answer and its messages.
class FinderItemTest : public testing::TestWithParam<FinderCase>
{
protected:
    // Makes the row's item, builds Finder over its path and asks once. The debug line
    // foundMessage, version, " for item ", path must appear once when found and never otherwise;
    // with an empty warning no warning line may appear, else the warning with every {path}
    // replaced must appear once.
    template <typename Finder>
    void Check(const std::string& itemName, const std::string& foundMessage)
    {
        const FinderCase& row = GetParam();
        const std::string path = mFolder.Join(itemName);
        row.make(path);
        Finder finder(path);

        const FinderOutcome outcome = AskFinder(finder);

        EXPECT_EQ(outcome.found, row.found);
        EXPECT_EQ(outcome.itemExists, row.itemExists);
        EXPECT_EQ(outcome.version, row.version);
        // Count matches by prefix, so the logged line may go on past the path.
        EXPECT_EQ(mLog.Count(LogLevel::Debug, foundMessage + row.version + " for item " + path),
                  row.found ? 1u : 0u);
        if (row.warning.empty())
            EXPECT_EQ(mLog.Count(LogLevel::Warning, ""), 0u);
        else
            EXPECT_EQ(mLog.Count(LogLevel::Warning, ReplaceAll(row.warning, "{path}", path)), 1u);
    }

    // Each test gets a fresh scratch folder and log capture, so items and log counts never carry
    // over between rows.
    ScratchFolder mFolder;
    LogCapture mLog;
};

class FileVersionFinderTest : public FinderItemTest
{
};

TEST_P(FileVersionFinderTest, ReadsTheBundleVersion)
{
    Check<FileVersionFinder>("Product.app", "FileVersion: Found version ");
}

// Rows whose item exists without a readable version expect itemExists true and an untouched
// version, while a version with fewer than three numbers is cleared to empty; no bundle row
// expects a warning.
INSTANTIATE_TEST_SUITE_P(
    Bundles, FileVersionFinderTest,
    testing::Values(
        FinderCase{"Found", Bundle("1.2.3"), true, true, "1.2.3", ""},
        FinderCase{"FourPartsFound", Bundle("4.5.6.7"), true, true, "4.5.6.7", ""},
        FinderCase{"Missing", Nothing, false, false, kUntouched, ""},
        FinderCase{"NoInfoPlist", Folder, false, true, kUntouched, ""},
        FinderCase{"InfoPlistIsAFolder", File("Contents/Info.plist/x", ""), false, true, kUntouched, ""},
        FinderCase{"InfoPlistNotXml", File("Contents/Info.plist", "{\"version\": \"1.2.3\"}"), false, true,
                   kUntouched, ""},
        FinderCase{"PlainFileInsteadOfBundle", Text("1.2.3"), false, true, kUntouched, ""},
        // 300,000 nested elements: refused as unreadable before the parser could
        // overflow the stack.
        FinderCase{"InfoPlistNestedTooDeep", File("Contents/Info.plist", DeepInfoPlist(300000)), false, true,
                   kUntouched, ""},
        FinderCase{"InfoPlistNestedJustWithinTheLimit",
                   File("Contents/Info.plist", DeepInfoPlist(kMaxXmlDepth - 2)), true, true, "1.2.3", ""},
        FinderCase{"InfoPlistOverTheSizeCap", File("Contents/Info.plist", LargeInfoPlist()), false, true,
                   kUntouched, ""},
        // Fewer than three numbers give no usable version: empty, not "unknown".
        FinderCase{"TwoPartVersionIsEmpty", Bundle("1.2"), false, true, "", ""},
        FinderCase{"LetterVersionIsEmpty", Bundle("beta"), false, true, "", ""}),
    CaseName);

TEST(FileVersionFinderPathTest, JoinsInfoPlistWithoutDoublingTheSlash)
{
    ScratchFolder folder;
    Zandrel::Test::MakeBundle(folder.GetPath() / "Product.app", "2.0.0");
    // The trailing slash must still lead to Contents/Info.plist and the version 2.0.0.
    FileVersionFinder finder(folder.Join("Product.app") + "/");

    const FinderOutcome outcome = AskFinder(finder);

    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.version, "2.0.0");
}

class JsonVersionFinderTest : public FinderItemTest
{
};

TEST_P(JsonVersionFinderTest, ReadsTheVersionMember)
{
    Check<JsonVersionFinder>("version.json", "JsonVersion: Found version ");
}

// Warning prefix for unreadable JSON; several rows hold {path} twice because the parser's own
// message starts with the path, and Check replaces both.
const std::string kBadSyntax = "Bad json syntax in file '{path}': ";

// Unlike bundles, unreadable JSON gives a warning; a version member that is empty or an object
// clears the version without a warning, and a number is read as its text.
INSTANTIATE_TEST_SUITE_P(
    Files, JsonVersionFinderTest,
    testing::Values(
        FinderCase{"Found", Text("{\"version\": \"2.1.0\"}"), true, true, "2.1.0", ""},
        FinderCase{"NumberIsTakenAsText", Text("{\"version\": 3}"), true, true, "3", ""},
        FinderCase{"Missing", Nothing, false, false, kUntouched, ""},
        FinderCase{"NoVersionMember", Text("{\"name\": \"x\"}"), false, true, kUntouched,
                   kBadSyntax + "No such node (version)"},
        FinderCase{"RootIsAnArray", Text("[\"2.1.0\"]"), false, true, kUntouched,
                   kBadSyntax + "No such node (version)"},
        FinderCase{"NotJson", Text("version = 2.1.0"), false, true, kUntouched, kBadSyntax + "{path}(1): "},
        FinderCase{"EmptyFile", Text(""), false, true, kUntouched, kBadSyntax + "{path}(1): "},
        FinderCase{"AFolder", Folder, false, true, kUntouched, kBadSyntax + "{path}: cannot read file"},
        FinderCase{"NestedTooDeep", Text("{\"version\": " + std::string(100000, '[')), false, true,
                   kUntouched, kBadSyntax + "{path}(1): nesting too deep"},
        FinderCase{"EmptyVersion", Text("{\"version\": \"\"}"), false, true, "", ""},
        FinderCase{"ObjectVersionIsEmpty", Text("{\"version\": {\"major\": 1}}"), false, true, "", ""}),
    CaseName);

TEST(JsonFileTest, AcceptsNestingUpToTheLimit)
{
    ScratchFolder folder;
    const std::string path = folder.Join("deep.json");
    // For example, a limit of 3 would give "[[[]]]"; exactly kMaxJsonDepth levels must still
    // parse, while the table's 100000 levels fail with "nesting too deep".
    WriteFile(path, std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
    boost::property_tree::ptree root;
    std::string error;

    EXPECT_TRUE(ReadJsonFile(path, root, error)) << error;
}

TEST(JsonFileTest, IgnoresBracketsInsideStrings)
{
    ScratchFolder folder;
    const std::string path = folder.Join("brackets.json");
    // The value holds 1000 '[' then an escaped quote and a '{'; none may count toward the depth
    // limit or end the string early.
    WriteFile(path, "{\"version\": \"" + std::string(1000, '[') + "\\\"{\"}");
    boost::property_tree::ptree root;
    std::string error;

    ASSERT_TRUE(ReadJsonFile(path, root, error)) << error;
    EXPECT_EQ(root.get<std::string>("version"), std::string(1000, '[') + "\"{");
}

// Records each call and answers as it is told.
class ScriptedFinder final : public VersionFinder
{
public:
    // calls is held by reference, so its count stays readable after the set takes ownership of the
    // finder.
    ScriptedFinder(bool found, bool exists, std::string version, int& calls)
        : mFound(found), mExists(exists), mVersion(std::move(version)), mCalls(calls)
    {
    }

    // Sets itemExists on every call but writes version only when it reports found, so a miss
    // leaves the caller's string unchanged.
    bool FindVersion(std::string& version, bool& itemExists) override
    {
        ++mCalls;
        itemExists = mExists;
        if (mFound)
            version = mVersion;
        return mFound;
    }

private:
    bool mFound;
    bool mExists;
    std::string mVersion;
    int& mCalls;
};

struct SetCase
{
    std::string name;
    // Fills the set; a finder that must never be asked counts its calls in lateCalls.
    std::function<void(const ScratchFolder& folder, VersionFinderSet& set, int& lateCalls)> fill;
    bool found;
    bool itemExists;
    std::string version;
};

void PrintTo(const SetCase& row, std::ostream* out)
{
    *out << row.name;
}

template <typename Finder, typename... Args>
void Add(VersionFinderSet& set, Args&&... args)
{
    // Constructs the finder in place at the end of the set's mFinders list, the order in which the
    // rows expect them to be asked.
    set.mFinders.push_back(std::make_unique<Finder>(std::forward<Args>(args)...));
}

class VersionFinderSetTest : public testing::TestWithParam<SetCase>
{
protected:
    ScratchFolder mFolder;
    LogCapture mLog;
};

TEST_P(VersionFinderSetTest, AsksFindersInOrderUntilOneFinds)
{
    const SetCase& row = GetParam();
    VersionFinderSet set;
    int lateCalls = 0;
    // fill creates real items in the scratch folder and adds finders; any finder placed after one
    // that finds counts its calls in lateCalls, which must stay 0.
    row.fill(mFolder, set, lateCalls);

    // The set is itself a VersionFinder, so AskFinder checks it the same way as a single finder.
    const FinderOutcome outcome = AskFinder(set);

    EXPECT_EQ(outcome.found, row.found);
    EXPECT_EQ(outcome.itemExists, row.itemExists);
    EXPECT_EQ(outcome.version, row.version);
    EXPECT_EQ(lateCalls, 0);
    // The set logs its miss line exactly once when no finder finds, and never when one does.
    EXPECT_EQ(mLog.Count(LogLevel::Debug, "VersionFinderSet: Didn't find any version number."),
              row.found ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, VersionFinderSetTest,
    testing::Values(SetCase{"Empty", [](const ScratchFolder&, VersionFinderSet&, int&) {}, false, false,
                            NotInstalledVersion},
                    SetCase{"MissingThenJsonFound",
                            [](const ScratchFolder& folder, VersionFinderSet& set, int& lateCalls)
                            {
                                WriteFile(folder.GetPath() / "version.json", "{\"version\": \"2.1.0\"}");
                                Add<FileVersionFinder>(set, folder.Join("Missing.app"));
                                Add<JsonVersionFinder>(set, folder.Join("version.json"));
                                // Must never be asked, because the JSON finder before it already
                                // finds 2.1.0.
                                Add<ScriptedFinder>(set, true, true, "9.9.9", lateCalls);
                            },
                            true, true, "2.1.0"},
                    SetCase{"FirstAddedAskedFirst",
                            [](const ScratchFolder&, VersionFinderSet& set, int& lateCalls)
                            {
                                // Static because the finder keeps a reference that is used after
                                // fill returns, when a local would be gone; its count is not
                                // checked.
                                static int firstCalls = 0;
                                Add<ScriptedFinder>(set, true, true, "1.0.0", firstCalls);
                                Add<ScriptedFinder>(set, true, true, "2.0.0", lateCalls);
                            },
                            true, true, "1.0.0"},
                    SetCase{"ItemWithoutVersionGivesUnknown",
                            [](const ScratchFolder& folder, VersionFinderSet& set, int&)
                            {
                                WriteFile(folder.GetPath() / "version.json", "{\"name\": \"x\"}");
                                Add<FileVersionFinder>(set, folder.Join("Missing.app"));
                                Add<JsonVersionFinder>(set, folder.Join("version.json"));
                            },
                            false, true, UnknownVersion},
                    SetCase{"UnusableBundleVersionStaysEmpty",
                            [](const ScratchFolder& folder, VersionFinderSet& set, int&)
                            {
                                Zandrel::Test::MakeBundle(folder.GetPath() / "Old.app", "1.2");
                                // The bundle finder clears version for "1.2", and the missing JSON
                                // file after it leaves that empty string as it is.
                                Add<FileVersionFinder>(set, folder.Join("Old.app"));
                                Add<JsonVersionFinder>(set, folder.Join("missing.json"));
                            },
                            false, true, ""},
                    SetCase{"RegistryFindsNotInstalled",
                            [](const ScratchFolder&, VersionFinderSet& set, int&)
                            { Add<RegKeyVersionFinder>(set, L"HKLM/Software/Zandrel", L"Version", L""); },
                            false, false, NotInstalledVersion}),
    [](const testing::TestParamInfo<SetCase>& info) { return info.param.name; });

// first is the text given to the constructor; keyPath and keyName are the expected parts after
// splitting it at its last '/' or '\\'.
struct RegKeyCase
{
    std::wstring first;
    std::wstring keyPath;
    std::wstring keyName;
};

// Narrows the wide text character by character, which is enough for the ASCII rows here.
void PrintTo(const RegKeyCase& row, std::ostream* out)
{
    *out << std::string(row.first.begin(), row.first.end());
}

class RegKeyVersionFinderTest : public testing::TestWithParam<RegKeyCase>
{
};

// Every row also expects FindVersion to report not found and the item absent, leaving version
// untouched.
TEST_P(RegKeyVersionFinderTest, SplitsTheFirstTextAtItsLastSeparator)
{
    const RegKeyCase& row = GetParam();
    RegKeyVersionFinder finder(row.first, L"second", L"third");

    EXPECT_EQ(finder.GetKeyPath(), row.keyPath);
    EXPECT_EQ(finder.GetKeyName(), row.keyName);
    EXPECT_EQ(finder.GetValueName(), L"second");
    EXPECT_EQ(finder.GetExtraText(), L"third");
    std::string version = kUntouched;
    bool itemExists = true;
    EXPECT_FALSE(finder.FindVersion(version, itemExists));
    EXPECT_FALSE(itemExists);
    EXPECT_EQ(version, kUntouched);
}

// Without a separator both parts are the whole text, a trailing separator leaves an empty key
// name, and mixed separators split at the last one.
INSTANTIATE_TEST_SUITE_P(
    Texts, RegKeyVersionFinderTest,
    testing::Values(RegKeyCase{L"HKLM/Software/Zandrel", L"HKLM/Software", L"Zandrel"},
                    RegKeyCase{L"HKLM\\Software\\Zandrel", L"HKLM\\Software", L"Zandrel"},
                    RegKeyCase{L"a\\b/c\\d", L"a\\b/c", L"d"}, RegKeyCase{L"plain", L"plain", L"plain"},
                    RegKeyCase{L"trailing/", L"trailing", L""}, RegKeyCase{L"", L"", L""}));

struct PathMacroCase
{
    std::string name;
    std::string text;
    std::string expected; // "{home}" stands for HOME
};

class ExpandPathMacrosTest : public testing::TestWithParam<PathMacroCase>
{
protected:
    // Supplies a distinct path for HOME; the test writes nothing there.
    ScratchFolder mHome;
};

TEST_P(ExpandPathMacrosTest, ReplacesWellKnownFolders)
{
    const PathMacroCase& row = GetParam();
    // A home folder holding a token shows that inserted text is never expanded again.
    const std::string home = mHome.Join("h<data>");
    Zandrel::Test::SetHome(home);
    std::string expected = row.expected;
    // Replaces every "{home}" in the expected text with HOME; 6 is the length of "{home}".
    for (std::size_t pos = expected.find("{home}"); pos != std::string::npos; pos = expected.find("{home}"))
        expected.replace(pos, 6, home);

    EXPECT_EQ(ExpandPathMacros(row.text), expected);
}

std::string PathMacroName(const testing::TestParamInfo<PathMacroCase>& info)
{
    return info.param.name;
}

void PrintTo(const PathMacroCase& row, std::ostream* out)
{
    *out << row.name;
}

// Tokens match case-sensitively and only as whole <...> pairs: <data> gives /Library, <user> gives
// HOME plus a slash, pf86 and pf64 expand to nothing, and unmatched or unknown tokens stay as
// written.
INSTANTIATE_TEST_SUITE_P(
    Texts, ExpandPathMacrosTest,
    testing::Values(PathMacroCase{"User", "<user>Music", "{home}/Music"},
                    PathMacroCase{"ProgramFiles86IsEmpty", "<pf86>Foo", "Foo"},
                    PathMacroCase{"ProgramFiles64IsEmpty", "<pf64>Foo", "Foo"},
                    PathMacroCase{"Data", "<data>T.app", "/Library/T.app"},
                    PathMacroCase{"CaseMatters", "<Data>T.app", "<Data>T.app"},
                    PathMacroCase{"NoClosingBracket", "<user", "<user"},
                    PathMacroCase{"NoClosingBracketAfterAMacro", "<data>x<user", "/Library/x<user"},
                    PathMacroCase{"TwoMacrosLeftToRight", "<data><user>x", "/Library/{home}/x"},
                    PathMacroCase{"UnknownTokenKept", "<other><user>x", "<other>{home}/x"},
                    PathMacroCase{"OpeningBracketInsideToken", "<a<user>b", "<a<user>b"},
                    PathMacroCase{"Empty", "", ""},
                    PathMacroCase{"NoMacro", "/Applications/X.app", "/Applications/X.app"}),
    PathMacroName);

TEST(ExpandPathMacrosHomeTest, UserWithoutHomeKeepsTheTilde)
{
    // HOME stays unset for the tests that follow until one of them sets it again.
    Zandrel::Test::UnsetHome();

    EXPECT_EQ(ExpandPathMacros("<user>Music"), "~/Music");
}

// Macros are expanded when the finders are built, so GetPath already shows the result and the
// bundle finder reads the bundle under the new HOME.
TEST(FileVersionFinderPathTest, ReplacesPathMacrosWhenBuilt)
{
    ScratchFolder home;
    Zandrel::Test::SetHome(home.GetPath().string());
    Zandrel::Test::MakeBundle(home.GetPath() / "Product.app", "3.2.1");
    // The JSON file never exists; only its expanded path is checked.
    JsonVersionFinder json("<data>x.json");
    FileVersionFinder finder("<user>Product.app");

    EXPECT_EQ(json.GetPath(), "/Library/x.json");
    EXPECT_EQ(finder.GetPath(), home.Join("Product.app"));
    EXPECT_EQ(AskFinder(finder).version, "3.2.1");
}

} // namespace
