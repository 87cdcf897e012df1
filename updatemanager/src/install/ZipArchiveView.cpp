#include "updatemanager/src/install/ZipArchiveView.h"

#include "updatemanager/src/install/ZipEntryWriter.h"

#include <archive.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::int64_t kSearched = 1 << 20;

// Little-endian fields of the archive's records.
std::uint32_t Field16(const unsigned char* record, std::size_t at)
{
    return static_cast<std::uint32_t>(record[at] | record[at + 1] << 8);
}

std::uint32_t Field32(const unsigned char* record, std::size_t at)
{
    return Field16(record, at) | Field16(record, at + 2) << 16;
}

std::uint64_t Field64(const unsigned char* record, std::size_t at)
{
    return Field32(record, at) | static_cast<std::uint64_t>(Field32(record, at + 4)) << 32;
}

const unsigned char* Bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

constexpr std::uint32_t kMost32 = 0xffffffffu;
constexpr std::size_t kDirectoryHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;

// The local header offset of a directory header whose own field holds kMost32: in its zip64
// extra field, after the sizes that their own fields leave to it. Nullopt when it is missing.
std::optional<std::uint64_t> Zip64Offset(const unsigned char* header, const unsigned char* extra,
                                         std::size_t extraSize)
{
    for (std::size_t at = 0; at + 4 <= extraSize;)
    {
        const std::size_t size = Field16(extra, at + 2);
        if (at + 4 + size > extraSize)
            return std::nullopt;
        if (Field16(extra, at) == 1)
        {
            std::size_t field =
                at + 4 + (Field32(header, 24) == kMost32 ? 8 : 0) + (Field32(header, 20) == kMost32 ? 8 : 0);
            if (field + 8 > at + 4 + size)
                return std::nullopt;
            return Field64(extra, field);
        }
        at += 4 + size;
    }
    return std::nullopt;
}

// Whether the record at position describes a directory that lies before it, on the one disk there
// is. Values that only a zip64 record holds are taken on trust: the reader checks them.
bool FitsBefore(const unsigned char* record, std::int64_t position)
{
    const std::uint32_t entries = Field16(record, 10);
    const std::uint32_t size = Field32(record, 12);
    const std::uint32_t offset = Field32(record, 16);
    if (entries == 0xffff || size == 0xffffffffu || offset == 0xffffffffu)
        return true;
    return Field16(record, 4) == 0 && Field16(record, 6) == 0 && Field16(record, 8) == entries &&
           static_cast<std::int64_t>(offset) + size <= position;
}
} // namespace

void ZipArchiveView::ReaderDeleter::operator()(archive* reader) const
{
    archive_read_free(reader);
}

ZipArchiveView::ZipArchiveView(int file) : mFile(file), mBuffer(kReadBlock) {}

bool ZipArchiveView::FindEnd()
{
    struct stat status = {};
    if (fstat(mFile, &status) != 0 || status.st_size < kRecordSize)
        return false;
    const std::int64_t start = std::max<std::int64_t>(0, status.st_size - kRecordSize - kSearched);
    std::string tail(static_cast<std::size_t>(status.st_size - start), '\0');
    if (!ReadAt(tail.data(), tail.size(), start))
        return false;
    for (auto at = static_cast<std::int64_t>(tail.size()) - kRecordSize; at >= 0; --at)
    {
        const auto* record = reinterpret_cast<const unsigned char*>(tail.data() + at);
        if (record[0] == 'P' && record[1] == 'K' && record[2] == 5 && record[3] == 6 &&
            FitsBefore(record, start + at))
        {
            // The record's comment is left out too: the reader needs none of it.
            mEnd = start + at + kRecordSize;
            mEntryCount = Field16(record, 10);
            mDirectorySize = Field32(record, 12);
            mDirectoryOffset = Field32(record, 16);
            return true;
        }
    }
    return false;
}

