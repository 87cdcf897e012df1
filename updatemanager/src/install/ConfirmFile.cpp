#include "updatemanager/src/install/Installer.h"

#include "basictools/JsonReader.h"
#include "basictools/Log.h"
#include "basictools/StringTools.h"
#include "platform/FileDescriptor.h"
#include "platform/WriteAll.h"
#include "updatemanager/src/install/FolderListing.h"
#include "updatemanager/src/network/FileChecks.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <locale>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"update_manager"};

// A signed 64-bit decimal integer with optional white space around it.
bool ParseSize(const std::string& text, std::int64_t& value)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    if (begin == end)
        return false;
    const char* first = text.data() + begin;
    const char* last = text.data() + end;
    if (*first == '+')
        ++first;
    const std::from_chars_result result = std::from_chars(first, last, value);
    return result.ec == std::errc() && result.ptr == last;
}

// text with every byte that is no part of a well-formed UTF-8 character replaced by U+FFFD. The
// JSON writer passes bytes from 0x80 on as they are, and the reader checks that they form UTF-8
// sequences: an extension taken from a URL ("%E9" decodes to one byte) or from a
// server's "Content-Disposition" would otherwise make a confirm file that no reader reads, and
// its installer would never be "installer available". A replaced extension names no known type,
// as the original did not either.
std::string ReadableByTheJsonReader(const std::string& text)
{
    std::string readable;
    readable.reserve(text.size());
    for (std::size_t at = 0; at < text.size();)
    {
        std::size_t next = at;
        if (ReadUtf8Character(text, next))
            readable.append(text, at, next - at);
        else
        {
            // Byte by byte: what follows a bad lead may start a sequence of its own.
            readable += "\xEF\xBF\xBD";
            next = at + 1;
        }
        at = next;
    }
    return readable;
}

// What a temporary file of a confirm file adds to the confirm file's name, before the six
// letters or digits that mkstemp puts in place of "XXXXXX". A download is never given such a
// name (IsConfirmFileTemporaryName), so what carries it in the download folder is ours to remove;
// nor the name of a confirm file (IsConfirmFileName), so that no server writes one.
constexpr char kTemporaryTag[] = ".unfinished-";
constexpr std::size_t kTagLength = sizeof kTemporaryTag - 1;
constexpr std::size_t kRandomLength = 6;
constexpr char kConfirmSuffix[] = ".confirm";
constexpr std::size_t kConfirmSuffixLength = sizeof kConfirmSuffix - 1;

// Whether name is that of a temporary file that ReplaceFileContents makes for the file named base.
bool IsTemporaryOf(const std::string& name, const std::string& base)
{
    if (name.size() != base.size() + kTagLength + kRandomLength || name.compare(0, base.size(), base) != 0 ||
        name.compare(base.size(), kTagLength, kTemporaryTag) != 0)
        return false;
    for (std::size_t at = base.size() + kTagLength; at < name.size(); ++at)
        if (!std::isalnum(static_cast<unsigned char>(name[at])))
            return false;
    return true;
}

// Removes the temporary files of path that a writer killed before its rename left in path's
// folder: regular files only, and only those named as ReplaceFileContents names them.
void RemoveLeftTemporaries(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The folder is reached as the confirm file is, through a link on the way.
    const Platform::FileDescriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened)
        return;
    VisitFolder(opened.Get(), ".",
                [&](int listing, const dirent& item)
                {
                    if (!IsTemporaryOf(item.d_name, base) || GetListedType(listing, item) != DT_REG)
                        return;
                    if (unlinkat(listing, item.d_name, 0) == 0)
                        kLog.Log(LogLevel::Info, "Removed unfinished confirm file ", folder, "/",
                                 item.d_name);
                });
}

// Writes text to path through a new temporary file in the same folder, renamed over path: a
// reader sees the old or the new file, never a torn one, and a link at path is replaced, not
// followed. False with reason set on failure; the temporary file is then gone.
bool ReplaceFileContents(const std::string& path, const std::string& text, std::string& reason)
{
    std::string pattern = path + kTemporaryTag + "XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0)
    {
        reason = std::strerror(errno);
        return false;
    }
    const bool written = Platform::WriteAll(descriptor, text.data(), text.size());
    const int writeError = written ? 0 : errno;
    const bool closed = close(descriptor) == 0;
    if (!written || !closed)
    {
        reason = writeError != 0 ? std::strerror(writeError) : "write error";
        unlink(pattern.c_str());
        return false;
    }
    if (rename(pattern.c_str(), path.c_str()) != 0)
    {
        reason = std::strerror(errno);
        unlink(pattern.c_str());
        return false;
    }
    return true;
}

// The most of a confirm file that is read. What the writer puts in one is some 100 bytes (a size,
// an MD5 and an extension); 64 KiB leaves room for any hand-made or future one, and keeps a file
// planted in its place (a huge one, or one that never ends) from filling memory.
constexpr std::size_t kMaxConfirmFileSize = 64 * 1024;

