// The refusal of an archive whose links, followed one through another, never end.
#include "install/ZipTestSupport.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Two links of long names that lead to each other: the line names the chain once, however many
// times the check went round it.
TEST(LinkLoopRefusalTest, NamesTheChainOnceInAShortLine)
{
    ScratchFolder logFolder;
    ScratchFolder temp;
    LogLineRecorder log(logFolder.GetPath(), {"install debug"});
    const fs::path target = fs::path(temp.GetPath().string()) / "target";
    const fs::path archive = fs::path(temp.GetPath().string()) / "Update.zip";
    const std::string first(100, 'a');
    const std::string second(100, 'b');
    WriteZip(archive, {{first, second, 0120777u}, {second, first, 0120777u}});
    Installer job;
    job.SetTargetFolder(target.string());

    EXPECT_FALSE(UnzipInstaller(job, archive.string()));

    const std::vector<std::string> lines = log.Find("Unzip refused for entry " + first + ": ");
    ASSERT_EQ(lines.size(), 1u) << log.GetText();
    const std::string& line = lines.front();
    EXPECT_NE(
        line.find("it leads out of the destination: more than 40 links on the way (through " + second + ")"),
        std::string::npos)
        << line;
    EXPECT_EQ(CountOf(line, "(through "), 1u) << line;
    EXPECT_LT(line.size(), 400u) << line;
    EXPECT_EQ(ListTree(target), std::vector<std::string>{});
}

} // namespace
} // namespace Zandrel::UpdateManager
