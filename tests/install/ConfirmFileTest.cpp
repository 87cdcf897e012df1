#include "updatemanager/src/install/Installer.h"

#include "install/InstallTestTools.h"
#include "support/LogLineRecorder.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

class ConfirmFileTest : public testing::Test
{
protected:
    ConfirmFileTest() : mLog(mLogFolder.GetPath(), {"update_manager debug"}), mFile(mTemp.Join("Product.dmg"))
    {
        mJob.mFilePath = mFile;
    }

    std::vector<std::string> FolderEntries() const { return ListTree(fs::path(mTemp.Join(""))); }

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    std::string mFile;
    Installer mJob;
};

TEST_F(ConfirmFileTest, WritesTheIndentedObjectByteForByte)
{
    WriteFile(mFile, "12345");
    ASSERT_TRUE(mJob.WriteConfirmFile("0123abc", ".zip"));
    EXPECT_EQ(ReadText(mFile + ".confirm"),
              "{\n    \"size\": \"5\",\n    \"checksum\": \"0123abc\",\n    \"extension\": \".zip\"\n}\n");
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Product.dmg", "Product.dmg.confirm"}));
}

TEST_F(ConfirmFileTest, DefaultsToTheFilesOwnChecksumAndExtension)
{
    const std::string other = mTemp.Join("Component.pkg");
    WriteFile(other, "abc");
    ASSERT_TRUE(mJob.WriteConfirmFile("", "", other));
    EXPECT_EQ(ReadText(other + ".confirm"),
              "{\n    \"size\": \"3\",\n    \"checksum\": "
              "\"900150983cd24fb0d6963f7d28e17f72\",\n    \"extension\": \".pkg\"\n}\n");

    ASSERT_TRUE(mJob.WriteConfirmFile());
    EXPECT_EQ(ReadText(mFile + ".confirm"),
              "{\n    \"size\": \"0\",\n    \"checksum\": \"\",\n    \"extension\": \".dmg\"\n}\n");
}

TEST_F(ConfirmFileTest, AFileOfTwoGibibytesValidates)
{
    {
        std::ofstream(mFile).close();
    }
    const std::int64_t size = (std::int64_t(1) << 31) + 7;
    ASSERT_EQ(truncate(mFile.c_str(), size), 0);
    ASSERT_TRUE(mJob.WriteConfirmFile("given", ".dmg"));

    EXPECT_NE(ReadText(mFile + ".confirm").find("\"size\": \"2147483655\""), std::string::npos);
    EXPECT_TRUE(IsConfirmFileValid(mFile, mFile + ".confirm"));
    EXPECT_TRUE(fs::exists(mFile + ".confirm"));
}

TEST_F(ConfirmFileTest, ReplacesALinkedConfirmFileAndLeavesItsTargetAlone)
{
    WriteFile(mFile, "12345");
    const std::string victim = mTemp.Join("victim");
    WriteFile(victim, "keep");
    fs::create_symlink(victim, mFile + ".confirm");

    ASSERT_TRUE(mJob.WriteConfirmFile("c", ".dmg"));

    EXPECT_EQ(ReadText(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(mFile + ".confirm"));
    EXPECT_TRUE(IsConfirmFileValid(mFile, mFile + ".confirm"));

    // An invalid linked confirm file: the link goes, its target stays.
    fs::remove(mFile + ".confirm");
    fs::create_symlink(victim, mFile + ".confirm");
    EXPECT_FALSE(IsConfirmFileValid(mFile, mFile + ".confirm"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(mFile + ".confirm")));
    EXPECT_EQ(ReadText(victim), "keep");
}

TEST_F(ConfirmFileTest, AFailedWriteAnswersFalseWithALineAndLeavesNothing)
{
    const std::string missingFolder = mTemp.Join("missing/Product.dmg");
    EXPECT_FALSE(mJob.WriteConfirmFile("c", ".dmg", missingFolder));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error,
                         "Failed to write confirm file " + missingFolder + ".confirm("),
              1u);

    // A folder in the confirm file's place cannot be replaced: the old content stays whole.
    WriteFile(mFile, "12345");
    WriteFile(mFile + ".confirm/inside", "x");
    EXPECT_FALSE(mJob.WriteConfirmFile("c", ".dmg"));
    EXPECT_EQ(ReadText(mFile + ".confirm/inside"), "x");
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Product.dmg", "Product.dmg.confirm/inside"}));
}

