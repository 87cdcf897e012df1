#pragma once

// Zip archives for the extraction tests: hand-made ones with the modes, sizes and layouts that no
// archiver would write, and real ones made by the zip tool and by the archive library's zip writer
// (the one bsdtar uses).
#include "support/InstallTestSupport.h"
#include "updatemanager/src/install/ZipEntryWriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zandrel::Test
{

// Raw deflate data of the input, whole, then of count repeats of repeated (each flushed so that
// the repeats are copies of one block), then the end of the stream.
inline std::string DeflateRepeated(const std::string& input, const std::string& repeated = "",
                                   std::uint64_t count = 0)
{
    z_stream stream = {};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    auto run = [&stream](const std::string& in, int flush)
    {
        std::string out;
        std::string buffer(1 << 16, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        stream.avail_in = static_cast<uInt>(in.size());
        do
        {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, flush);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
        return out;
    };
    std::string out = run(input, Z_FULL_FLUSH);
    if (count > 0)
    {
        const std::string block = run(repeated, Z_FULL_FLUSH);
        for (std::uint64_t index = 0; index < count; ++index)
            out += block;
    }
    out += run("", Z_FINISH);
    deflateEnd(&stream);
    return out;
}

inline std::string Deflate(const std::string& content)
{
    return DeflateRepeated(content);
}

// Raw deflate data of count MiB of zero bytes, made without holding them.
inline std::string DeflatedZeroMiB(std::uint64_t count)
{
    return DeflateRepeated("", std::string(1 << 20, '\0'), count);
}

// One entry of an archive written by WriteZip.
struct RawZipEntry
{
    RawZipEntry(std::string name, std::string content, std::optional<std::uint32_t> unixMode = 0100644u)
        : mName(std::move(name)), mContent(std::move(content)), mUnixMode(unixMode)
    {
    }

    std::string mName;
    // The content of a file, or the target of a link.
    std::string mContent;
    // Type and permission bits, as an archiver on Unix records them; none for an entry made on
    // MS-DOS, which has no Unix modes.
    std::optional<std::uint32_t> mUnixMode;
    bool mDeflate = false;
    // Data written in place of the content's (stored or deflated as mDeflate says); the checksum
    // stays the content's.
    std::optional<std::string> mData;
    // Declared in place of the content's size; from 4 GiB on in a zip64 field.
    std::optional<std::uint64_t> mDeclaredSize;
    // Written in place of the content's CRC-32 when set.
    std::optional<std::uint32_t> mCrc;
    // Given in the entry's own header in place of the name that the directory gives.
    std::optional<std::string> mLocalName;
    // Left out of the directory, leaving only the entry's own header and data.
    bool mListed = true;
    // The position of the header that the directory gives, in place of the entry's own.
    std::optional<std::uint32_t> mListedOffset;
    // The entry's comment in the directory.
    std::string mComment;
};

// A zip archive of the entries, followed by tail (bytes after its end record).
inline void WriteZip(const fs::path& path, const std::vector<RawZipEntry>& entries,
                     const std::string& tail = "")
{
    auto put16 = [](std::string& text, std::uint32_t value)
    {
        text += static_cast<char>(value & 0xff);
        text += static_cast<char>((value >> 8) & 0xff);
    };
    auto put32 = [&](std::string& text, std::uint32_t value)
    {
        put16(text, value & 0xffff);
        put16(text, value >> 16);
    };
    auto put64 = [&](std::string& text, std::uint64_t value)
    {
        put32(text, static_cast<std::uint32_t>(value & 0xffffffffu));
        put32(text, static_cast<std::uint32_t>(value >> 32));
    };
    std::string out;
    std::string central;
    std::uint32_t listed = 0;
    for (const RawZipEntry& entry : entries)
    {
        const std::string data =
            entry.mData.value_or(entry.mDeflate ? Deflate(entry.mContent) : entry.mContent);
        const auto checksum = entry.mCrc.value_or(
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.mContent.data()),
                                             static_cast<uInt>(entry.mContent.size()))));
        const std::uint64_t size = entry.mDeclaredSize.value_or(entry.mContent.size());
        const bool zip64 = size >= 0xffffffffu;
        std::string extra;
        if (zip64)
        {
            put16(extra, 1);
            put16(extra, 16);
            put64(extra, size);
            put64(extra, data.size());
        }
        const std::uint32_t method = entry.mDeflate ? 8 : 0;
        const std::uint32_t needed = zip64 ? 45 : 20;
        const auto offset = static_cast<std::uint32_t>(out.size());
        auto putHeaderCommon = [&](std::string& text, const std::string& name)
        {
            put16(text, 0);
            put16(text, method);
            put16(text, 0);
            put16(text, 0x21);
            put32(text, checksum);
            put32(text, zip64 ? 0xffffffffu : static_cast<std::uint32_t>(data.size()));
            put32(text, zip64 ? 0xffffffffu : static_cast<std::uint32_t>(size));
            put16(text, static_cast<std::uint32_t>(name.size()));
            put16(text, static_cast<std::uint32_t>(extra.size()));
        };
        put32(out, 0x04034b50);
        put16(out, needed);
        const std::string localName = entry.mLocalName.value_or(entry.mName);
        putHeaderCommon(out, localName);
        out += localName + extra + data;

        if (!entry.mListed)
            continue;
        ++listed;
        const bool folder = !entry.mName.empty() && entry.mName.back() == '/';
        put32(central, 0x02014b50);
        put16(central, entry.mUnixMode ? 0x0300 | needed : needed);
        put16(central, needed);
        putHeaderCommon(central, entry.mName);
        put16(central, static_cast<std::uint32_t>(entry.mComment.size()));
        put16(central, 0);
        put16(central, 0);
        put32(central, entry.mUnixMode ? *entry.mUnixMode << 16 : (folder ? 0x10u : 0x20u));
        put32(central, entry.mListedOffset.value_or(offset));
        central += entry.mName + extra + entry.mComment;
    }
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, listed);
    put16(out, listed);
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    WriteFile(path, out + tail);
}

