/*
 * A std::streambuf that writes a download to one descriptor through a fixed 64 KiB put area. Open
 * places the descriptor at a file offset and records it in mBufferStart. Writes fill the put area
 * through xsputn and overflow, and Flush writes it out and advances mBufferStart, so the position
 * is always mBufferStart plus the bytes pending, found without a system call. mFailed is sticky:
 * once a write, truncate or opening seek fails, later writes, flushes and position queries fail
 * until the next Open resets it.
 */
#include "updatemanager/src/network/DownloadFileBuffer.h"

#include "platform/WriteAll.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace Zandrel::UpdateManager
{
namespace
{
// Blocks arrive as each receive brings them (a TLS record holds at most 16 KiB); gathering them
// saves system calls. Not larger: Linux 6.18 copies 64 KiB writes into the file's pages several
// times faster per byte than 256 KiB ones (1 GiB: 0.2 s of system time against 0.8 to 1.6 s).
constexpr std::size_t kBufferSize = 64 * 1024;
} // namespace

DownloadFileBuffer::DownloadFileBuffer() : mBuffer(std::make_unique<char[]>(kBufferSize))
{
    // The put area exists before Open, but Flush refuses while mFile is -1, so nothing reaches a
    // file.
    setp(mBuffer.get(), mBuffer.get() + kBufferSize);
}

DownloadFileBuffer::~DownloadFileBuffer()
{
    Close();
}

bool DownloadFileBuffer::Open(const std::string& path, std::int64_t position)
{
    // Close writes out the previous file's pending bytes and releases its descriptor; its result
    // is discarded because mFailed is reset next.
    Close();
    mFailed = false;
    // A link planted at the path is not followed: what is downloaded may be installed as root.
    mFile = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    // A failed lseek leaves mFile open with mFailed set; the next Close or the destructor closes
    // it.
    if (mFile < 0 || ::lseek(mFile, static_cast<off_t>(position), SEEK_SET) < 0)
    {
        mFailed = true;
        return false;
    }
    mBufferStart = position;
    setp(mBuffer.get(), mBuffer.get() + kBufferSize);
    return true;
}

bool DownloadFileBuffer::Truncate()
{
    if (mFile < 0 || mFailed)
    {
        return false;
    }
    // Pending bytes are dropped rather than flushed, because they belong to offsets the truncate
    // discards.
    setp(mBuffer.get(), mBuffer.get() + kBufferSize);
    if (::ftruncate(mFile, 0) != 0 || ::lseek(mFile, 0, SEEK_SET) < 0)
    {
        mFailed = true;
        return false;
    }
    mBufferStart = 0;
    return true;
}

bool DownloadFileBuffer::Close()
{
    if (mFile < 0)
    {
        // Already closed: repeats the last file's outcome, so the destructor's Close after an
        // explicit one changes nothing.
        return !mFailed;
    }
    const bool flushed = Flush();
    const bool closed = ::close(mFile) == 0;
    mFile = -1;
    // The descriptor is closed even when the flush failed, and either failure is kept.
    mFailed = mFailed || !flushed || !closed;
    return !mFailed;
}

std::int64_t DownloadFileBuffer::GetPosition() const
{
    if (mFile < 0 || mFailed)
    {
        return -1;
    }
    // Example: mBufferStart 65536 with 100 bytes pending gives 65636.
    return mBufferStart + (pptr() - pbase());
}

DownloadFileBuffer::int_type DownloadFileBuffer::overflow(int_type ch)
{
    if (!Flush())
    {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    // not_eof keeps an eof argument (a bare flush request) from reading as failure.
    return traits_type::not_eof(ch);
}

std::streamsize DownloadFileBuffer::xsputn(const char* data, std::streamsize size)
{
    if (mFile < 0 || mFailed)
    {
        return 0;
    }
    std::streamsize done = 0;
    while (done < size)
    {
        // Example: 100000 bytes into an empty area copy 65536, flush, then copy 34464, which stay
        // buffered. On a failed flush the count so far is returned, which the stream treats as a
        // short write.
        if (pptr() == epptr() && !Flush())
        {
            return done;
        }
        const std::streamsize chunk = std::min<std::streamsize>(size - done, epptr() - pptr());
        std::memcpy(pptr(), data + done, static_cast<std::size_t>(chunk));
        pbump(static_cast<int>(chunk));
        done += chunk;
    }
    return done;
}

int DownloadFileBuffer::sync()
{
    return Flush() ? 0 : -1;
}

DownloadFileBuffer::pos_type DownloadFileBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                         std::ios_base::openmode which)
{
    if (!(which & std::ios_base::out) || GetPosition() < 0)
    {
        return pos_type(off_type(-1));
    }
    // tellp lands here and is answered from memory, with no flush or lseek.
    if (offset == 0 && direction == std::ios_base::cur)
    {
        return pos_type(GetPosition());
    }
    // Any real seek first flushes, so pending bytes land at their own offsets before the
    // descriptor moves.
    if (!Flush())
    {
        return pos_type(off_type(-1));
    }
    const int whence = direction == std::ios_base::beg   ? SEEK_SET
                       : direction == std::ios_base::cur ? SEEK_CUR
                                                         : SEEK_END;
    const off_t reached = ::lseek(mFile, static_cast<off_t>(offset), whence);
    if (reached < 0)
    {
        return pos_type(off_type(-1));
    }
    // The put area is empty after Flush, so the reached offset is where the next buffered byte
    // will go.
    mBufferStart = reached;
    return pos_type(off_type(reached));
}

DownloadFileBuffer::pos_type DownloadFileBuffer::seekpos(pos_type position, std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}

bool DownloadFileBuffer::Flush()
{
    if (mFile < 0 || mFailed)
    {
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    const bool written = Platform::WriteAll(mFile, pbase(), size);
    mBufferStart += static_cast<std::int64_t>(size);
    setp(mBuffer.get(), mBuffer.get() + kBufferSize);
    mFailed = !written;
    return written;
}

} // namespace Zandrel::UpdateManager
