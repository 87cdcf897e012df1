/*
 * Locates install records, tells whether anything lies at a record's path, and reads the hash from
 * a record's second line. Reading is bounded to two maximum lines plus their line feeds, so a huge
 * file costs a fixed amount. The open never waits on a special file.
 */
#include "updatemanager/src/InstallRecord.h"

#include "platform/FileDescriptor.h"
#include "updatemanager/src/DownloadFolder.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zandrel::UpdateManager
{
namespace
{
// Two lines of the longest allowed length with their line feeds.
constexpr std::size_t kMaxRecordRead = 2 * (MaxInstallRecordLine + 1);

// Up to limit bytes from the start of the file; false on a read error.
bool ReadStart(int descriptor, std::size_t limit, std::string& text)
{
    // The buffer is sized to limit and shrunk to what arrived; short reads loop until end of file
    // or limit, and EINTR retries.
    text.assign(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit)
    {
        const ssize_t count = ::read(descriptor, &text[filled], limit - filled);
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count < 0)
        {
            return false;
        }
        if (count == 0)
        {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    text.resize(filled);
    return true;
}
} // namespace

bool IsRecordKind(const std::string& kind)
{
    return !kind.empty() && kind != "." && kind != ".." && kind.find('/') == std::string::npos &&
           kind.find('\0') == std::string::npos;
}

std::string GetInstallRecordPath(const std::string& folder, const std::string& kind)
{
    // Folder "/tmp/dl" and kind "app" give "/tmp/dl/Install/app.info".
    return JoinPath(JoinPath(folder, "Install"), kind + ".info");
}

RecordPresence FindRecordEntry(const std::string& path, int& error)
{
    struct stat info = {};
    if (::lstat(path.c_str(), &info) == 0)
    {
        return RecordPresence::Present;
    }
    error = errno;
    // ENOTDIR means a path part is not a folder, so no record can exist there; any other error,
    // such as EACCES, leaves presence unknown.
    return error == ENOENT || error == ENOTDIR ? RecordPresence::Absent : RecordPresence::Unknown;
}

std::string ReadInstalledHash(const std::string& path)
{
    // Non-blocking, so that a FIFO at the path cannot hold the main thread; only a regular file is
    // then read.
    const Platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info = {};
    if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        return std::string();
    }
    std::string text;
    if (!ReadStart(file.Get(), kMaxRecordRead, text))
    {
        return std::string();
    }
    const std::string::size_type firstEnd = text.find('\n');
    // A first line of exactly 4096 characters (firstEnd 4096) is accepted; one of 4097 is not.
    if (firstEnd == std::string::npos || firstEnd > MaxInstallRecordLine)
    {
        return std::string();
    }
    const std::string::size_type secondStart = firstEnd + 1;
    std::string::size_type secondEnd = text.find('\n', secondStart);
    // A last line without a line feed ends at the text's end; with at most 8194 bytes read, a
    // second line cut by the limit has at least 4097 characters and is refused below.
    if (secondEnd == std::string::npos)
    {
        secondEnd = text.size();
    }
    if (secondEnd - secondStart > MaxInstallRecordLine)
    {
        return std::string();
    }
    std::string hash = text.substr(secondStart, secondEnd - secondStart);
    // Carriage returns anywhere in the line go, so a CRLF record yields the same hash as an LF
    // one.
    hash.erase(std::remove(hash.begin(), hash.end(), '\r'), hash.end());
    return hash;
}

} // namespace Zandrel::UpdateManager
