// Writes that stop part way, as on a full disk: the child program limits the size of the files it
// writes, so that a write past the limit fails while everything before it went through.
#include "install/ZipTestSupport.h"
#include "support/ChildProcess.h"
#include "support/InstallTestSupport.h"
#include "updatemanager/src/install/Installer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

// The exit status of zandrel_write_under_size_limit run with the arguments, files limited to
// limit bytes; -1 when it did not exit by itself within 60 s (it is then killed) or did not start.
int RunUnderSizeLimit(std::uint64_t limit, std::vector<std::string> arguments, const fs::path& output)
{
    arguments.insert(arguments.begin(), {ZANDREL_WRITE_UNDER_SIZE_LIMIT, std::to_string(limit)});
    return ChildProcess(arguments, output.string()).Wait();
}

// Every file below folder with its size and a hash of its bytes: a failure then names what
// changed without printing it.
std::map<std::string, std::string> SummariseTree(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : ListTree(folder))
    {
        const std::string bytes = ReadText(folder / name);
        files[name] =
            std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
    }
    return files;
}

class FullDiskTest : public testing::Test
{
protected:
    FullDiskTest() : mRoot(mTemp.GetPath().string()), mOutput(mRoot / "child.log") {}

    std::string ChildOutput() const { return ReadText(mOutput); }

    Zandrel::Test::ScratchFolder mTemp;
    fs::path mRoot;
    fs::path mOutput;
};

TEST_F(FullDiskTest, AnExtractionThatCannotWriteAFileWholeFailsAndKeepsTheInstalledCopy)
{
    const fs::path target = mRoot / "target";
    const fs::path archive = mRoot / "Update.zip";
    // The program file is larger than the disk lets a file grow; the entries around it are not.
    RawZipEntry program("Product.app/Contents/MacOS/run", std::string(200 << 10, 'n'), 0100755u);
    program.mDeflate = true;
    const std::vector<RawZipEntry> update{{"Product.app/Contents/Info.plist", "<plist version=\"2\"/>"},
                                          program,
                                          {"Product.app/Contents/Resources/a.txt", "new a"}};
    WriteZip(archive, update);
    for (const RawZipEntry& entry : update)
        WriteFile(target / entry.mName, "old " + entry.mName, 0755);
    const std::map<std::string, std::string> installed = SummariseTree(target);

    EXPECT_EQ(RunUnderSizeLimit(64 << 10, {"unzip", archive.string(), target.string()}, mOutput), 1)
        << ChildOutput();

    EXPECT_EQ(SummariseTree(target), installed);
    // With room, the same extraction goes through.
    ASSERT_EQ(RunUnderSizeLimit(1 << 20, {"unzip", archive.string(), target.string()}, mOutput), 0)
        << ChildOutput();
    for (const RawZipEntry& entry : update)
        EXPECT_TRUE(ReadText(target / entry.mName) == entry.mContent) << entry.mName;
}

// A confirm file written where an earlier one may stand.
struct ConfirmCase
{
    const char* mLabel;
    std::optional<std::string> mEarlier;
};

void PrintTo(const ConfirmCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class FullDiskConfirmFileTest : public FullDiskTest, public testing::WithParamInterface<ConfirmCase>
{
};

TEST_P(FullDiskConfirmFileTest, AConfirmFileThatCannotBeWrittenWholeFailsAndTakesNoPlace)
{
    const fs::path downloads = mRoot / "downloads";
    const fs::path file = downloads / "Product.dmg";
    WriteFile(file, "12345");
    if (GetParam().mEarlier)
        WriteFile(downloads / "Product.dmg.confirm", *GetParam().mEarlier);
    const std::map<std::string, std::string> before = SummariseTree(downloads);

    // The confirm file's text is some 70 bytes.
    EXPECT_EQ(RunUnderSizeLimit(16, {"confirm", file.string(), "0123abc", ".dmg"}, mOutput), 1)
        << ChildOutput();

    EXPECT_EQ(SummariseTree(downloads), before);
    ASSERT_EQ(RunUnderSizeLimit(1 << 20, {"confirm", file.string(), "0123abc", ".dmg"}, mOutput), 0)
        << ChildOutput();
    EXPECT_NE(ReadText(downloads / "Product.dmg.confirm").find("\"checksum\": \"0123abc\""),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskConfirmFileTest,
    testing::Values(ConfirmCase{"WhereNoneWas", std::nullopt},
                    ConfirmCase{"OverAnEarlierOne",
                                std::string("{\n    \"size\": \"5\",\n    \"checksum\": \"earlier\",\n"
                                            "    \"extension\": \".dmg\"\n}\n")}),
    [](const testing::TestParamInfo<ConfirmCase>& info) { return std::string(info.param.mLabel); });

} // namespace
} // namespace Zandrel::UpdateManager
