#include "tools/install_helper/PackageArchive.h"

#include "basictools/Utf8ThreadLocale.h"
#include "platform/FileDescriptor.h"
#include "platform/WriteAll.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Zandrel::InstallHelper
{
namespace
{
using Platform::FileDescriptor;

constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kCopyBlock = 16 * 1024 * 1024;

// Relative, no ".." part, no "." part except one leading "./", no empty part; "." and "./"
// name the install root itself.
bool IsSafeName(std::string name)
{
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    if (name.empty() || name.front() == '/')
        return false;
    if (name == ".")
        return true;
    if (name.compare(0, 2, "./") == 0)
        name.erase(0, 2);
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = name.find('/', start);
        const std::string part =
            name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// The name without its leading "./" and trailing "/"; empty for the install root itself.
std::string RelativeName(std::string name)
{
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    if (name == ".")
        return {};
    if (name.compare(0, 2, "./") == 0)
        name.erase(0, 2);
    return name;
}

// For the message only: whether the file starts with what a tar header looks like, so that a
// refused first header can be told from a file that is no archive at all.
bool StartsLikeTarHeader(int file)
{
    char block[512] = {};
    return pread(file, block, sizeof block, 0) == static_cast<ssize_t>(sizeof block) &&
           std::memcmp(block + 257, "ustar", 5) == 0;
}

// Opens the file at path once, without following a link and without waiting for a writer (a
// FIFO opens at once and is then refused): the descriptor that is checked is the one read.
// Invalid unless path names a regular file.
FileDescriptor OpenRegularFile(const std::string& path)
{
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info
    {
    };
    if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return FileDescriptor();
    return file;
}

// The reader's input: one descriptor read at the reader's own offset. Data that the reader skips
// is passed over unread, but never past the end of the file, so that a member cut short still
// shows as a truncated archive.
class ArchiveInput final
{
public:
    ArchiveInput(int file, std::int64_t size) : mFile(file), mSize(size), mBuffer(kReadBlock) {}

    static la_ssize_t Read(archive* reader, void* self, const void** buffer)
    {
        ArchiveInput& input = *static_cast<ArchiveInput*>(self);
        for (;;)
        {
            const ssize_t got = pread(input.mFile, input.mBuffer.data(), input.mBuffer.size(), input.mOffset);
            if (got >= 0)
            {
                input.mOffset += got;
                *buffer = input.mBuffer.data();
                return got;
            }
            if (errno != EINTR)
            {
                archive_set_error(reader, errno, "cannot read the package");
                return -1;
            }
        }
    }

    static la_int64_t Skip(archive*, void* self, la_int64_t request)
    {
        ArchiveInput& input = *static_cast<ArchiveInput*>(self);
        const la_int64_t step = std::clamp<la_int64_t>(input.mSize - input.mOffset, 0, request);
        input.mOffset += step;
        return step;
    }

private:
    int mFile;
    std::int64_t mSize;
    std::int64_t mOffset = 0;
    std::vector<char> mBuffer;
};

std::string ReaderError(archive* reader)
{
    const char* text = archive_error_string(reader);
    const std::string message = text ? text : "unreadable archive";
    if (message.find("Truncated") != std::string::npos)
        return "not a package: truncated archive";
    if (message.find("Damaged") != std::string::npos)
        return "not a package: bad header checksum";
    return "not a package: " + message;
}

struct ReaderDeleter
{
    void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterDeleter
{
    void operator()(archive* writer) const { archive_write_free(writer); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

// Why a member may not be installed; empty when it may.
std::string RefusalOf(archive_entry* entry)
{
    const char* pathname = archive_entry_pathname(entry);
    if (!pathname)
        return "member name not allowed: not readable";
    const std::string name = pathname;
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
        return "member type not allowed: " + name;
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR)
        return "member type not allowed: " + name;
    if (archive_entry_sparse_count(entry) > 0)
        return "member type not allowed: sparse file " + name;
    if (!IsSafeName(name))
        return "member name not allowed: " + name;
    // Only a folder may stand for the install root itself.
    if (RelativeName(name).empty() && type != AE_IFDIR)
        return "member name not allowed: " + name;
    return {};
}

// Visits every member of the archive in file (size bytes, read from its start), each only after
// it passed RefusalOf; the archive is read by the tar reader alone, without any decompression.
// visit reads or writes the member's data; data it leaves is skipped. Empty when every member
// was visited, otherwise the reason.
std::string
ForEachMember(int file, std::int64_t size,
              const std::function<std::string(archive*, archive_entry*, const std::string&)>& visit)
{
    const CUtf8ThreadLocale names;
    Reader reader(archive_read_new());
    if (!reader)
        return "cannot read the package";
    archive_read_support_format_tar(reader.get());
    ArchiveInput input(file, size);
    if (archive_read_open2(reader.get(), &input, nullptr, &ArchiveInput::Read, &ArchiveInput::Skip,
                           nullptr) != ARCHIVE_OK)
        return StartsLikeTarHeader(file) ? "not a package: bad header checksum"
                                         : "not a package: not a plain tar archive";
    std::size_t members = 0;
    for (;;)
    {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return ReaderError(reader.get());
        if (archive_filter_count(reader.get()) != 1 ||
            archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_NONE ||
            (archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR)
            return "not a package: not a plain tar archive";
        const std::string refusal = RefusalOf(entry);
        if (!refusal.empty())
            return refusal;
        const std::string failure = visit(reader.get(), entry, archive_entry_pathname(entry));
        if (!failure.empty())
            return failure;
        ++members;
    }
    if (members == 0)
        return "not a package: empty archive";
    return {};
}

std::string WriterError(archive* writer, const std::string& name)
{
    const char* text = archive_error_string(writer);
    return "cannot install " + name + ": " + (text ? text : "write failed");
}

// Reads a member's data to its end, which is where a cut-short file shows, handing each block to
// writer when one is given.
std::string ReadData(archive* reader, archive* writer, const std::string& name)
{
    const void* buffer = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;)
    {
        const int status = archive_read_data_block(reader, &buffer, &size, &offset);
        if (status == ARCHIVE_EOF)
            return {};
        if (status != ARCHIVE_OK)
            return ReaderError(reader);
        if (writer && archive_write_data_block(writer, buffer, size, offset) != ARCHIVE_OK)
            return WriterError(writer, name);
    }
}

// Writes one checked member under root, with its name joined to root.
std::string WriteMember(archive* reader, archive* writer, archive_entry* entry, const std::string& name,
                        const fs::path& root)
{
    const fs::path target = root / RelativeName(name);
    // A folder that exists keeps its owner and mode (the install root among them).
    std::error_code error;
    if (archive_entry_filetype(entry) == AE_IFDIR &&
        fs::symlink_status(target, error).type() == fs::file_type::directory)
        return ReadData(reader, nullptr, name);
    archive_entry_copy_pathname(entry, target.c_str());
    if (archive_write_header(writer, entry) != ARCHIVE_OK)
        return WriterError(writer, name);
    const std::string failure = ReadData(reader, writer, name);
    if (!failure.empty())
        return failure;
    if (archive_write_finish_entry(writer) != ARCHIVE_OK)
        return WriterError(writer, name);
    return {};
}

class TemporaryFolder final
{
public:
    TemporaryFolder()
    {
        std::error_code error;
        std::string pattern = (fs::temp_directory_path(error) / "zandrel-package-XXXXXX").string();
        if (!error && mkdtemp(pattern.data()))
            mPath = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code error;
        if (!mPath.empty())
            fs::remove_all(mPath, error);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const fs::path& Path() const { return mPath; }

private:
    fs::path mPath;
};

// The members of the archive in file; only headers are judged, so data is skipped, not read.
std::string ListMembers(int file, std::int64_t size, std::vector<PackageEntry>& entries)
{
    entries.clear();
    const std::string error =
        ForEachMember(file, size,
                      [&entries](archive*, archive_entry* entry, const std::string& name)
                      {
                          entries.push_back({name, archive_entry_filetype(entry) == AE_IFDIR});
                          return std::string();
                      });
    if (!error.empty())
        entries.clear();
    return error;
}

// Copies the whole of from, from its start, into to. Empty on success, otherwise the reason.
std::string CopyContent(int from, int to)
{
    // In the kernel, without a pass through this process; by reads and writes only for a file
    // that cannot be sent that way.
    off_t offset = 0;
    for (;;)
    {
        const ssize_t sent = sendfile(to, from, &offset, kCopyBlock);
        if (sent > 0)
            continue;
        if (sent == 0)
            return {};
        if (errno == EINTR)
            continue;
        if (offset != 0 || (errno != EINVAL && errno != ENOSYS))
            return std::strerror(errno);
        break;
    }
    std::vector<char> block(kReadBlock);
    for (;;)
    {
        const ssize_t got = pread(from, block.data(), block.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::strerror(errno);
        if (got == 0)
            return {};
        offset += got;
        if (!Platform::WriteAll(to, block.data(), static_cast<std::size_t>(got)))
            return std::strerror(errno);
    }
}
} // namespace

bool PackageArchive::ReadEntries(const std::string& path, std::vector<PackageEntry>& entries,
                                 std::string& error)
{
    entries.clear();
    const FileDescriptor file = OpenRegularFile(path);
    struct stat info
    {
    };
    if (!file || fstat(file.Get(), &info) != 0)
    {
        error = "package is not a file: " + path;
        return false;
    }
    error = ListMembers(file.Get(), info.st_size, entries);
    return error.empty();
}

std::string PackageArchive::Install(const std::string& packagePath, const std::string& installRoot,
                                    const std::function<void()>& afterCopy)
{
    std::error_code error;
    if (!fs::is_directory(installRoot, error))
        return "install root is not a folder: " + installRoot;
    const FileDescriptor package = OpenRegularFile(packagePath);
    if (!package)
        return "package is not a file: " + packagePath;
    // Members are written by full path; a root free of links lets the writer refuse every link
    // on a member's way.
    const fs::path root = fs::canonical(installRoot, error);
    if (error)
        return "install root is not a folder: " + installRoot;

    // The package's owner may rewrite it at any time: check and extract one private copy.
    TemporaryFolder folder;
    if (folder.Path().empty())
        return "cannot make a temporary folder";
    const fs::path copyPath = folder.Path() / "package.tar";
    const FileDescriptor copy(
        open(copyPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!copy)
        return std::string("cannot copy the package: ") + std::strerror(errno);
    std::string reason = CopyContent(package.Get(), copy.Get());
    struct stat copied
    {
    };
    if (reason.empty() && fstat(copy.Get(), &copied) != 0)
        reason = std::strerror(errno);
    if (!reason.empty())
        return "cannot copy the package: " + reason;
    if (afterCopy)
        afterCopy();

    // Every member is checked before any is written; the second reading repeats the checks.
    std::vector<PackageEntry> entries;
    reason = ListMembers(copy.Get(), copied.st_size, entries);
    if (!reason.empty())
        return reason;

    Writer writer(archive_write_disk_new());
    if (!writer)
        return "cannot extract the package";
    // Modes and times as packed; owners not restored; no ".." and no writing through a link.
    // Absolute names are refused by the member check; the writer is given names joined to root.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    reason = ForEachMember(copy.Get(), copied.st_size,
                           [&writer, &root](archive* reader, archive_entry* entry, const std::string& name)
                           { return WriteMember(reader, writer.get(), entry, name, root); });
    // Closing sets the modes and times of the folders written.
    if (archive_write_close(writer.get()) != ARCHIVE_OK && reason.empty())
        reason = WriterError(writer.get(), "folders");
    return reason;
}
} // namespace Zandrel::InstallHelper
