#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct archive;

namespace Zandrel::UpdateManager
{
// The reader's last error, for a line.
std::string ZipReaderError(archive* reader);

// A zip archive's bytes up to the end of its end-of-directory record, for the zip reader. Bytes
// after the record (a signature block, padding) are no part of the archive; the reader, which
// looks for the record only near the end of what it reads, is shown the archive without them.
// Reads the open file by position, so that every reader starts at the first byte.
//
// The directory and the entries' own headers must agree both ways, or the archive is ambiguous:
// another reader, going by the other, would extract other entries.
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

    // How MatchEntries answers the match from the headers to the directory: from what the match
    // from the directory to the headers read, where that settles it (see MatchEntries), or always
    // through the zip reader, which the short answer must agree with.
    enum class HeaderMatch
    {
        ShortAnswer,
        ByReader
    };

    // Whether the directory and the entries' own headers agree both ways; listed are the names that
    // the zip reader, led by the directory, gave the entries. Empty when so, otherwise why not.
    // - From the directory to the headers: the directory holds exactly the entries that its end
    //   record lists, and each has its own header where the directory says, naming it byte for byte
    //   as the directory does (the zip reader gives the header's name). Each entry's header, data
    //   and data descriptor lie before the directory and apart from every other entry's, so that no
    //   header hides inside another entry.
    // - From the headers to the directory: the entries' own headers, read in file order, are
    //   exactly those that the directory lists, each found where it lists it, and name exactly the
    //   entries listed. A stored entry whose sizes follow its data is read through on the way, as
    //   an extraction from the headers reads it, to the first descriptor that fits, and must yield
    //   the size that the directory declares. Where the headers follow one another from the first
    //   byte to the directory with nothing between them and nothing that the header reader would
    //   take otherwise (see EntrySpan::mPlain), the short answer follows from what the first match
    //   read; otherwise it is the zip reader's, through every header in file order.
    std::string MatchEntries(std::vector<std::string> listed, HeaderMatch how = HeaderMatch::ShortAnswer);

    // Whether the end record found lists no entries, which the zip reader cannot read, and whether
    // it is then all that the archive holds (nothing before it, neither entries nor a prefix).
    bool ListsNoEntries() const { return mEntryCount == 0 && mDirectorySize == 0; }
    bool IsOnlyTheEndRecord() const { return ListsNoEntries() && mEnd == kEndRecordSize; }

    // A zip reader of the view from its first byte: led by the directory at the archive's end
    // (which alone holds the entries' modes, links and sizes), or by the entries' own headers in
    // file order. Empty, with error set, when the archive cannot be read so.
    Reader OpenReader(bool byDirectory, std::string& error);

private:
    static constexpr std::int64_t kEndRecordSize = 22;

    // Where the directory lies and how many entries it holds, from the end record or, when that
    // leaves them to it, from the zip64 end record.
    struct DirectoryBounds
    {
        std::uint64_t mCount = 0;
        std::uint64_t mSize = 0;
        std::uint64_t mOffset = 0;
    };
    // Positions of one entry's header and of the end of its data (and data descriptor).
    struct EntrySpan
    {
        std::uint64_t mStart = 0;
        std::uint64_t mEnd = 0;
        std::string mName;
        // Whether the header reader, at this header, takes the name as it is and the data for the
        // size that the directory declares: no data descriptor, encryption, zip64 size or other
        // extra field than those of times and owners, and a name of plain ASCII.
        bool mPlain = false;
        // Where the data starts, just after the header.
        std::uint64_t mData = 0;
        // For stored data whose sizes the header leaves to a descriptor after it, the size that the
        // directory declares: the header reader skips such data by the header's size when it gives
        // one, but ends it, when it extracts it, at the first descriptor that fits. (Deflated data
        // ends where its stream ends, which the directory-led reader holds to the directory's size.)
        std::optional<std::uint64_t> mStoredSizeFollowingData;
    };
    // What the match from the directory to the headers read, for the match back.
    struct ListedHeaders
    {
        // The names of the entries, sorted, when their headers follow one another as said at
        // MatchEntries; none otherwise.
        std::vector<std::string> mAdjoiningNames;
        // Each entry's EntrySpan::mStoredSizeFollowingData, by where its data starts.
        std::map<std::uint64_t, std::optional<std::uint64_t>> mByDataStart;
    };

    // Reads by position through one block of the file: the entries' headers, a few dozen bytes
    // each, mostly lie in the block read for an earlier one.
    class CHeaderWindow
    {
    public:
        explicit CHeaderWindow(const ZipArchiveView& view) : mView(view) {}
        bool ReadAt(char* data, std::size_t size, std::uint64_t offset);

    private:
        const ZipArchiveView& mView;
        std::vector<char> mBlock;
        std::uint64_t mBlockAt = 0;
    };

    // The two halves of MatchEntries, the second always through the zip reader.
    std::string MatchDirectoryToHeaders(ListedHeaders& headers);
    std::string MatchHeadersToDirectory(std::vector<std::string> listed, const ListedHeaders& headers);
    std::string ReadDirectoryBounds(DirectoryBounds& bounds) const;
    // The span of the entry whose directory entry is at entry (with its name, extra field and
    // comment after it), checked against its own header. Empty when it matches, otherwise why not.
    std::string ReadEntrySpan(const unsigned char* entry, const DirectoryBounds& bounds,
                              CHeaderWindow& window, EntrySpan& span) const;
    // Reads size bytes at offset, or as many as there are up to the file's end when least is less;
    // how many were read, or -1 when fewer than least.
    std::int64_t ReadAt(char* data, std::size_t size, std::int64_t offset, std::size_t least) const;
    bool ReadAt(char* data, std::size_t size, std::int64_t offset) const
    {
        return ReadAt(data, size, offset, size) >= 0;
    }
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
