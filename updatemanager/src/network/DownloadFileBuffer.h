#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>

namespace Zandrel::UpdateManager
{

// The output buffer of the file a download writes, over the file's own descriptor: opened for
// reading and writing without truncation (made when missing), written through a large buffer.
// Its write position is known without asking the system, so the position query the HTTP client
// makes after every block neither flushes nor seeks.
//
// Owned by one download task for the length of one transfer. A failed write fails every later one,
// so the stream over it goes bad. Not thread-safe.
class DownloadFileBuffer final : public std::streambuf
{
public:
    DownloadFileBuffer();
    ~DownloadFileBuffer() override;

    DownloadFileBuffer(const DownloadFileBuffer&) = delete;
    DownloadFileBuffer& operator=(const DownloadFileBuffer&) = delete;

    // Opens (creating when missing) and puts the write position at position; false on failure,
    // after which every write fails.
    bool Open(const std::string& path, std::int64_t position);
    // Empties the file and puts the write position at 0, dropping anything still buffered; false
    // when not open or on failure, after which every write fails.
    bool Truncate();
    // Writes out what is buffered and closes; false when a write or the close failed.
    bool Close();

    bool IsOpen() const { return mFile >= 0; }
    // Bytes written so far land here next; -1 when not open or after a failed write.
    std::int64_t GetPosition() const;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    bool Flush();

    int mFile = -1;
    bool mFailed = false;
    std::int64_t mBufferStart = 0; // file offset of the first buffered byte
    std::unique_ptr<char[]> mBuffer;
};

} // namespace Zandrel::UpdateManager
