#include "updatemanager/src/install/Installer.h"

#include "basictools/JsonReader.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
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

// Found by the confirm-file fuzz target: a text holding bytes that are no UTF-8 was recorded as it
// was, and the JSON reader refuses such a confirm file.
TEST_F(ConfirmFileTest, TextsThatAreNoUtf8AreRecordedSoThatTheConfirmFileReadsBack)
{
    WriteFile(mFile, "12345");
    struct Row
    {
        std::string given;
        std::string recorded;
    };
    const std::vector<Row> rows{
        {".d\xE9", ".d\xEF\xBF\xBD"},                                 // Latin-1, from a URL's "%E9"
        {".d\xC3\xA9", ".d\xC3\xA9"},                                 // UTF-8 stays as it is
        {".\xE2\x82", ".\xEF\xBF\xBD\xEF\xBF\xBD"},                   // a sequence cut short
        {".\x80x\xF8\xFF", ".\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"}, // bytes that lead nothing
        {".\xF0\x9F\x93\xA6", ".\xF0\x9F\x93\xA6"},                   // four bytes
    };
    for (const Row& row : rows)
    {
        ASSERT_TRUE(mJob.WriteConfirmFile("\xFF" + row.given, row.given));
        EXPECT_EQ(GetInstallerExtension(mFile), row.recorded) << row.recorded;
        EXPECT_NE(ReadText(mFile + ".confirm").find("\"checksum\": \"\xEF\xBF\xBD" + row.recorded + "\""),
                  std::string::npos);
        EXPECT_TRUE(IsConfirmFileValid(mFile, mFile + ".confirm")) << row.recorded;
    }
    EXPECT_EQ(mLog.Find("Error reading confirm file").size(), 0u) << mLog.GetText();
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

// The most of a confirm file that its readers read (ConfirmFile.cpp).
constexpr std::size_t kMaxConfirmFileSize = 64 * 1024;

// A confirm file that vouches for a file of 5 bytes and names ".zip", padded to length bytes.
std::string PaddedConfirmFile(std::size_t length)
{
    const std::string head = "{\"size\": \"5\", \"extension\": \".zip\", \"pad\": \"";
    const std::string tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

// Nested far deeper than the JSON reader takes (its parser would recurse once per bracket and
// exhaust the stack), within the most that is read; and the same nesting over that size.
const std::string kDeepConfirmFile = "{\"size\":" + std::string(60000, '[');
const std::string kDeepAndLargeConfirmFile = "{\"size\":" + std::string(200000, '[');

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
        // Refused by the JSON reader before its parser could exhaust the stack.
        InvalidCase{"NestedTooDeep", std::string("12345"), kDeepConfirmFile,
                    std::string("(<unspecified file>(1): nesting too deep)")},
        InvalidCase{"NestedTooDeepAndLarge", std::string("12345"), kDeepAndLargeConfirmFile,
                    std::string("(larger than 65536 bytes)")},
        // One byte over the most that is read, though it would vouch for the file.
        InvalidCase{"OverTheSizeCap", std::string("12345"), PaddedConfirmFile(kMaxConfirmFileSize + 1),
                    std::string("(larger than 65536 bytes)")},
        InvalidCase{"NoConfirmFile", std::string("12345"), std::nullopt, std::string()}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.mLabel); });

TEST_F(ConfirmFileTest, ADeeplyNestedConfirmFileIsRefusedByBothReadersAndGoneForTheNextCheck)
{
    WriteFile(mFile, "12345");
    const std::string confirm = mFile + ".confirm";
    WriteFile(confirm, "{\"extension\": \".zip\", \"size\":" + std::string(60000, '['));

    // The install job's reader falls back to the path's extension, silently, and leaves the file.
    EXPECT_EQ(GetInstallerExtension(mFile), ".dmg");
    EXPECT_TRUE(fs::exists(confirm));
    EXPECT_EQ(mLog.GetLines().size(), 0u);

    // The status check refuses and removes it; the next check finds no confirm file.
    EXPECT_FALSE(IsConfirmFileValid(mFile, confirm));
    EXPECT_FALSE(fs::exists(fs::symlink_status(confirm)));
    EXPECT_EQ(
        mLog.Count("update_manager", LogLevel::Error,
                   "Error reading confirm file " + confirm + "(<unspecified file>(1): nesting too deep)"),
        1u)
        << mLog.GetText();
    EXPECT_FALSE(IsConfirmFileValid(mFile, confirm));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, "Error reading confirm file " + confirm), 2u);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Product.dmg"}));
}

