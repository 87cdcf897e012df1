#include "updatemanager/src/network/DownloadFileBuffer.h"

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/ScratchFolder.h"

namespace Zandrel::Test
{
namespace
{
using UpdateManager::DownloadFileBuffer;

// One way the downloader's bytes reach the file: written through the stream, then handed out by
// the stream's flush, by the write itself once the buffer is full, or by the buffer's close.
struct WriteCase
{
    const char* mLabel;
    std::size_t mSize;
    // Whether the stream is flushed before the close.
    bool mFlush;
    // Whether the bytes leave the buffer before the close.
    bool mWrittenBeforeClose;
};

void PrintTo(const WriteCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class DownloadFileBufferTest : public testing::TestWithParam<WriteCase>
{
protected:
    // Writes the row's bytes to path through a stream over the buffer; whether the stream stayed
    // good, the position then, and whether the close succeeded.
    struct Outcome
    {
        bool mGood;
        std::int64_t mPosition;
        bool mClosed;
    };
    Outcome WriteTo(const std::string& path)
    {
        DownloadFileBuffer buffer;
        std::ostream file(&buffer);
        EXPECT_TRUE(buffer.Open(path, 0)) << path;
        file.write(mBytes.data(), static_cast<std::streamsize>(mBytes.size()));
        if (GetParam().mFlush)
            file.flush();
        Outcome outcome{file.good(), buffer.GetPosition(), false};
        outcome.mClosed = buffer.Close();
        return outcome;
    }

    static std::string ReadAll(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    const std::string mBytes = std::string(GetParam().mSize, 'd');
    ScratchFolder mFolder{"zandrel-downloadbuffer"};
};

TEST_P(DownloadFileBufferTest, AFailedWriteIsReportedAndNotCountedAsWritten)
{
    // Where there is room, every byte lands and is counted.
    const std::string path = (mFolder.GetPath() / "download.bin").string();
    const Outcome written = WriteTo(path);
    EXPECT_TRUE(written.mGood);
    EXPECT_EQ(written.mPosition, static_cast<std::int64_t>(mBytes.size()));
    EXPECT_TRUE(written.mClosed);
    EXPECT_EQ(ReadAll(path), mBytes);

    // Every write to /dev/full fails for want of space.
    const Outcome failed = WriteTo("/dev/full");
    if (GetParam().mWrittenBeforeClose)
    {
        EXPECT_FALSE(failed.mGood);
        EXPECT_EQ(failed.mPosition, -1);
    }
    EXPECT_FALSE(failed.mClosed);
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFileBufferTest,
                         testing::Values(WriteCase{"FlushedByTheStream", 100, true, true},
                                         WriteCase{"LargerThanTheBuffer", 200 << 10, false, true},
                                         WriteCase{"LeftForTheClose", 100, false, false}),
                         [](const testing::TestParamInfo<WriteCase>& info)
                         { return std::string(info.param.mLabel); });

} // namespace
} // namespace Zandrel::Test