std::string ZipArchiveView::MatchHeadersToDirectory() const
{
    std::uint64_t count = mEntryCount;
    std::uint64_t size = mDirectorySize;
    std::uint64_t offset = mDirectoryOffset;
    if (count == 0xffff || size == kMost32 || offset == kMost32)
    {
        // The zip64 end record, which the locator just before the end record points at.
        std::string locator(20, '\0');
        std::string record(56, '\0');
        if (mEnd < kRecordSize + 20 || !ReadAt(locator.data(), locator.size(), mEnd - kRecordSize - 20) ||
            Field32(Bytes(locator), 0) != 0x07064b50u ||
            Field64(Bytes(locator), 8) > static_cast<std::uint64_t>(mEnd) ||
            !ReadAt(record.data(), record.size(), static_cast<std::int64_t>(Field64(Bytes(locator), 8))) ||
            Field32(Bytes(record), 0) != 0x06064b50u)
            return "no zip64 end record";
        count = Field64(Bytes(record), 32);
        size = Field64(Bytes(record), 40);
        offset = Field64(Bytes(record), 48);
    }
    // Compared without adding, so that zip64 values near 2^64 cannot wrap round.
    if (offset > static_cast<std::uint64_t>(mEnd) || size > static_cast<std::uint64_t>(mEnd) - offset)
        return "the directory lies beyond the archive";
    std::string directory(size, '\0');
    if (!ReadAt(directory.data(), directory.size(), static_cast<std::int64_t>(offset)))
        return "the directory cannot be read";
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < count; ++index)
    {
        const unsigned char* header = Bytes(directory) + at;
        if (at + kDirectoryHeaderSize > directory.size() || Field32(header, 0) != 0x02014b50u)
            return "the directory holds fewer entries than its end record lists";
        const std::size_t nameSize = Field16(header, 28);
        const std::size_t extraSize = Field16(header, 30);
        const std::size_t next = at + kDirectoryHeaderSize + nameSize + extraSize + Field16(header, 32);
        if (next > directory.size())
            return "the directory holds fewer entries than its end record lists";
        const std::string name(directory, at + kDirectoryHeaderSize, nameSize);
        std::optional<std::uint64_t> local = Field32(header, 42);
        if (*local == kMost32)
            local = Zip64Offset(header, header + kDirectoryHeaderSize + nameSize, extraSize);
        std::string localHeader(kLocalHeaderSize, '\0');
        if (!local || *local > offset || offset - *local < kLocalHeaderSize ||
            !ReadAt(localHeader.data(), localHeader.size(), static_cast<std::int64_t>(*local)) ||
            Field32(Bytes(localHeader), 0) != 0x04034b50u)
            return "no header of its own for the entry " + name;
        std::string localName(Field16(Bytes(localHeader), 26), '\0');
        if (!ReadAt(localName.data(), localName.size(),
                    static_cast<std::int64_t>(*local + kLocalHeaderSize)) ||
            localName != name)
            return "the header of the entry " + name + " names " + localName;
        at = next;
    }
    return at == directory.size() ? std::string()
                                  : "the directory holds more entries than its end record lists";
}

ZipArchiveView::Reader ZipArchiveView::OpenReader(bool byDirectory, std::string& error)
{
    Reader reader(archive_read_new());
    if (!reader)
    {
        error = "cannot make a zip reader";
        return nullptr;
    }
    if (byDirectory)
        archive_read_support_format_zip_seekable(reader.get());
    else
        archive_read_support_format_zip_streamable(reader.get());
    mPosition = 0;
    archive_read_set_callback_data(reader.get(), this);
    archive_read_set_read_callback(reader.get(), &ZipArchiveView::Read);
    archive_read_set_skip_callback(reader.get(), &ZipArchiveView::Skip);
    archive_read_set_seek_callback(reader.get(), &ZipArchiveView::Seek);
    if (archive_read_open1(reader.get()) != ARCHIVE_OK)
    {
        error = ZipReaderError(reader.get());
        return nullptr;
    }
    return reader;
}

bool ZipArchiveView::ReadAt(char* data, std::size_t size, std::int64_t offset) const
{
    while (size > 0)
    {
        const ssize_t got = pread(mFile, data, size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

ssize_t ZipArchiveView::Read(archive* reader, void* data, const void** buffer)
{
    auto* view = static_cast<ZipArchiveView*>(data);
    const std::int64_t left = view->mEnd - view->mPosition;
    if (left <= 0)
        return 0;
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(left, view->mBuffer.size()));
    ssize_t got = 0;
    do
        got = pread(view->mFile, view->mBuffer.data(), wanted, view->mPosition);
    while (got < 0 && errno == EINTR);
    if (got < 0)
    {
        archive_set_error(reader, errno, "cannot read the archive");
        return -1;
    }
    view->mPosition += got;
    *buffer = view->mBuffer.data();
    return got;
}

std::int64_t ZipArchiveView::Skip(archive*, void* data, std::int64_t request)
{
    auto* view = static_cast<ZipArchiveView*>(data);
    const std::int64_t skipped = std::max<std::int64_t>(0, std::min(request, view->mEnd - view->mPosition));
    view->mPosition += skipped;
    return skipped;
}

std::int64_t ZipArchiveView::Seek(archive*, void* data, std::int64_t offset, int whence)
{
    auto* view = static_cast<ZipArchiveView*>(data);
    const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? view->mPosition : view->mEnd;
    const std::int64_t position = base + offset;
    if (position < 0 || position > view->mEnd)
        return ARCHIVE_FATAL;
    view->mPosition = position;
    return position;
}

} // namespace Zandrel::UpdateManager
