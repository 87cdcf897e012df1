#include "updatemanager/src/install/ZipArchiveView.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kHeaderBlock = 128 * 1024;
constexpr std::int64_t kSearched = 1 << 20;

// The records of the zip format that the checks read: their signatures, sizes and the positions
// of the fields read, all little-endian.
constexpr std::uint32_t kEndSignature = 0x06054b50u; // "PK\5\6"
constexpr std::size_t kEndDiskAt = 4;
constexpr std::size_t kEndDirectoryDiskAt = 6;
constexpr std::size_t kEndDiskEntryCountAt = 8;
constexpr std::size_t kEndEntryCountAt = 10;
constexpr std::size_t kEndDirectorySizeAt = 12;
constexpr std::size_t kEndDirectoryOffsetAt = 16;

constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50u; // "PK\6\7", just before the end record
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64LocatorRecordAt = 8;

constexpr std::uint32_t kZip64EndSignature = 0x06064b50u; // "PK\6\6"
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64EndEntryCountAt = 32;
constexpr std::size_t kZip64EndDirectorySizeAt = 40;
constexpr std::size_t kZip64EndDirectoryOffsetAt = 48;

constexpr std::uint32_t kDirectoryEntrySignature = 0x02014b50u; // "PK\1\2"
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kEntryCompressedSizeAt = 20;
constexpr std::size_t kEntrySizeAt = 24;
constexpr std::size_t kEntryNameSizeAt = 28;
constexpr std::size_t kEntryExtraSizeAt = 30;
constexpr std::size_t kEntryCommentSizeAt = 32;
constexpr std::size_t kEntryLocalOffsetAt = 42;

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50u; // "PK\3\4"
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kLocalFlagsAt = 6;
constexpr std::size_t kLocalMethodAt = 8;
constexpr std::size_t kLocalCompressedSizeAt = 18;
constexpr std::size_t kLocalSizeAt = 22;
constexpr std::size_t kLocalNameSizeAt = 26;
constexpr std::size_t kLocalExtraSizeAt = 28;
// Flag bit 3: the sizes follow the data, in a descriptor of at least 12 bytes (16 with its
// signature; more when its sizes take 8 bytes each).
constexpr std::uint32_t kSizesFollowData = 1u << 3;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50u; // "PK\7\8"
constexpr std::uint64_t kShortestDescriptor = 12;

// A field that holds its most leaves its value to a zip64 record: the end record's fields to the
// zip64 end record, a directory entry's to its zip64 extra field, which holds in this order the
// size, the compressed size and the local offset of those that leave it theirs.
constexpr std::uint32_t kZip64ExtraId = 1;
// What a header may hold for the header reader to take it plainly: the flags of the deflate level
// and of UTF-8 names, stored or deflated data, and the extra fields of times and owners.
constexpr std::uint32_t kPlainFlags = 0x0806u;
constexpr std::uint32_t kStored = 0;
constexpr std::uint32_t kDeflated = 8;
constexpr std::uint32_t kPlainExtraIds[] = {0x5455u, 0x5855u, 0x7875u};
constexpr std::uint32_t kMost16 = 0xffffu;
constexpr std::uint32_t kMost32 = 0xffffffffu;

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

