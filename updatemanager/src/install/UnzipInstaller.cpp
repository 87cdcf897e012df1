#include "updatemanager/src/install/UnzipInstaller.h"

#include "basictools/Log.h"
#include "updatemanager/src/install/Installer.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipArchive.h>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

namespace fs = boost::filesystem;

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"install"};

// The name's parts, split at "/" and at "\" (archives made on Windows use either).
std::vector<std::string> NameParts(const std::string& name)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char character : name)
    {
        if (character == '/' || character == '\\')
        {
            parts.push_back(part);
            part.clear();
        }
        else
            part += character;
    }
    parts.push_back(part);
    return parts;
}

// Why an entry may not be extracted into destination; empty when it may.
std::string CheckEntry(const std::string& name, const fs::path& destination,
                       const std::set<fs::path>& protectedPaths)
{
    if (name.empty())
        return "empty name";
    if (name.front() == '/' || name.front() == '\\')
        return "absolute name";
    if (name.front() == '~')
        return "name starting with \"~\"";
    fs::path target = destination;
    for (const std::string& part : NameParts(name))
    {
        if (part == "..")
            return "name with a \"..\" part";
        if (!part.empty() && part != ".")
            target /= part;
    }
    if (protectedPaths.count(target))
        return "name landing on the archive or its confirm file";
    // No part of the way may be an existing link: nothing is written through one.
    fs::path walked = destination;
    for (const std::string& part : NameParts(name))
    {
        if (part.empty() || part == ".")
            continue;
        walked /= part;
        boost::system::error_code error;
        const fs::file_status status = fs::symlink_status(walked, error);
        if (status.type() == fs::symlink_file)
            return "name leading through the symbolic link " + walked.string();
        if (status.type() == fs::file_not_found)
            break;
    }
    return std::string();
}

// Whether the archive ends with its end-of-directory record (signature "PK\5\6", 22 bytes and a
// comment that reaches the end of the file): an archive cut short lacks it.
bool EndsWithDirectoryRecord(std::istream& input)
{
    constexpr std::streamoff kRecordSize = 22;
    constexpr std::streamoff kLongestComment = 0xffff;
    input.clear();
    input.seekg(0, std::ios::end);
    const std::streamoff size = input.tellg();
    if (size < kRecordSize)
        return false;
    const std::streamoff tailSize = std::min(size, kRecordSize + kLongestComment);
    std::string tail(static_cast<std::size_t>(tailSize), '\0');
    input.seekg(size - tailSize);
    if (!input.read(tail.data(), tailSize))
        return false;
    for (std::streamoff at = tailSize - kRecordSize; at >= 0; --at)
    {
        const char* record = tail.data() + at;
        if (record[0] != 'P' || record[1] != 'K' || record[2] != 5 || record[3] != 6)
            continue;
        const auto commentLength = static_cast<std::streamoff>(static_cast<unsigned char>(record[20]) |
                                                               static_cast<unsigned char>(record[21]) << 8);
        if (at + kRecordSize + commentLength == tailSize)
            return true;
    }
    return false;
}

// Records every entry error that the decompression reports through its event.
class EntryErrors final
{
public:
    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& error)
    {
        kLog.Log(LogLevel::Error, "Unzip error for entry ", error.first.getFileName(), ": ", error.second);
        ++mCount;
    }
    int GetCount() const { return mCount; }

private:
    int mCount = 0;
};
} // namespace

bool UnzipInstaller(const Installer& installer, const std::string& archivePath)
{
    const fs::path archive(archivePath);
    const fs::path destination =
        installer.mTargetFolder.empty() ? archive.parent_path() : fs::path(installer.mTargetFolder);
    std::ifstream input(archivePath, std::ios::binary);
    if (!input.is_open())
    {
        kLog.Log(LogLevel::Error, "Cannot open archive ", archivePath);
        return false;
    }
    try
    {
        // Every name is judged before anything is written: one bad entry refuses the archive.
        const fs::path absoluteDestination = fs::weakly_canonical(fs::absolute(destination));
        const fs::path absoluteArchive = fs::weakly_canonical(fs::absolute(archive));
        const std::set<fs::path> protectedPaths{
            absoluteArchive, fs::path(Installer::GetConfirmFilePath(absoluteArchive.string()))};
        std::set<std::string> names;
        std::set<std::string> listed;
        {
            const Poco::Zip::ZipArchive scanned(input);
            for (auto header = scanned.headerBegin(); header != scanned.headerEnd(); ++header)
                names.insert(header->second.getFileName());
            for (auto info = scanned.fileInfoBegin(); info != scanned.fileInfoEnd(); ++info)
                listed.insert(info->second.getFileName());
        }
        // The directory at the archive's end lists every entry: without it the archive was cut
        // short, and nothing of it is extracted.
        if (names.empty() || names != listed || !EndsWithDirectoryRecord(input))
        {
            kLog.Log(LogLevel::Error, "Unzip refused for archive ", archivePath, ": ",
                     "its directory is missing or does not match its entries");
            return false;
        }
        for (const std::string& name : names)
        {
            const std::string reason = CheckEntry(name, absoluteDestination, protectedPaths);
            if (!reason.empty())
            {
                kLog.Log(LogLevel::Error, "Unzip refused for entry ", name, ": ", reason);
                return false;
            }
        }

        input.clear();
        input.seekg(0);
        EntryErrors errors;
        Poco::Zip::Decompress decompress(input, Poco::Path(absoluteDestination.string() + "/"), false, false);
        decompress.EError +=
            Poco::Delegate<EntryErrors, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>>(
                &errors, &EntryErrors::OnError);
        decompress.decompressAllFiles();
        decompress.EError -=
            Poco::Delegate<EntryErrors, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>>(
                &errors, &EntryErrors::OnError);
        return errors.GetCount() == 0;
    }
    catch (const Poco::Exception& error)
    {
        kLog.Log(LogLevel::Error, "Unzip error in archive ", archivePath, ": ", error.displayText());
    }
    catch (const std::exception& error)
    {
        kLog.Log(LogLevel::Error, "Unzip error in archive ", archivePath, ": ", error.what());
    }
    return false;
}

} // namespace Zandrel::UpdateManager