// The parsed confirm file; false when it cannot be opened (opened stays false), is larger than
// kMaxConfirmFileSize, or does not parse. A link is not followed, and only a regular file is read:
// opened without blocking, so that a FIFO in its place cannot hold the caller. It is parsed by
// ReadJsonText, which refuses nesting too deep for the parser's recursion.
bool ReadConfirmFile(const std::string& confirmFilePath, pt::ptree& tree, bool& opened, std::string& error)
{
    const Platform::FileDescriptor file(
        open(confirmFilePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info = {};
    opened = file && fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode);
    if (!opened)
        return false;
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t count = read(file.Get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
        {
            error = std::strerror(errno);
            return false;
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > kMaxConfirmFileSize)
        {
            error = "larger than " + std::to_string(kMaxConfirmFileSize) + " bytes";
            return false;
        }
    }
    try
    {
        ReadJsonText(text, tree);
        return true;
    }
    catch (const pt::json_parser_error& parseError)
    {
        error = parseError.what();
    }
    catch (const std::exception& otherError)
    {
        error = otherError.what();
    }
    return false;
}
} // namespace

bool IsConfirmFileTemporaryName(const std::string& name)
{
    if (name.size() <= kConfirmSuffixLength + kTagLength + kRandomLength)
        return false;
    const std::string base = name.substr(0, name.size() - kTagLength - kRandomLength);
    return base.compare(base.size() - kConfirmSuffixLength, kConfirmSuffixLength, kConfirmSuffix) == 0 &&
           IsTemporaryOf(name, base);
}

bool IsConfirmFileName(const std::string& name)
{
    // ASCII case alone, whatever the process's locale.
    return boost::algorithm::iends_with(name, kConfirmSuffix, std::locale::classic());
}

std::string GetPathExtension(const std::string& filePath)
{
    const std::size_t slash = filePath.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = filePath.find_last_of('.');
    if (dot == std::string::npos || dot < nameStart)
        return std::string();
    return filePath.substr(dot);
}

bool Installer::WriteConfirmFile(const std::string& checksum, const std::string& extension,
                                 const std::string& file) const
{
    const std::string path = file.empty() ? mFilePath : file;
    const std::string confirmPath = GetConfirmFilePath(path);
    std::string reason;
    try
    {
        pt::ptree tree;
        tree.put("size", std::to_string(GetFileSize(path)));
        // Every text recorded is one that the readers read back.
        tree.put("checksum", ReadableByTheJsonReader(checksum.empty() ? ComputeFileMd5(path) : checksum));
        tree.put("extension",
                 ReadableByTheJsonReader(extension.empty() ? GetPathExtension(path) : extension));
        std::ostringstream text;
        pt::write_json(text, tree, true);
        RemoveLeftTemporaries(confirmPath);
        if (ReplaceFileContents(confirmPath, text.str(), reason))
            return true;
    }
    catch (const std::exception& error)
    {
        reason = error.what();
    }
    kLog.Log(LogLevel::Error, "Failed to write confirm file ", confirmPath, "(", reason, ")");
    return false;
}

bool IsConfirmFileValid(const std::string& filePath, const std::string& confirmFilePath)
{
    const std::int64_t fileSize = GetFileSize(filePath);
    std::int64_t recordedSize = 0;
    pt::ptree tree;
    bool opened = false;
    std::string error;
    if (ReadConfirmFile(confirmFilePath, tree, opened, error))
    {
        const boost::optional<std::string> size = tree.get_optional<std::string>("size");
        if (!size || !ParseSize(*size, recordedSize))
            recordedSize = 0;
    }
    else if (!opened)
        kLog.Log(LogLevel::Error, "Error reading confirm file ", confirmFilePath);
    else
        kLog.Log(LogLevel::Error, "Error reading confirm file ", confirmFilePath, "(", error, ")");

    if (fileSize != 0 && fileSize == recordedSize)
        return true;

    boost::system::error_code removeError;
    fs::remove(confirmFilePath, removeError);
    if (removeError && removeError != boost::system::errc::no_such_file_or_directory)
        kLog.Log(LogLevel::Error, "Failed to remove ", confirmFilePath, "(", removeError.message(), ")");
    return false;
}

std::string GetInstallerExtension(const std::string& filePath)
{
    pt::ptree tree;
    bool opened = false;
    std::string error;
    if (ReadConfirmFile(Installer::GetConfirmFilePath(filePath), tree, opened, error))
    {
        const boost::optional<std::string> extension = tree.get_optional<std::string>("extension");
        if (extension && !extension->empty())
            return *extension;
    }
    return GetPathExtension(filePath);
}

} // namespace Zandrel::UpdateManager