// The directory entry's 32-bit field at (the size, the compressed size or the local offset), or
// when it holds kMost32, the value in the zip64 extra field after the fields before it that are
// left to it too. Nullopt when that is missing.
std::optional<std::uint64_t> EntryValue(const unsigned char* entry, std::size_t fieldAt)
{
    if (Field32(entry, fieldAt) != kMost32)
        return Field32(entry, fieldAt);
    const unsigned char* extra = entry + kDirectoryEntrySize + Field16(entry, kEntryNameSizeAt);
    const std::size_t extraSize = Field16(entry, kEntryExtraSizeAt);
    for (std::size_t at = 0; at + 4 <= extraSize;)
    {
        const std::size_t size = Field16(extra, at + 2);
        if (at + 4 + size > extraSize)
            return std::nullopt;
        if (Field16(extra, at) == kZip64ExtraId)
        {
            std::size_t field = at + 4;
            if (fieldAt != kEntrySizeAt && Field32(entry, kEntrySizeAt) == kMost32)
                field += 8;
            if (fieldAt == kEntryLocalOffsetAt && Field32(entry, kEntryCompressedSizeAt) == kMost32)
                field += 8;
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
    const std::uint32_t entries = Field16(record, kEndEntryCountAt);
    const std::uint32_t size = Field32(record, kEndDirectorySizeAt);
    const std::uint32_t offset = Field32(record, kEndDirectoryOffsetAt);
    if (entries == kMost16 || size == kMost32 || offset == kMost32)
        return true;
    return Field16(record, kEndDiskAt) == 0 && Field16(record, kEndDirectoryDiskAt) == 0 &&
           Field16(record, kEndDiskEntryCountAt) == entries &&
           static_cast<std::int64_t>(offset) + size <= position;
}
// Whether the extra field holds only well-formed fields of the ids kPlainExtraIds.
bool IsPlainExtra(const std::string& extra)
{
    std::size_t at = 0;
    while (at + 4 <= extra.size())
    {
        const std::uint32_t id = Field16(Bytes(extra), at);
        if (std::find(std::begin(kPlainExtraIds), std::end(kPlainExtraIds), id) == std::end(kPlainExtraIds))
            return false;
        at += 4 + Field16(Bytes(extra), at + 2);
    }
    return at == extra.size();
}

bool IsPlainName(const std::string& name)
{
    return std::all_of(name.begin(), name.end(),
                       [](char character)
                       {
                           const auto byte = static_cast<unsigned char>(character);
                           return byte > 0 && byte < 0x80;
                       });
}

// Reads the reader's current entry through, as an extraction does; empty when it yields size
// bytes, otherwise why not.
std::string ReadThrough(archive* reader, std::uint64_t size)
{
    std::uint64_t yielded = 0;
    for (;;)
    {
        const void* block = nullptr;
        std::size_t blockSize = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &blockSize, &offset);
        if (status == ARCHIVE_EOF)
            return yielded == size ? std::string() : "it holds fewer bytes than its declared size";
        if (status != ARCHIVE_OK)
            return ZipReaderError(reader);
        yielded += blockSize;
        if (yielded > size)
            return "it holds more bytes than its declared size";
    }
}
} // namespace

std::string ZipReaderError(archive* reader)
{
    const char* text = archive_error_string(reader);
    return text ? text : "unreadable archive";
}

void ZipArchiveView::ReaderDeleter::operator()(archive* reader) const
{
    archive_read_free(reader);
}

ZipArchiveView::ZipArchiveView(int file) : mFile(file), mBuffer(kReadBlock) {}

bool ZipArchiveView::FindEnd()
{
    struct stat status = {};
    if (fstat(mFile, &status) != 0 || status.st_size < kEndRecordSize)
        return false;
    const std::int64_t start = std::max<std::int64_t>(0, status.st_size - kEndRecordSize - kSearched);
    std::string tail(static_cast<std::size_t>(status.st_size - start), '\0');
    if (!ReadAt(tail.data(), tail.size(), start))
        return false;
    for (auto at = static_cast<std::int64_t>(tail.size()) - kEndRecordSize; at >= 0; --at)
    {
        const auto* record = reinterpret_cast<const unsigned char*>(tail.data() + at);
        if (Field32(record, 0) == kEndSignature && FitsBefore(record, start + at))
        {
            // The record's comment is left out too: the reader needs none of it.
            mEnd = start + at + kEndRecordSize;
            mEntryCount = Field16(record, kEndEntryCountAt);
            mDirectorySize = Field32(record, kEndDirectorySizeAt);
            mDirectoryOffset = Field32(record, kEndDirectoryOffsetAt);
            return true;
        }
    }
    return false;
}

