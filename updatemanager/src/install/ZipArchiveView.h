#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct archive;

namespace Zandrel::UpdateManager
{
// A zip archive's bytes up to the end of its end-of-directory record, for the zip reader. Bytes
// after the record (a signature block, padding) are no part of the archive; the reader, which
// looks for the record only near the end of what it reads, is shown the archive without them.
// Reads the open file by position, so that every reader starts at the first byte.
class ZipArchiveView final
{
public:
    struct ReaderDeleter
    {
        void operator()(archive* reader) const;
    };
    using Reader = std::unique_ptr<archive, ReaderDeleter>;

    explicit ZipArchiveView(int file);
    ZipArchiveView(const ZipArchiveView&) = delete;
    ZipArchiveView& operator=(const ZipArchiveView&) = delete;

    // Finds the end record in the last MiB of the file: the last one whose directory fits before
    // it. False when there is none.
    bool FindEnd();

    // Whether each entry that the directory lists has its own header where the directory says,
    // naming it byte for byte as the directory does (the zip reader gives the header's name).
    // Empty when so, otherwise why not.
    std::string MatchHeadersToDirectory() const;

    // Whether the end record found lists no entries, which the zip reader cannot read, and whether
    // it is then all that the archive holds (nothing before it, neither entries nor a prefix).
    bool ListsNoEntries() const { return mEntryCount == 0 && mDirectorySize == 0; }
    bool IsOnlyTheEndRecord() const { return ListsNoEntries() && mEnd == kRecordSize; }

    // A zip reader of the view from its first byte: led by the directory at the archive's end
    // (which alone holds the entries' modes, links and sizes), or by the entries' own headers in
    // file order. Empty, with error set, when the archive cannot be read so.
    Reader OpenReader(bool byDirectory, std::string& error);

private:
    static constexpr std::int64_t kRecordSize = 22;

    bool ReadAt(char* data, std::size_t size, std::int64_t offset) const;
    static ssize_t Read(archive* reader, void* data, const void** buffer);
    static std::int64_t Skip(archive* reader, void* data, std::int64_t request);
    static std::int64_t Seek(archive* reader, void* data, std::int64_t offset, int whence);

    int mFile;
    std::int64_t mEnd = 0;
    std::uint32_t mEntryCount = 0;
    std::uint32_t mDirectorySize = 0;
    std::uint32_t mDirectoryOffset = 0;
    std::int64_t mPosition = 0;
    std::vector<char> mBuffer;
};

} // namespace Zandrel::UpdateManager