// A file entry whose checksum does not match its data: its extraction fails once it is written.
inline RawZipEntry WithABadChecksum(const std::string& name)
{
    RawZipEntry bad(name, "bad");
    bad.mCrc = 0x12345678u;
    return bad;
}

// One entry of an archive written by WriteStoredZip.
struct ZipEntry
{
    std::string mName;
    std::string mContent;
    // Written in place of the content's CRC-32 when set.
    std::optional<std::uint32_t> mCrc;
};

// A zip archive of stored (uncompressed) Unix files, so that a test can give it names and
// checksums that no archiver would write.
inline void WriteStoredZip(const fs::path& path, const std::vector<ZipEntry>& entries)
{
    std::vector<RawZipEntry> raw;
    for (const ZipEntry& entry : entries)
    {
        raw.emplace_back(entry.mName, entry.mContent);
        raw.back().mCrc = entry.mCrc;
    }
    WriteZip(path, raw);
}

// An archive of everything in folder made by the zip tool, links kept as links ("-y"), with the
// tool's options ("-0" stores instead of deflating, "-fz" writes zip64 records).
inline bool ZipFolderKeepingLinks(const fs::path& folder, const fs::path& archive,
                                  const std::vector<std::string>& options = {})
{
    std::vector<std::string> arguments{"/usr/bin/zip", "-r", "-q", "-y"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {archive.string(), "."});
    return RunTool(arguments, folder.string());
}

// An archive of everything in folder made by the archive library's zip writer, as
// "bsdtar --format zip" makes it: deflated entries whose sizes follow their data.
inline bool ZipFolderWithArchiveLibrary(const fs::path& folder, const fs::path& archivePath)
{
    struct WriterDeleter
    {
        void operator()(archive* writer) const { archive_write_free(writer); }
    };
    const std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
    if (!writer || archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
        archive_write_open_filename(writer.get(), archivePath.c_str()) != ARCHIVE_OK)
        return false;
    std::vector<fs::path> paths;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(folder))
        paths.push_back(item.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths)
    {
        struct stat status = {};
        if (lstat(path.c_str(), &status) != 0)
            return false;
        const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                             archive_entry_free);
        std::string name = path.lexically_relative(folder).string();
        if (S_ISDIR(status.st_mode))
            name += "/";
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_mode(entry.get(), status.st_mode);
        archive_entry_set_mtime(entry.get(), status.st_mtime, 0);
        std::string content;
        if (S_ISLNK(status.st_mode))
            archive_entry_set_symlink(entry.get(), fs::read_symlink(path).c_str());
        else if (S_ISREG(status.st_mode))
        {
            content = ReadText(path);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK ||
            (!content.empty() && archive_write_data(writer.get(), content.data(), content.size()) !=
                                     static_cast<la_ssize_t>(content.size())))
            return false;
    }
    return archive_write_close(writer.get()) == ARCHIVE_OK;
}

// A link entry named name ("/" between its parts) to target, as a writer at work is given it.
inline UpdateManager::ZipEntryInfo LinkEntry(const std::string& name, const std::string& target)
{
    UpdateManager::ZipEntryInfo link;
    link.mName = name;
    for (const fs::path& part : fs::path(name))
        link.mParts.push_back(part.string());
    link.mKind = UpdateManager::ZipEntryInfo::Kind::Link;
    link.mLinkTarget = target;
    return link;
}

} // namespace Zandrel::Test