std::string ZipArchiveView::ReadDirectoryBounds(DirectoryBounds& bounds) const
{
    bounds = {mEntryCount, mDirectorySize, mDirectoryOffset};
    if (mEntryCount == kMost16 || mDirectorySize == kMost32 || mDirectoryOffset == kMost32)
    {
        // The zip64 end record, which the locator just before the end record points at.
        std::string locator(kZip64LocatorSize, '\0');
        std::string record(kZip64EndSize, '\0');
        const std::int64_t locatorAt = mEnd - kEndRecordSize - static_cast<std::int64_t>(kZip64LocatorSize);
        if (locatorAt < 0 || !ReadAt(locator.data(), locator.size(), locatorAt) ||
            Field32(Bytes(locator), 0) != kZip64LocatorSignature)
            return "no zip64 end record";
        const std::uint64_t recordAt = Field64(Bytes(locator), kZip64LocatorRecordAt);
        if (recordAt > static_cast<std::uint64_t>(mEnd) ||
            !ReadAt(record.data(), record.size(), static_cast<std::int64_t>(recordAt)) ||
            Field32(Bytes(record), 0) != kZip64EndSignature)
            return "no zip64 end record";
        bounds.mCount = Field64(Bytes(record), kZip64EndEntryCountAt);
        bounds.mSize = Field64(Bytes(record), kZip64EndDirectorySizeAt);
        bounds.mOffset = Field64(Bytes(record), kZip64EndDirectoryOffsetAt);
    }
    // Compared without adding, so that zip64 values near 2^64 cannot wrap round.
    if (bounds.mOffset > static_cast<std::uint64_t>(mEnd) ||
        bounds.mSize > static_cast<std::uint64_t>(mEnd) - bounds.mOffset)
        return "the directory lies beyond the archive";
    return {};
}

std::string ZipArchiveView::ReadEntrySpan(const unsigned char* entry, const DirectoryBounds& bounds,
                                          CHeaderWindow& window, EntrySpan& span) const
{
    const std::size_t nameSize = Field16(entry, kEntryNameSizeAt);
    span.mName.assign(reinterpret_cast<const char*>(entry) + kDirectoryEntrySize, nameSize);
    const std::optional<std::uint64_t> local = EntryValue(entry, kEntryLocalOffsetAt);
    const std::optional<std::uint64_t> compressedSize = EntryValue(entry, kEntryCompressedSizeAt);
    // The header and the name, which must be the directory's, in one read.
    std::string header(kLocalHeaderSize + nameSize, '\0');
    if (!local || !compressedSize)
        return "no zip64 extra field for the entry " + span.mName;
    if (*local > bounds.mOffset || bounds.mOffset - *local < header.size())
        return "the header of the entry " + span.mName + " lies beyond the entries";
    if (!window.ReadAt(header.data(), header.size(), *local) ||
        Field32(Bytes(header), 0) != kLocalHeaderSignature)
        return "no header of its own for the entry " + span.mName;
    const std::size_t localNameSize = Field16(Bytes(header), kLocalNameSizeAt);
    if (localNameSize != nameSize || header.compare(kLocalHeaderSize, nameSize, span.mName) != 0)
    {
        std::string localName(localNameSize, '\0');
        window.ReadAt(localName.data(), localName.size(), *local + kLocalHeaderSize);
        return "the header of the entry " + span.mName + " names " + localName;
    }
    // Every term is checked against the room before the directory before it is added, so that no
    // sum can wrap round.
    const std::uint64_t data = *local + header.size() + Field16(Bytes(header), kLocalExtraSizeAt);
    const std::uint64_t room = bounds.mOffset - std::min(data, bounds.mOffset);
    std::uint64_t descriptor = 0;
    if (Field16(Bytes(header), kLocalFlagsAt) & kSizesFollowData)
    {
        std::string signature(4, '\0');
        const bool hasSignature = *compressedSize <= room &&
                                  window.ReadAt(signature.data(), signature.size(), data + *compressedSize) &&
                                  Field32(Bytes(signature), 0) == kDescriptorSignature;
        descriptor = kShortestDescriptor + (hasSignature ? 4 : 0);
    }
    if (data > bounds.mOffset || *compressedSize > room || descriptor > room - *compressedSize)
        return "the entry " + span.mName + " reaches into the directory";
    span.mStart = *local;
    span.mEnd = data + *compressedSize + descriptor;
    span.mData = data;
    const std::uint32_t method = Field16(Bytes(header), kLocalMethodAt);
    if (method == kStored && (Field16(Bytes(header), kLocalFlagsAt) & kSizesFollowData))
        span.mStoredSizeFollowingData =
            EntryValue(entry, kEntrySizeAt).value_or(std::numeric_limits<std::uint64_t>::max());
    std::string extra(Field16(Bytes(header), kLocalExtraSizeAt), '\0');
    span.mPlain = (Field16(Bytes(header), kLocalFlagsAt) & ~kPlainFlags) == 0 &&
                  (method == kStored || method == kDeflated) &&
                  Field32(Bytes(header), kLocalCompressedSizeAt) == *compressedSize &&
                  Field32(Bytes(header), kLocalSizeAt) != kMost32 && IsPlainName(span.mName) &&
                  window.ReadAt(extra.data(), extra.size(), *local + header.size()) && IsPlainExtra(extra);
    return {};
}