TEST_F(ConfirmFileTest, AConfirmFileOfTheMostThatIsReadStillCountsAndOneByteMoreDoesNot)
{
    WriteFile(mFile, "12345");
    const std::string confirm = mFile + ".confirm";
    WriteFile(confirm, PaddedConfirmFile(kMaxConfirmFileSize));
    EXPECT_EQ(GetInstallerExtension(mFile), ".zip");
    EXPECT_TRUE(IsConfirmFileValid(mFile, confirm));
    EXPECT_TRUE(fs::exists(confirm));

    WriteFile(confirm, PaddedConfirmFile(kMaxConfirmFileSize + 1));
    EXPECT_EQ(GetInstallerExtension(mFile), ".dmg");
    EXPECT_FALSE(IsConfirmFileValid(mFile, confirm));
    EXPECT_FALSE(fs::exists(fs::symlink_status(confirm)));
    // Nested as deep as the JSON reader takes: read as any confirm file.
    WriteFile(confirm, "{\"size\": \"5\", \"extension\": \".zip\", \"deep\": " +
                           std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}");
    EXPECT_EQ(GetInstallerExtension(mFile), ".zip");
    EXPECT_TRUE(IsConfirmFileValid(mFile, confirm));
}

TEST_F(ConfirmFileTest, WritingRemovesOnlyTheTemporariesThatAnEarlierWriteOfThatFileLeft)
{
    WriteFile(mFile, "12345");
    const std::string confirm = mFile + ".confirm";
    // Left by a writer killed before its rename.
    WriteFile(confirm + ".unfinished-a1B2c3", "{\n    \"size\": ");
    WriteFile(confirm + ".unfinished-ZZZZZZ", "");
    // Other names, another file's temporary, and entries that are not regular files.
    const std::vector<std::string> kept{
        "Other.dmg.confirm.unfinished-a1B2c3",          "Product.dmg.unfinished-a1B2c3",
        "Product.dmg.confirm.unfinished-a1B2c",         "Product.dmg.confirm.unfinished-a1B2c3d",
        "Product.dmg.confirm.unfinished-a1-2c3",        "Product.dmg.confirm.a1B2c3",
        "Product.dmg.confirm.unfinished-Folder/inside", "Product.dmg.confirm.unfinished-Link00"};
    for (const std::string& name : kept)
        if (name != "Product.dmg.confirm.unfinished-Link00")
            WriteFile(mTemp.Join(name), "keep");
    fs::create_symlink(mTemp.Join("gone"), confirm + ".unfinished-Link00");

    ASSERT_TRUE(mJob.WriteConfirmFile("c", ".dmg"));

    std::vector<std::string> expected = kept;
    expected.push_back("Product.dmg");
    expected.push_back("Product.dmg.confirm");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderEntries(), expected);
    EXPECT_EQ(ReadText(mTemp.Join("Other.dmg.confirm.unfinished-a1B2c3")), "keep");
    EXPECT_TRUE(IsConfirmFileValid(mFile, confirm));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info, "Removed unfinished confirm file "), 2u)
        << mLog.GetText();
}

TEST_F(ConfirmFileTest, WritingThroughALinkedFolderRemovesTheTemporariesLeftInIt)
{
    // A download folder may be reached through a link (a folder moved to another disk).
    const std::string real = mTemp.Join("real");
    WriteFile(real + "/Product.dmg", "12345");
    WriteFile(real + "/Product.dmg.confirm.unfinished-a1B2c3", "{\n    \"size\": ");
    fs::create_symlink(real, mTemp.Join("linked"));

    ASSERT_TRUE(mJob.WriteConfirmFile("c", ".dmg", mTemp.Join("linked/Product.dmg")));

    EXPECT_EQ(ListTree(real), (std::vector<std::string>{"Product.dmg", "Product.dmg.confirm"}));
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info, "Removed unfinished confirm file "), 1u)
        << mLog.GetText();
}

