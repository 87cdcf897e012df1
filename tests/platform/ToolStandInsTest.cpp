/*
 * Tests MapToolStandIn, which redirects the hdiutil, umount and open programs to another folder,
 * and SystemFolderPath, which moves Library and Volumes paths under an install root. Each row
 * drives them through environment variables set with SetOrUnset: ZANDREL_TOOL_STANDINS and
 * ZANDREL_MAIN_BUNDLE for tools, and ZANDREL_INSTALL_ROOT for folders. Each fixture's destructor
 * clears its variables, so no row leaks into the next.
 */
#include "platform/ToolStandIns.h"
#include "platform/SystemFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace Zandrel::Platform
{
namespace
{
// nullopt unsets the variable, while an empty string still sets it; this lets the rows show that
// an empty value and an unset one behave alike.
void SetOrUnset(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

struct ToolCase
{
    const char* mLabel;
    std::string mProgram;
    std::optional<std::string> mFolder;
    std::string mRun;
};

void PrintTo(const ToolCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ToolStandInTest : public testing::TestWithParam<ToolCase>
{
protected:
    ~ToolStandInTest() override
    {
        unsetenv("ZANDREL_TOOL_STANDINS");
        unsetenv("ZANDREL_MAIN_BUNDLE");
    }
};

TEST_P(ToolStandInTest, MapsExactlyTheThreeToolNames)
{
    const ToolCase& row = GetParam();
    SetOrUnset("ZANDREL_TOOL_STANDINS", row.mFolder);
    // The bundle is set in every row but is used only when the folder is unset or empty.
    setenv("ZANDREL_MAIN_BUNDLE", "/Applications/Updater.app", 1);
    EXPECT_EQ(MapToolStandIn(row.mProgram), row.mRun);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ToolStandInTest,
    testing::Values(ToolCase{"Hdiutil", "/usr/bin/hdiutil", std::string("/tools"), "/tools/hdiutil"},
                    ToolCase{"Umount", "umount", std::string("/tools"), "/tools/umount"},
                    ToolCase{"Open", "/usr/bin/open", std::string("/tools"), "/tools/open"},
                    ToolCase{"FromTheBundle", "/usr/bin/open", std::nullopt,
                             "/Applications/Updater.app/Contents/Helpers/open"},
                    ToolCase{"EmptyFolderMeansTheBundle", "umount", std::string(),
                             "/Applications/Updater.app/Contents/Helpers/umount"},
                    ToolCase{"UmountByPathIsUnchanged", "/bin/umount", std::string("/tools"), "/bin/umount"},
                    ToolCase{"HdiutilByNameIsUnchanged", "hdiutil", std::string("/tools"), "hdiutil"},
                    ToolCase{"OtherProgram", "/bin/tar", std::string("/tools"), "/bin/tar"}),
    [](const testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.mLabel); });

struct FolderCase
{
    const char* mLabel;
    std::optional<std::string> mRoot;
    std::string mPath;
    std::string mPlaced;
};

void PrintTo(const FolderCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class SystemFolderTest : public testing::TestWithParam<FolderCase>
{
protected:
    ~SystemFolderTest() override { unsetenv("ZANDREL_INSTALL_ROOT"); }
};

TEST_P(SystemFolderTest, PlacesLibraryAndVolumesBelowTheInstallRoot)
{
    const FolderCase& row = GetParam();
    SetOrUnset("ZANDREL_INSTALL_ROOT", row.mRoot);
    EXPECT_EQ(SystemFolderPath(row.mPath), row.mPlaced);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SystemFolderTest,
    testing::Values(FolderCase{"SharedFolder", std::string("/sandbox/root"), "/Library/Zandrel/Zandrel Hub",
                               "/sandbox/root/Library/Zandrel/Zandrel Hub"},
                    FolderCase{"MountBase", std::string("/sandbox/root/"), "/Volumes/updatemanager",
                               "/sandbox/root/Volumes/updatemanager"},
                    FolderCase{"RootUnset", std::nullopt, "/Volumes/updatemanager", "/Volumes/updatemanager"},
                    FolderCase{"RootSlash", std::string("/"), "/Library/Zandrel", "/Library/Zandrel"},
                    FolderCase{"OtherFolder", std::string("/sandbox"), "/tmp/Zandrel", "/tmp/Zandrel"},
                    FolderCase{"PrefixOnlyInName", std::string("/sandbox"), "/Libraryx/a", "/Libraryx/a"}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.mLabel); });

} // namespace
} // namespace Zandrel::Platform
