// The match of a zip archive's directory and its entries' own headers, where its short answer (from
// what the directory's match read) must be the header reader's: archives laid out so that only the
// headers read in file order tell what they hold, and one whose directory keeps another order.
#include "updatemanager/src/install/ZipArchiveView.h"

#include "basictools/Utf8ThreadLocale.h"
#include "install/ZipTestSupport.h"
#include "platform/FileDescriptor.h"
#include "support/InstallTestSupport.h"
#include "support/LogLineRecorder.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnzipInstaller.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <map>

namespace Zandrel::UpdateManager
{
namespace
{
using namespace Test;

// Fields of the records of an archive that WriteZip wrote (no zip64 records, no archive comment):
// the local header's flags and compressed size and name and extra sizes, the directory entry's
// flags, sizes and local offset, the end record's directory size and offset.
constexpr std::size_t kLocalFlagsAt = 6;
constexpr std::size_t kLocalCompressedSizeAt = 18;
constexpr std::size_t kLocalExtraSizeAt = 28;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kEntryFlagsAt = 8;
constexpr std::size_t kEntrySize = 46;
constexpr std::size_t kEntryLocalOffsetAt = 42;
constexpr std::size_t kEndRecordSize = 22;
// Flag bit 3 (the sizes follow the data) and bit 11 (the name is UTF-8).
constexpr std::uint32_t kSizesFollowData = 1u << 3;
constexpr std::uint32_t kUtf8Name = 1u << 11;

std::uint32_t Get16(const std::string& bytes, std::size_t at)
{
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

std::uint32_t Get32(const std::string& bytes, std::size_t at)
{
    return Get16(bytes, at) | Get16(bytes, at + 2) << 16;
}

void Set16(std::string& bytes, std::size_t at, std::uint32_t value)
{
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>((value >> 8) & 0xff);
}

void Set32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    Set16(bytes, at, value & 0xffff);
    Set16(bytes, at + 2, value >> 16);
}

std::string Little16(std::uint32_t value)
{
    std::string bytes(2, '\0');
    Set16(bytes, 0, value);
    return bytes;
}

std::uint32_t DirectoryOffset(const std::string& bytes)
{
    return Get32(bytes, bytes.size() - kEndRecordSize + 16);
}

// Where each of the directory's entries starts, in the directory's order, and where it ends.
std::vector<std::size_t> DirectoryEntries(const std::string& bytes)
{
    const std::size_t end = bytes.size() - kEndRecordSize;
    std::vector<std::size_t> entries;
    for (std::size_t at = DirectoryOffset(bytes); at < end;
         at += kEntrySize + Get16(bytes, at + 28) + Get16(bytes, at + 30) + Get16(bytes, at + 32))
        entries.push_back(at);
    entries.push_back(end);
    return entries;
}

// The archive's bytes with inserted put at position at, the offsets of the headers and of the
// directory after it moved along.
std::string WithBytesInserted(std::string bytes, std::size_t at, const std::string& inserted)
{
    const std::vector<std::size_t> entries = DirectoryEntries(bytes);
    for (std::size_t index = 0; index + 1 < entries.size(); ++index)
    {
        const std::size_t field = entries[index] + kEntryLocalOffsetAt;
        if (Get32(bytes, field) >= at)
            Set32(bytes, field, Get32(bytes, field) + static_cast<std::uint32_t>(inserted.size()));
    }
    const std::size_t directoryField = bytes.size() - kEndRecordSize + 16;
    if (DirectoryOffset(bytes) >= at)
        Set32(bytes, directoryField, DirectoryOffset(bytes) + static_cast<std::uint32_t>(inserted.size()));
    bytes.insert(at, inserted);
    return bytes;
}

// The archive's bytes with its directory's entries in the reverse order.
std::string WithDirectoryReversed(const std::string& bytes)
{
    const std::vector<std::size_t> entries = DirectoryEntries(bytes);
    std::string out = bytes.substr(0, entries.front());
    for (std::size_t index = entries.size() - 1; index > 0; --index)
        out += bytes.substr(entries[index - 1], entries[index] - entries[index - 1]);
    return out + bytes.substr(entries.back());
}

// The position of the local header of the entry named name, which only its header names so.
std::size_t LocalHeaderOf(const std::string& bytes, const std::string& name)
{
    return bytes.find(name) - kLocalHeaderSize;
}

// The position of the directory entry named name, which follows its header's name.
std::size_t DirectoryEntryOf(const std::string& bytes, const std::string& name)
{
    return bytes.find(name, LocalHeaderOf(bytes, name) + kLocalHeaderSize + name.size()) - kEntrySize;
}

// The header and data of a one-entry archive of name holding content, written at scratch and read
// back; the archive is gone again.
std::string EntryBytes(const fs::path& scratch, const std::string& name, const std::string& content)
{
    WriteZip(scratch, {{name, content}});
    const std::string bytes = ReadText(scratch);
    fs::remove(scratch);
    return bytes.substr(0, DirectoryOffset(bytes));
}

// A data descriptor, with its signature, of the stored data.
std::string Descriptor(const std::string& data, std::uint32_t size)
{
    std::string descriptor = "PK\7\x08" + std::string(12, '\0');
    Set32(descriptor, 4,
          static_cast<std::uint32_t>(
              crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
    Set32(descriptor, 8, size);
    Set32(descriptor, 12, size);
    return descriptor;
}

// An archive of first.txt, stored with content and its sizes in a descriptor after it, and
// last.txt.
void WriteStoredEntryWithItsSizesAfterIt(const fs::path& archive, const std::string& content)
{
    WriteZip(archive, {{"first.txt", content}, {"last.txt", "last"}});
    std::string bytes = WithBytesInserted(ReadText(archive), kLocalHeaderSize + 9 + content.size(),
                                          Descriptor(content, static_cast<std::uint32_t>(content.size())));
    Set16(bytes, kLocalFlagsAt, kSizesFollowData);
    Set16(bytes, DirectoryOffset(bytes) + kEntryFlagsAt, kSizesFollowData);
    WriteFile(archive, bytes);
}

// An archive laid out otherwise than an archiver lays it out, and what the user then gets.
struct LayoutCase
{
    const char* mLabel;
    std::function<void(const fs::path& archive)> mWrite;
    // The files extracted, each with its content; none when the archive is refused.
    std::map<std::string, std::string> mExtracted = {};
};

void PrintTo(const LayoutCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ZipLayoutTest : public testing::TestWithParam<LayoutCase>
{
protected:
    ZipLayoutTest()
        : mLog(mLogFolder.GetPath(), {"install debug"}), mRoot(mTemp.GetPath().string()),
          mArchive(mRoot / "downloads/Archive.zip"), mTarget(mRoot / "target")
    {
        fs::create_directories(mArchive.parent_path());
        mJob.SetTargetFolder(mTarget.string());
    }

    Zandrel::Test::ScratchFolder mLogFolder;
    Zandrel::Test::ScratchFolder mTemp;
    Zandrel::Test::LogLineRecorder mLog;
    fs::path mRoot;
    fs::path mArchive;
    fs::path mTarget;
    Installer mJob;
};

TEST_P(ZipLayoutTest, IsExtractedOnlyWhenTheHeadersInFileOrderNameTheEntriesListed)
{
    const LayoutCase& row = GetParam();
    row.mWrite(mArchive);

    const bool extracted = UnzipInstaller(mJob, mArchive.string());

    EXPECT_EQ(extracted, !row.mExtracted.empty()) << mLog.GetText();
    std::vector<std::string> files;
    for (const auto& [name, content] : row.mExtracted)
    {
        files.push_back(name);
        EXPECT_EQ(ReadText(mTarget / name), content) << name;
    }
    EXPECT_EQ(ListTree(mTarget), files);
    if (row.mExtracted.empty())
    {
        EXPECT_EQ(mLog.Count("install", LogLevel::Error,
                             "Unzip refused for archive " + mArchive.string() +
                                 ": its directory is missing or does not match its entries ("),
                  1u)
            << mLog.GetText();
    }
}

RawZipEntry Unlisted(const std::string& name, const std::string& content)
{
    RawZipEntry entry(name, content);
    entry.mListed = false;
    return entry;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ZipLayoutTest,
    testing::Values(
        LayoutCase{"UnlistedHeaderBeforeTheFirstEntry",
                   [](const fs::path& archive) {
                       WriteZip(
                           archive,
                           {Unlisted("hidden.txt", "hidden"), {"first.txt", "first"}, {"last.txt", "last"}});
                   }},
        // A self-extractor's program before the entries, which the directory's offsets allow for.
        LayoutCase{"BytesBeforeTheFirstEntry",
                   [](const fs::path& archive)
                   {
                       WriteZip(archive, {{"first.txt", "first"}, {"last.txt", "last"}});
                       WriteFile(archive, WithBytesInserted(ReadText(archive), 0, "#!/bin/sh\nexit 0\n"));
                   }},
        LayoutCase{"UnlistedHeaderBetweenTheLastEntryAndTheDirectory",
                   [](const fs::path& archive) {
                       WriteZip(
                           archive,
                           {{"first.txt", "first"}, {"last.txt", "last"}, Unlisted("hidden.txt", "hidden")});
                   }},
        // An empty stored entry whose sizes follow it in a descriptor without a signature: the
        // header reader, which has no size to go by, looks for a signed descriptor after it and
        // finds none.
        LayoutCase{"EntryEndingInADescriptorWithoutSignature",
                   [](const fs::path& archive)
                   {
                       WriteZip(archive, {{"empty.txt", ""}, {"last.txt", "last"}});
                       std::string bytes = WithBytesInserted(
                           ReadText(archive), kLocalHeaderSize + std::string("empty.txt").size(),
                           std::string(12, '\0'));
                       Set16(bytes, kLocalFlagsAt, kSizesFollowData);
                       Set16(bytes, DirectoryOffset(bytes) + kEntryFlagsAt, kSizesFollowData);
                       WriteFile(archive, bytes);
                   }},
        // The directory lists b.txt at a header inside the data of an unlisted header of the same
        // name: the header reader, which goes past that data, gives the unlisted entry as b.txt.
        LayoutCase{"UnlistedHeaderWhoseDataHoldsTheEntryOfItsName",
                   [](const fs::path& archive)
                   {
                       const std::string listed = EntryBytes(archive, "b.txt", "listed");
                       RawZipEntry unlisted("b.txt", "unlisted" + listed);
                       // After a.txt's header, name and data, the unlisted header, its name and
                       // "unlisted".
                       unlisted.mListedOffset = static_cast<std::uint32_t>(
                           kLocalHeaderSize + 5 + 5 + kLocalHeaderSize + 5 + std::string("unlisted").size());
                       WriteZip(archive, {{"a.txt", "a.txt"}, unlisted});
                       // The directory's entry gets the listed header's checksum and sizes.
                       std::string bytes = ReadText(archive);
                       const std::size_t entry = DirectoryEntries(bytes)[1];
                       Set32(
                           bytes, entry + 16,
                           static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("listed"), 6)));
                       Set32(bytes, entry + 20, 6);
                       Set32(bytes, entry + 24, 6);
                       WriteFile(archive, bytes);
                   }},
        // A stored entry whose sizes follow it in a descriptor, and whose data holds a descriptor
        // of the bytes before it, then a header: the header reader, reading the entry's data, ends
        // it at the first descriptor and goes on to that header.
        LayoutCase{"EntryWhoseDataHoldsADescriptorAndAHeader",
                   [](const fs::path& archive)
                   {
                       const std::string content =
                           "abc" + Descriptor("abc", 3) + EntryBytes(archive, "evil.txt", "evil");
                       WriteStoredEntryWithItsSizesAfterIt(archive, content);
                   }},
        // The same without the header: the header reader ends the entry after its first bytes.
        LayoutCase{"EntryWhoseDataHoldsADescriptorOfItsFirstBytes",
                   [](const fs::path& archive)
                   {
                       const std::string content = "abc" + Descriptor("abc", 3) + "and the rest";
                       WriteStoredEntryWithItsSizesAfterIt(archive, content);
                   }},
        // A folder's mode that only the directory gives, under a name without the slash: the
        // directory-led reader lists the folder dir/, its header (which holds no mode) a file dir.
        // The headers adjoin plainly, so only the names listed tell them apart.
        LayoutCase{"FolderNamedWithoutItsSlash",
                   [](const fs::path& archive) {
                       WriteZip(archive, {{"dir", "", 040755u}, {"dir/file.txt", "file"}});
                   }},
        LayoutCase{"DirectoryInAnotherOrderThanTheFile",
                   [](const fs::path& archive)
                   {
                       RawZipEntry deflated("Product.app/Contents/MacOS/run", std::string(5000, 'r'));
                       deflated.mDeflate = true;
                       WriteZip(archive, {{"Product.app/", "", 040755u},
                                          {"Product.app/Contents/Info.plist", "<plist/>"},
                                          deflated,
                                          {"readme.txt", "read me"}});
                       WriteFile(archive, WithDirectoryReversed(ReadText(archive)));
                   },
                   {{"Product.app/Contents/Info.plist", "<plist/>"},
                    {"Product.app/Contents/MacOS/run", std::string(5000, 'r')},
                    {"readme.txt", "read me"}}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.mLabel); });

// An archive whose headers the header reader takes otherwise than the directory's match reads
// them, with the names that the match is given as listed.
struct MatchCase
{
    const char* mLabel;
    std::function<void(const fs::path& archive)> mWrite;
    std::vector<std::string> mListed;
};

void PrintTo(const MatchCase& row, std::ostream* out)
{
    *out << row.mLabel;
}

class ZipShortAnswerTest : public testing::TestWithParam<MatchCase>
{
protected:
    Zandrel::Test::ScratchFolder mTemp;
    fs::path mArchive = fs::path(mTemp.GetPath().string()) / "Archive.zip";
};

// Whatever names the match is given as listed, its short answer must be the header reader's (as the
// fuzz target checks on random input). An extraction refuses the first two archives in its listing
// already, and lists the third under the names that the header reader gives: only the match itself
// shows a short answer that takes these headers for plain ones.
TEST_P(ZipShortAnswerTest, IsTheHeaderReadersAnswer)
{
    GetParam().mWrite(mArchive);
    const Platform::FileDescriptor file(open(mArchive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const CUtf8ThreadLocale names;
    ZipArchiveView view(file.Get());
    ASSERT_TRUE(view.FindEnd());

    const std::string byReader = view.MatchEntries(GetParam().mListed, ZipArchiveView::HeaderMatch::ByReader);
    const std::string shortAnswer = view.MatchEntries(GetParam().mListed);

    EXPECT_NE(byReader, "");
    EXPECT_EQ(shortAnswer, byReader);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ZipShortAnswerTest,
    testing::Values(
        // The header reader goes by the header's size, past the second header.
        MatchCase{"HeaderDeclaringMoreDataThanTheDirectory",
                  [](const fs::path& archive)
                  {
                      WriteZip(archive, {{"first.txt", "first"}, {"second.txt", "second"}});
                      std::string bytes = ReadText(archive);
                      Set32(bytes, kLocalCompressedSizeAt, Get32(bytes, kLocalCompressedSizeAt) + 8);
                      WriteFile(archive, bytes);
                  },
                  {"first.txt", "second.txt"}},
        // Marked as UTF-8, which it is not: the header reader cannot convert it.
        MatchCase{"NameThatIsNotTheUtf8ItIsMarkedAs",
                  [](const fs::path& archive)
                  {
                      const std::string name = "caf\xe9.txt";
                      WriteZip(archive, {{"first.txt", "first"}, {name, "second"}});
                      std::string bytes = ReadText(archive);
                      Set16(bytes, LocalHeaderOf(bytes, name) + kLocalFlagsAt, kUtf8Name);
                      Set16(bytes, DirectoryEntryOf(bytes, name) + kEntryFlagsAt, kUtf8Name);
                      WriteFile(archive, bytes);
                  },
                  {"first.txt", "caf\xe9.txt"}},
        // A header's extra field that names the entry otherwise (in UTF-8), as the header reader
        // then names it.
        MatchCase{"HeaderRenamedByItsExtraField",
                  [](const fs::path& archive)
                  {
                      WriteZip(archive, {{"first.txt", "first"}, {"second.txt", "second"}});
                      std::string bytes = ReadText(archive);
                      const std::size_t header = LocalHeaderOf(bytes, "second.txt");
                      const std::string other = "other.txt";
                      std::string crc(4, '\0');
                      Set32(crc, 0,
                            static_cast<std::uint32_t>(
                                crc32(0, reinterpret_cast<const Bytef*>("second.txt"), 10)));
                      const std::string extra = Little16(0x7075) +
                                                Little16(static_cast<std::uint32_t>(5 + other.size())) +
                                                std::string(1, '\1') + crc + other;
                      bytes = WithBytesInserted(bytes, header + kLocalHeaderSize + 10, extra);
                      Set16(bytes, header + kLocalExtraSizeAt, static_cast<std::uint32_t>(extra.size()));
                      WriteFile(archive, bytes);
                  },
                  {"first.txt", "second.txt"}}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.mLabel); });

} // namespace
} // namespace Zandrel::UpdateManager
