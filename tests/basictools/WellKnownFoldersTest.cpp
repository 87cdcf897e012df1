/*
 * Tests path helpers and the Resources singleton. GetSpecialFolder maps SpecialFolder values to
 * paths, expanding HOME or falling back to "~" when it is unset. GetParentFolder and
 * GetPathSeparator are checked on plain strings. GetDyLibFullPath must name the running executable
 * absolutely, even when this binary is run again in a child process under a relative or dotted
 * argv[0]. ProductNameFromModulePath and the Resources paths and log lines round it off, with
 * LogFixture and LogLineRecorder capturing output.
 */
#include "basictools/LogFixture.h"

#include "basictools/Resources.h"
#include "basictools/WellKnownFolders.h"
#include "support/ChildProcess.h"

#include <climits>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zandrel::Test
{
namespace
{

struct FolderCase
{
    const char* name;
    SpecialFolder folder;
    std::string withHome;    // HOME=/Users/x
    std::string withoutHome; // HOME unset
    friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

class SpecialFolderTest : public LogFixture, public ::testing::WithParamInterface<FolderCase>
{
};

TEST_P(SpecialFolderTest, ExpandsTheHomeFolder)
{
    std::string out = "old";
    // The last argument 1 overwrites any existing HOME, so the expected paths are fixed.
    setenv("HOME", "/Users/x", 1);
    EXPECT_TRUE(GetSpecialFolder(GetParam().folder, out));
    EXPECT_EQ(out, GetParam().withHome);
    unsetenv("HOME");
    EXPECT_TRUE(GetSpecialFolder(GetParam().folder, out));
    EXPECT_EQ(out, GetParam().withoutHome);
}

// Folders under the home end with a slash and fall back to "~" without HOME; ProgramFiles86 and
// ProgramFiles64 map to "" yet still succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpecialFolderTest,
    ::testing::Values(
        FolderCase{"Data", SpecialFolder::Data, "/Library/", "/Library/"},
        FolderCase{"ProgramFiles86", SpecialFolder::ProgramFiles86, "", ""},
        FolderCase{"ProgramFiles64", SpecialFolder::ProgramFiles64, "", ""},
        FolderCase{"Desktop", SpecialFolder::Desktop, "/Users/x/Desktop/", "~/Desktop/"},
        FolderCase{"Downloads", SpecialFolder::Downloads, "/Users/x/Downloads/", "~/Downloads/"},
        FolderCase{"Home", SpecialFolder::Home, "/Users/x/", "~/"},
        FolderCase{"SystemDrive", SpecialFolder::SystemDrive, "/", "/"},
        FolderCase{"Documents", SpecialFolder::Documents, "/Users/x/Documents/", "~/Documents/"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST(SpecialFolderIndexTest, OutOfRangeFailsAndLeavesTheText)
{
    for (int index : {8, -1, INT_MAX})
    {
        std::string out = "untouched";
        // An out-of-range value must fail and leave out as it was, so a caller keeps its previous
        // value.
        EXPECT_FALSE(GetSpecialFolder(static_cast<SpecialFolder>(index), out)) << index;
        EXPECT_EQ(out, "untouched");
    }
}

struct ParentCase
{
    std::string path;
    std::string parent;
    friend void PrintTo(const ParentCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }
};

class ParentFolderTest : public ::testing::TestWithParam<ParentCase>
{
};

TEST_P(ParentFolderTest, DropsTheLastComponent)
{
    EXPECT_EQ(GetParentFolder(GetParam().path), GetParam().parent);
}

// Trailing slashes or backslashes are stripped before the last component is dropped, but an inner
// backslash does not separate ("a\\b" gives ""). A component right under the root gives "" for
// "/a", yet "//a" gives "/".
INSTANTIATE_TEST_SUITE_P(Cases, ParentFolderTest,
                         ::testing::Values(ParentCase{"/a/b/", "/a"}, ParentCase{"/a/b//", "/a"},
                                           ParentCase{"/a/b\\\\", "/a"}, ParentCase{"/a/b/c", "/a/b"},
                                           ParentCase{"/a", ""}, ParentCase{"a", ""}, ParentCase{"", ""},
                                           ParentCase{"/", ""}, ParentCase{"a\\b", ""},
                                           ParentCase{"a/b", "a"}, ParentCase{"//a", "/"}));

TEST(PathSeparatorTest, IsASlash)
{
    EXPECT_EQ(GetPathSeparator(), "/");
}

std::string ThisExecutable()
{
    char path[PATH_MAX] = {};
    // readlink does not write a terminator, so the string is built from the returned length; the
    // buffer leaves one byte spare.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

TEST(ModulePathTest, NamesThisExecutableAbsolutely)
{
    const std::string path = GetDyLibFullPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    // The path must hold no "/./" component, which the dotted argv[0] in the child run would
    // otherwise bring in.
    EXPECT_EQ(path.find("/./"), std::string::npos);
    EXPECT_TRUE(boost::filesystem::equivalent(path, ThisExecutable()));
}

// Runs this test executable again under another argv[0] (from its own folder), only the test above.
int RunModulePathTestAs(const std::string& argv0)
{
    ChildOptions options;
    options.outputFile = "/dev/null";
    // Running from the executable's own folder lets "./name" resolve to this binary.
    options.workingDirectory = boost::filesystem::path(ThisExecutable()).parent_path().string();
    ChildProcess child({argv0, "--gtest_filter=ModulePathTest.NamesThisExecutableAbsolutely"}, options);
    // The test below expects 0, the result of the filtered test passing in the child.
    return child.Wait();
}

TEST(ModulePathTest, RelativeOrDottedProgramNamesComeBackAbsoluteAndClean)
{
    const boost::filesystem::path executable = ThisExecutable();
    const std::string name = executable.filename().string();
    EXPECT_EQ(RunModulePathTestAs("./" + name), 0);
    EXPECT_EQ(RunModulePathTestAs(executable.parent_path().string() + "/./" + name), 0);
}

struct ProductNameCase
{
    std::string modulePath;
    std::string productName;
    friend void PrintTo(const ProductNameCase& c, std::ostream* os) { *os << c.modulePath; }
};

class ProductNameTest : public ::testing::TestWithParam<ProductNameCase>
{
};

TEST_P(ProductNameTest, IsTheFileNameWithoutItsLastExtension)
{
    EXPECT_EQ(Resources::ProductNameFromModulePath(GetParam().modulePath), GetParam().productName);
}

// The product name is the file name up to its last dot, and an ".app" folder higher up plays no
// part. One specific module name maps to a different product name with or without its extension,
// while a longer name that only starts the same way is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductNameTest,
    ::testing::Values(ProductNameCase{"/x/y/Tool.app/Contents/MacOS/Plenum Deck 3", "Plenum Deck 4"},
                      ProductNameCase{"/x/Plenum Deck 3.dylib", "Plenum Deck 4"},
                      ProductNameCase{"/x/Plenum Deck 30", "Plenum Deck 30"},
                      ProductNameCase{"/x/updater", "updater"}, ProductNameCase{"/x/a.b.c", "a.b"},
                      ProductNameCase{"/x.app/tool", "tool"}, ProductNameCase{"tool.bin", "tool"}));

class ResourcesTest : public LogFixture
{
protected:
    void TearDown() override
    {
        Resources::DestroyInstance();
        LogFixture::TearDown();
    }
};

TEST_F(ResourcesTest, ComputesItsPathsOnceAndLogsThem)
{
    // Destroying first makes the next GetInstance construct again, under the loaded config and
    // while the listener records.
    Resources::DestroyInstance();
    Load("LogInRelease 1\nLogOutputColors 0\ndescription debug\n");
    LogLineRecorder listener;
    const Resources* resources = Resources::GetInstance();
    // The getter returns the path without the trailing slash that the logged line shows.
    EXPECT_EQ(resources->GetProgramDataPath(), "/Library");
    const std::string executable = boost::filesystem::path(ThisExecutable()).filename().string();
    EXPECT_EQ(resources->GetProductName(), executable.substr(0, executable.rfind('.')));

    const std::vector<std::string> lines = listener.GetLines();
    // Construction writes exactly three lines: the data path, the module path and the product
    // name.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("| info    | [CONF] ProgramData Path : /Library/\n"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("| notice  | [CONF] GetDyLibFullPath filename:/"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("| notice  | [CONF] productname:" + resources->GetProductName() + "\n"),
              std::string::npos)
        << lines[2];
}

TEST_F(ResourcesTest, UndefinedResourcesFolderIsEmptyAndLogged)
{
    Load("LogInRelease 1\nLogOutputColors 0\n");
    const Resources* resources = Resources::GetInstance();
    // The listener starts after GetInstance, so it records only the line that GetResourcesFolder
    // writes.
    LogLineRecorder listener;
    EXPECT_EQ(resources->GetResourcesFolder(), "");
    ASSERT_EQ(listener.GetLines().size(), 1u);
    EXPECT_NE(listener.GetLines()[0].find("| description | error   | Resources Folder not yet defined\n"),
              std::string::npos);
}

} // namespace
} // namespace Zandrel::Test
