#include "updatemanager/src/install/Installer.h"

#include "basictools/Log.h"
#include "updatemanager/src/network/FileChecks.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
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

// Writes text to path through a new temporary file in the same folder, renamed over path: a
// reader sees the old or the new file, never a torn one, and a link at path is replaced, not
// followed. False with reason set on failure; the temporary file is then gone.
bool ReplaceFileContents(const std::string& path, const std::string& text, std::string& reason)
{
    std::string pattern = path + ".XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0)
    {
        reason = std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < text.size())
    {
        const ssize_t count = write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<std::size_t>(count);
    }
    const int writeError = written == text.size() ? 0 : errno;
    const bool closed = close(descriptor) == 0;
    if (writeError != 0 || !closed)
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

// The parsed confirm file; false when it cannot be opened (opened stays false) or parsed.
bool ReadConfirmFile(const std::string& confirmFilePath, pt::ptree& tree, bool& opened, std::string& error)
{
    std::ifstream stream(confirmFilePath, std::ios::binary);
    opened = stream.is_open();
    if (!opened)
        return false;
    try
    {
        pt::read_json(stream, tree);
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
        tree.put("checksum", checksum.empty() ? ComputeFileMd5(path) : checksum);
        tree.put("extension", extension.empty() ? GetPathExtension(path) : extension);
        std::ostringstream text;
        pt::write_json(text, tree, true);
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