TEST_F(ConfirmFileTest, WritingKeepsADownloadWhoseNameExtendsTheConfirmFilesName)
{
    // A server may name one installer after another's confirm file; it is a download, with a
    // confirm file of its own, and no leftover of a writer. The second is as long as a writer's
    // temporary and ends like one: only the tag between tells them apart.
    const std::string tool = mTemp.Join("Tool.pkg");
    WriteFile(tool, "12345");
    for (const char* suffix : {".confirm.v2beta", ".confirm.v2-beta-rc1abc123"})
    {
        const std::string beta = tool + suffix;
        WriteFile(beta, "beta installer");
        ASSERT_TRUE(mJob.WriteConfirmFile("b", ".pkg", beta));

        ASSERT_TRUE(mJob.WriteConfirmFile("t", ".pkg", tool));

        ASSERT_TRUE(fs::exists(beta)) << suffix;
        EXPECT_EQ(ReadText(beta), "beta installer") << suffix;
        EXPECT_TRUE(IsConfirmFileValid(beta, beta + ".confirm")) << suffix;
        EXPECT_TRUE(IsConfirmFileValid(tool, tool + ".confirm")) << suffix;
    }
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Info, "Removed unfinished confirm file "), 0u)
        << mLog.GetText();
}

// The names a download may not take, because writing a confirm file removes them.
struct TemporaryNameCase
{
    const char* mLabel;
    const char* mName;
    bool mIsTemporary;
};