std::string ZipArchiveView::MatchEntries(std::vector<std::string> listed, HeaderMatch how)
{
    ListedHeaders headers;
    std::string refusal = MatchDirectoryToHeaders(headers);
    if (!refusal.empty())
        return refusal;
    // The header reader, libarchive's streaming zip reader, starts at the archive's first byte,
    // which must begin a zip record; it goes past each entry's data as far as that entry's own
    // header says, then scans forward for the next local header, and stops at the directory's
    // first record. Headers that adjoin plainly from the first byte to the directory leave it
    // nothing to scan: each step lands on the next header and the last one on the directory, so it
    // reads exactly those headers, and takes their names as they are. The names listed must be
    // those too; where the reader that listed them took any otherwise, the header reader has the
    // last word.
    std::sort(listed.begin(), listed.end());
    if (how == HeaderMatch::ShortAnswer && !headers.mAdjoiningNames.empty() &&
        listed == headers.mAdjoiningNames)
        return {};
    return MatchHeadersToDirectory(std::move(listed), headers);
}

std::string ZipArchiveView::MatchDirectoryToHeaders(ListedHeaders& headers)
{
    headers = {};
    DirectoryBounds bounds;
    std::string refusal = ReadDirectoryBounds(bounds);
    if (!refusal.empty())
        return refusal;
    std::string directory(bounds.mSize, '\0');
    if (!ReadAt(directory.data(), directory.size(), static_cast<std::int64_t>(bounds.mOffset)))
        return "the directory cannot be read";
    std::vector<const unsigned char*> entries;
    entries.reserve(std::min<std::uint64_t>(bounds.mCount, directory.size() / kDirectoryEntrySize));
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < bounds.mCount; ++index)
    {
        const unsigned char* entry = Bytes(directory) + at;
        if (at + kDirectoryEntrySize > directory.size() || Field32(entry, 0) != kDirectoryEntrySignature)
            return "the directory holds fewer entries than its end record lists";
        const std::size_t next = at + kDirectoryEntrySize + Field16(entry, kEntryNameSizeAt) +
                                 Field16(entry, kEntryExtraSizeAt) + Field16(entry, kEntryCommentSizeAt);
        if (next > directory.size())
            return "the directory holds fewer entries than its end record lists";
        entries.push_back(entry);
        at = next;
    }
    if (at != directory.size())
        return "the directory holds more entries than its end record lists";
    // The headers are read in file order, whatever the directory's, so that each block read
    // serves the headers that follow.
    const auto localOffset = [](const unsigned char* entry)
    { return EntryValue(entry, kEntryLocalOffsetAt).value_or(std::numeric_limits<std::uint64_t>::max()); };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const unsigned char* one, const unsigned char* other)
                     { return localOffset(one) < localOffset(other); });
    CHeaderWindow window(*this);
    std::vector<EntrySpan> spans(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index)
    {
        refusal = ReadEntrySpan(entries[index], bounds, window, spans[index]);
        if (!refusal.empty())
            return refusal;
    }
    // The spans are in file order already.
    for (std::size_t index = 1; index < spans.size(); ++index)
        if (spans[index].mStart < spans[index - 1].mEnd)
            return "the header of the entry " + spans[index].mName + " lies within the entry " +
                   spans[index - 1].mName;
    bool adjoin = !spans.empty() && spans.front().mStart == 0 && spans.back().mEnd == bounds.mOffset;
    for (std::size_t index = 0; adjoin && index < spans.size(); ++index)
        adjoin = spans[index].mPlain && (index == 0 || spans[index].mStart == spans[index - 1].mEnd);
    for (EntrySpan& span : spans)
    {
        headers.mByDataStart.emplace(span.mData, span.mStoredSizeFollowingData);
        if (adjoin)
            headers.mAdjoiningNames.push_back(std::move(span.mName));
    }
    std::sort(headers.mAdjoiningNames.begin(), headers.mAdjoiningNames.end());
    return {};
}

