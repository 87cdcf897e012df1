/*
 * Checks the two file helpers. GetFileSize returns zero for a missing path, a folder or an empty
 * file, and the byte count otherwise. ComputeFileMd5 returns an empty string for a missing path,
 * and the lowercase hex digest of the whole contents otherwise. Each test writes its files into
 * the fixture's scratch folder.
 */
#include "updatemanager/src/network/FileChecks.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/DownloadTestSupport.h"
#include "support/ScratchFolder.h"

namespace Zandrel::Test
{
namespace
{
using UpdateManager::ComputeFileMd5;
using UpdateManager::GetFileSize;

class FileChecksTest : public ::testing::Test
{
protected:
    // Writes the file into the scratch folder and returns its full path as a string, the form both
    // helpers take.
    std::string Write(const std::string& name, const std::string& contents) const
    {
        return mFolder.WriteFile(name, contents).string();
    }

    // gtest builds the fixture anew for each test, so each test and each MD5 row gets a folder of
    // its own.
    ScratchFolder mFolder{"zandrel-filechecks"};
};

TEST_F(FileChecksTest, SizeIsZeroForAMissingPathOrAFolder)
{
    EXPECT_EQ(0, GetFileSize((mFolder.GetPath() / "missing").string()));
    EXPECT_EQ(0, GetFileSize(mFolder.MakeFolder("folder").string()));
    EXPECT_EQ(0, GetFileSize(Write("empty", "")));
    // 8193 is one byte past the 8192-byte read block named below, so a size taken from whole
    // blocks would not pass.
    EXPECT_EQ(8193, GetFileSize(Write("file", std::string(8193, 'z'))));
}

TEST_F(FileChecksTest, Md5OfAMissingPathIsEmpty)
{
    EXPECT_EQ("", ComputeFileMd5((mFolder.GetPath() / "missing").string()));
}

struct Md5Row
{
    const char* name;
    std::string contents;
    std::string md5;
};

// Names a row in test output by its label instead of a dump of its bytes.
void PrintTo(const Md5Row& row, std::ostream* out)
{
    *out << row.name;
}

class Md5Test : public FileChecksTest, public ::testing::WithParamInterface<Md5Row>
{
};

TEST_P(Md5Test, DigestIsLowerCaseHexOfTheWholeContents)
{
    EXPECT_EQ(GetParam().md5, ComputeFileMd5(Write("file", GetParam().contents)));
}

// Sizes around the 8192-byte read block, checked against Poco's reference engine.
INSTANTIATE_TEST_SUITE_P(
    Files, Md5Test,
    ::testing::Values(Md5Row{"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
                      Md5Row{"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
                      Md5Row{"OneBlockLessOne", MakeContent(8191), Md5Of(MakeContent(8191))},
                      Md5Row{"OneBlock", MakeContent(8192), Md5Of(MakeContent(8192))},
                      Md5Row{"OneBlockAndOne", MakeContent(8193), Md5Of(MakeContent(8193))},
                      Md5Row{"ManyBlocks", MakeContent(1000003), Md5Of(MakeContent(1000003))}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Zandrel::Test