void PrintTo(const TemporaryNameCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ConfirmFileTemporaryNameTest : public testing::TestWithParam<TemporaryNameCase>
{
};

TEST_P(ConfirmFileTemporaryNameTest, IsRecognised)
{
    EXPECT_EQ(IsConfirmFileTemporaryName(GetParam().mName), GetParam().mIsTemporary);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConfirmFileTemporaryNameTest,
    testing::Values(
        TemporaryNameCase{"Temporary", "Tool.pkg.confirm.unfinished-a1B2c3", true},
        TemporaryNameCase{"TemporaryOfAFileWithoutExtension", "t.confirm.unfinished-000000", true},
        TemporaryNameCase{"AfterAnotherConfirmFile", "Tool.pkg.confirm.v2beta", false},
        TemporaryNameCase{"AsLongAsATemporaryWithAnotherTag", "Tool.pkg.confirm.v2-beta-rc1abc123", false},
        TemporaryNameCase{"SixCharactersAfterTheConfirmFile", "Tool.pkg.confirm.a1B2c3", false},
        TemporaryNameCase{"NoFileBeforeTheConfirmSuffix", ".confirm.unfinished-a1B2c3", false},
        TemporaryNameCase{"NotAfterAConfirmFile", "Installer.pkg.unfinished-a1B2c3", false},
        TemporaryNameCase{"FiveCharacters", "Tool.pkg.confirm.unfinished-a1B2c", false},
        TemporaryNameCase{"SevenCharacters", "Tool.pkg.confirm.unfinished-a1B2c3d", false},
        TemporaryNameCase{"NotALetterOrDigit", "Tool.pkg.confirm.unfinished-a1-2c3", false},
        TemporaryNameCase{"TheConfirmFileItself", "Tool.pkg.confirm", false}),
    [](const testing::TestParamInfo<TemporaryNameCase>& info) { return std::string(info.param.mLabel); });

// The names of confirm files, which no download may take either.
struct ConfirmNameCase
{
    const char* mLabel;
    const char* mName;
    bool mIsConfirmFile;
};

void PrintTo(const ConfirmNameCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ConfirmFileNameTest : public testing::TestWithParam<ConfirmNameCase>
{
};

TEST_P(ConfirmFileNameTest, IsRecognised)
{
    EXPECT_EQ(IsConfirmFileName(GetParam().mName), GetParam().mIsConfirmFile);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConfirmFileNameTest,
    testing::Values(ConfirmNameCase{"AnInstallersConfirmFile", "Tool.pkg.confirm", true},
                    ConfirmNameCase{"OfAFileWithoutExtension", "t.confirm", true},
                    ConfirmNameCase{"OfAConfirmFile", "Tool.pkg.confirm.confirm", true},
                    ConfirmNameCase{"TheSuffixAlone", ".confirm", true},
                    // macOS's file systems usually ignore case: this is Tool.pkg.confirm there.
                    ConfirmNameCase{"InCapitals", "Tool.pkg.CONFIRM", true},
                    ConfirmNameCase{"InMixedCase", "Tool.pkg.Confirm", true},
                    ConfirmNameCase{"WithoutTheDot", "Tool.pkgconfirm", false},
                    ConfirmNameCase{"SomethingAfter", "Tool.pkg.confirm.v2beta", false},
                    ConfirmNameCase{"ATemporary", "Tool.pkg.confirm.unfinished-a1B2c3", false},
                    ConfirmNameCase{"Shorter", "confirm", false}, ConfirmNameCase{"Empty", "", false}),
    [](const testing::TestParamInfo<ConfirmNameCase>& info) { return std::string(info.param.mLabel); });

// Entries planted where a confirm file belongs, which a reader must neither wait on nor follow.
struct PlantedCase
{
    const char* mLabel;
    // Makes the entry at the confirm path, given the path of a name in the same folder.
    std::function<void(const std::string& confirm, const std::function<std::string(const char*)>& sibling)>
        mPlant;
};

void PrintTo(const PlantedCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class PlantedConfirmFileTest : public ConfirmFileTest, public testing::WithParamInterface<PlantedCase>
{
protected:
    // Runs call on a thread of its own; when it has not returned within 10 s, it is held by a FIFO
    // at the confirm path, which a writer that comes and goes then sets free.
    template <typename Result>
    Result CallBounded(const std::function<Result()>& call)
    {
        std::future<Result> result = std::async(std::launch::async, call);
        if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            return result.get();
        ADD_FAILURE() << "the reader waited on the entry at the confirm path";
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        {
            const int writer = open((mFile + ".confirm").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
        }
        return result.get();
    }
};

TEST_P(PlantedConfirmFileTest, CountsAsNoConfirmFileAndIsRemovedWithoutTouchingWhatItNames)
{
    WriteFile(mFile, "12345");
    const std::string confirm = mFile + ".confirm";
    // A confirm file that would vouch for the file and name another type.
    const std::string elsewhere = mTemp.Join("elsewhere.confirm");
    WriteFile(elsewhere, "{\"size\": \"5\", \"extension\": \".zip\"}");
    GetParam().mPlant(confirm, [&](const char* name) { return mTemp.Join(name); });

    EXPECT_EQ(CallBounded<std::string>([&] { return GetInstallerExtension(mFile); }), ".dmg");
    EXPECT_FALSE(CallBounded<bool>([&] { return IsConfirmFileValid(mFile, confirm); }));

    EXPECT_FALSE(fs::exists(fs::symlink_status(confirm)));
    EXPECT_EQ(ReadText(elsewhere), "{\"size\": \"5\", \"extension\": \".zip\"}");
    // Not read: the line of a confirm file that cannot be opened, without a reading error.
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, "Error reading confirm file " + confirm), 1u)
        << mLog.GetText();
    EXPECT_EQ(mLog.Count("update_manager", LogLevel::Error, "Error reading confirm file " + confirm + "("),
              0u)
        << mLog.GetText();
    EXPECT_EQ(mLog.Find("Failed to remove").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PlantedConfirmFileTest,
    testing::Values(PlantedCase{"Fifo", [](const std::string& confirm, const auto&)
                                { ASSERT_EQ(mkfifo(confirm.c_str(), 0600), 0); }},
                    PlantedCase{"LinkToAConfirmFile", [](const std::string& confirm, const auto& sibling)
                                { fs::create_symlink(sibling("elsewhere.confirm"), confirm); }},
                    PlantedCase{"LinkToAFifo",
                                [](const std::string& confirm, const auto& sibling)
                                {
                                    ASSERT_EQ(mkfifo(sibling("fifo").c_str(), 0600), 0);
                                    fs::create_symlink(sibling("fifo"), confirm);
                                }},
                    PlantedCase{"Folder", [](const std::string& confirm, const auto&)
                                { ASSERT_TRUE(fs::create_directory(confirm)); }},
                    PlantedCase{"Socket", [](const std::string& confirm, const auto&)
                                { ASSERT_EQ(mknod(confirm.c_str(), S_IFSOCK | 0600, 0), 0); }}),
    [](const testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.mLabel); });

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