// Confirm files that do not vouch for their file.
struct InvalidCase
{
    const char* mLabel;
    std::optional<std::string> mFile;
    std::optional<std::string> mConfirm;
    // Start of the error line expected after "Error reading confirm file <path>"; none when empty.
    std::optional<std::string> mErrorTail;
};

void PrintTo(const InvalidCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class InvalidConfirmFileTest : public ConfirmFileTest, public testing::WithParamInterface<InvalidCase>
{
};

TEST_P(InvalidConfirmFileTest, IsRemovedAndAnswersFalse)
{
    const InvalidCase& row = GetParam();
    if (row.mFile)
        WriteFile(mFile, *row.mFile);
    if (row.mConfirm)
        WriteFile(mFile + ".confirm", *row.mConfirm);

    EXPECT_FALSE(IsConfirmFileValid(mFile, mFile + ".confirm"));

    EXPECT_FALSE(fs::exists(fs::symlink_status(mFile + ".confirm")));
    const std::string line = "Error reading confirm file " + mFile + ".confirm";
    if (row.mErrorTail)
    {
        EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, line + *row.mErrorTail), 1u)
            << mLog.GetText();
    }
    else
    {
        EXPECT_EQ(mLog.Find("Error reading confirm file").size(), 0u);
    }
    EXPECT_EQ(mLog.Find("Failed to remove").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidConfirmFileTest,
    testing::Values(
        InvalidCase{"WrongSize", std::string("12345"), std::string("{\"size\": \"4\"}"), std::nullopt},
        InvalidCase{"EmptyFileWithSizeZero", std::string(), std::string("{\"size\": \"0\"}"), std::nullopt},
        InvalidCase{"MissingFile", std::nullopt, std::string("{\"size\": \"5\"}"), std::nullopt},
        InvalidCase{"SizeNotANumber", std::string("12345"), std::string("{\"size\": \"abc\"}"), std::nullopt},
        InvalidCase{"SizeWithTrailingText", std::string("12345"), std::string("{\"size\": \"5x\"}"),
                    std::nullopt},
        InvalidCase{"NoSize", std::string("12345"), std::string("{\"checksum\": \"5\"}"), std::nullopt},
        InvalidCase{"NotJson", std::string("12345"), std::string("size=5"), std::string("(")},
        InvalidCase{"TornJson", std::string("12345"), std::string("{\"size\": \"5\""), std::string("(")},
        InvalidCase{"NoConfirmFile", std::string("12345"), std::nullopt, std::string()}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.mLabel); });

TEST_F(ConfirmFileTest, SizeMayHaveBlanksAroundItsDigitsAndTheChecksumPlaysNoPart)
{
    WriteFile(mFile, "12345");
    WriteFile(mFile + ".confirm", "{\"size\": \" 5 \", \"checksum\": \"wrong\"}");
    EXPECT_TRUE(IsConfirmFileValid(mFile, mFile + ".confirm"));
    EXPECT_TRUE(fs::exists(mFile + ".confirm"));
}

TEST_F(ConfirmFileTest, TheInstallerTypeComesFromTheConfirmFileElseFromThePath)
{
    const std::string bare = mTemp.Join("installer");
    EXPECT_EQ(GetInstallerExtension(bare), "");
    WriteFile(bare + ".confirm", "{\"extension\": \".dmg\"}");
    EXPECT_EQ(GetInstallerExtension(bare), ".dmg");

    EXPECT_EQ(GetInstallerExtension(mFile), ".dmg");
    for (const char* confirm : {"not json", "{\"extension\": \"\"}", "{\"size\": \"1\"}"})
    {
        WriteFile(mFile + ".confirm", confirm);
        EXPECT_EQ(GetInstallerExtension(mFile), ".dmg") << confirm;
    }
    WriteFile(mFile + ".confirm", "{\"extension\": \".zip\"}");
    EXPECT_EQ(GetInstallerExtension(mFile), ".zip");
    EXPECT_EQ(GetInstallerExtension(mTemp.Join("folder.d/name")), "");
    EXPECT_EQ(mLog.GetLines().size(), 0u);
}

} // namespace
} // namespace Zandrel::UpdateManager