std::string ZipArchiveView::MatchHeadersToDirectory(std::vector<std::string> listed,
                                                    const ListedHeaders& headers)
{
    std::string error;
    const Reader reader = OpenReader(false, error);
    if (!reader)
        return error;
    std::vector<std::string> local;
    std::set<std::uint64_t> found;
    for (;;)
    {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return ZipReaderError(reader.get());
        const char* name = archive_entry_pathname(entry);
        local.push_back(name ? name : "");
        // The reader has consumed the archive up to the header's data: each header that it finds
        // must be one that the directory lists, found once, or a header that the directory does not
        // list (inside another's data, say) would be extracted in place of the one of its name.
        const auto listedHeader =
            headers.mByDataStart.find(static_cast<std::uint64_t>(archive_filter_bytes(reader.get(), -1)));
        if (listedHeader == headers.mByDataStart.end() || !found.insert(listedHeader->first).second)
            return "a header naming " + local.back() + " lies where the directory lists none";
        // Stored data whose sizes follow it, which the reader skips by the header's size, is read as
        // an extraction from the headers reads it, so that the reader goes on from where that ends.
        if (listedHeader->second)
        {
            error = ReadThrough(reader.get(), *listedHeader->second);
            if (!error.empty())
                return "the entry " + local.back() + ", read from its header: " + error;
        }
    }
    std::sort(local.begin(), local.end());
    std::sort(listed.begin(), listed.end());
    return local == listed ? std::string() : "the entries' headers name other entries";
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

std::int64_t ZipArchiveView::ReadAt(char* data, std::size_t size, std::int64_t offset,
                                    std::size_t least) const
{
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t got = pread(mFile, data + done, size - done, offset + static_cast<std::int64_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done < least ? -1 : static_cast<std::int64_t>(done);
}

bool ZipArchiveView::CHeaderWindow::ReadAt(char* data, std::size_t size, std::uint64_t offset)
{
    if (size > kHeaderBlock || offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return mView.ReadAt(data, size, static_cast<std::int64_t>(offset));
    if (offset < mBlockAt || offset - mBlockAt > mBlock.size() || size > mBlock.size() - (offset - mBlockAt))
    {
        // The block starts at the bytes asked for, so that the headers after them follow in it.
        mBlock.resize(kHeaderBlock);
        const std::int64_t got =
            mView.ReadAt(mBlock.data(), mBlock.size(), static_cast<std::int64_t>(offset), size);
        mBlock.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        mBlockAt = offset;
        if (got < 0)
            return false;
    }
    std::memcpy(data, mBlock.data() + (offset - mBlockAt), size);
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
