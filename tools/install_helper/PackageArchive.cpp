#include "tools/install_helper/PackageArchive.h"

#include "tools/install_helper/ChildProcess.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace Zandrel::InstallHelper
{
namespace
{
constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxMetaSize = 1 << 20;
const char* const kTar = "/bin/tar";

using Block = std::array<unsigned char, kBlock>;

std::string Field(const Block& block, std::size_t offset, std::size_t length)
{
    const char* start = reinterpret_cast<const char*>(block.data()) + offset;
    return std::string(start, strnlen(start, length));
}

// An octal number field as tar writes it: optional blanks, digits, then a blank or zero.
// The base-256 form of very large values is not accepted.
std::optional<std::uint64_t> OctalField(const Block& block, std::size_t offset, std::size_t length)
{
    std::uint64_t value = 0;
    std::size_t i = offset;
    const std::size_t end = offset + length;
    while (i < end && block[i] == ' ')
        ++i;
    bool digits = false;
    for (; i < end && block[i] >= '0' && block[i] <= '7'; ++i)
    {
        if (value > (UINT64_MAX >> 3))
            return std::nullopt;
        value = value * 8 + (block[i] - '0');
        digits = true;
    }
    for (; i < end; ++i)
        if (block[i] != ' ' && block[i] != '\0')
            return std::nullopt;
    return digits ? std::optional<std::uint64_t>(value) : std::nullopt;
}

bool IsZeroBlock(const Block& block)
{
    for (unsigned char byte : block)
        if (byte != 0)
            return false;
    return true;
}

// tar accepts the sum of the header's bytes, unsigned or signed, with the checksum field
// counted as blanks; so must we, or the two readers would see different members.
bool ChecksumMatches(const Block& block)
{
    const std::optional<std::uint64_t> stored = OctalField(block, 148, 8);
    if (!stored)
        return false;
    std::int64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
    {
        const unsigned char byte = (i >= 148 && i < 156) ? ' ' : block[i];
        unsignedSum += byte;
        signedSum += static_cast<signed char>(byte);
    }
    return static_cast<std::int64_t>(*stored) == unsignedSum ||
           static_cast<std::int64_t>(*stored) == signedSum;
}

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

// Extended (pax) header records "<length> <key>=<value>\n"; only the member's path is taken.
bool ReadPaxRecords(const std::string& data, std::optional<std::string>& path, std::string& error)
{
    std::size_t at = 0;
    while (at < data.size())
    {
        const std::size_t blank = data.find(' ', at);
        if (blank == std::string::npos || blank == at)
            break;
        std::size_t length = 0;
        for (std::size_t i = at; i < blank; ++i)
        {
            if (data[i] < '0' || data[i] > '9' || length > data.size())
            {
                error = "malformed extended header";
                return false;
            }
            length = length * 10 + static_cast<std::size_t>(data[i] - '0');
        }
        if (length <= blank - at + 1 || at + length > data.size() || data[at + length - 1] != '\n')
        {
            error = "malformed extended header";
            return false;
        }
        const std::string record = data.substr(blank + 1, at + length - blank - 2);
        const std::size_t equals = record.find('=');
        if (equals == std::string::npos)
        {
            error = "malformed extended header";
            return false;
        }
        const std::string key = record.substr(0, equals);
        if (key == "path")
            path = record.substr(equals + 1);
        else if (key == "size" || key.compare(0, 11, "GNU.sparse.") == 0)
        {
            error = "extended header key not allowed: " + key;
            return false;
        }
        at += length;
    }
    // tar ignores trailing zeros of the last block's padding.
    for (; at < data.size(); ++at)
        if (data[at] != '\0')
        {
            error = "malformed extended header";
            return false;
        }
    return true;
}

bool ReadData(std::ifstream& file, std::uint64_t size, std::string* data)
{
    const std::uint64_t blocks = (size + kBlock - 1) / kBlock;
    if (data)
    {
        data->resize(static_cast<std::size_t>(blocks * kBlock));
        return static_cast<bool>(file.read(data->data(), static_cast<std::streamsize>(data->size()))) &&
               (data->resize(static_cast<std::size_t>(size)), true);
    }
    // Skipping must still notice a file cut short.
    const std::streamoff skip = static_cast<std::streamoff>(blocks * kBlock);
    const std::streamoff here = file.tellg();
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    if (here < 0 || end < 0 || end - here < skip)
        return false;
    file.seekg(here + skip);
    return static_cast<bool>(file);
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
} // namespace

bool PackageArchive::ReadEntries(const std::string& path, std::vector<PackageEntry>& entries,
                                 std::string& error)
{
    entries.clear();
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        error = "cannot read the package";
        return false;
    }
    std::optional<std::string> longName;
    Block block{};
    for (;;)
    {
        if (!file.read(reinterpret_cast<char*>(block.data()), kBlock))
        {
            if (file.gcount() == 0 && !entries.empty())
                return true;
            error = "not a package: truncated archive";
            return false;
        }
        if (IsZeroBlock(block))
        {
            if (entries.empty() && !longName)
            {
                error = "not a package: empty archive";
                return false;
            }
            if (longName)
            {
                error = "not a package: header without member";
                return false;
            }
            return true;
        }
        if (!ChecksumMatches(block))
        {
            error = "not a package: bad header checksum";
            return false;
        }
        const std::optional<std::uint64_t> size = OctalField(block, 124, 12);
        if (!size)
        {
            error = "not a package: bad member size";
            return false;
        }
        const char type = static_cast<char>(block[156]);
        if (type == 'L' || type == 'x')
        {
            std::string data;
            if (*size > kMaxMetaSize || !ReadData(file, *size, &data))
            {
                error = "not a package: truncated archive";
                return false;
            }
            if (type == 'L')
                longName = std::string(data.c_str());
            else if (!ReadPaxRecords(data, longName, error))
                return false;
            continue;
        }
        std::string name = Field(block, 0, 100);
        if (Field(block, 257, 6) == std::string("ustar", 5) && block[262] == '\0')
        {
            const std::string prefix = Field(block, 345, 155);
            if (!prefix.empty())
                name = prefix + "/" + name;
        }
        if (longName)
            name = *longName;
        longName.reset();
        if (type != '0' && type != '\0' && type != '5')
        {
            error = "member type not allowed: " + name;
            return false;
        }
        if (!IsSafeName(name))
        {
            error = "member name not allowed: " + name;
            return false;
        }
        if (!ReadData(file, *size, nullptr))
        {
            error = "not a package: truncated archive";
            return false;
        }
        entries.push_back({name, type == '5' || name.back() == '/'});
    }
}

std::string PackageArchive::Install(const std::string& packagePath, const std::string& installRoot)
{
    std::error_code error;
    if (!fs::is_directory(installRoot, error))
        return "install root is not a folder: " + installRoot;
    if (!fs::is_regular_file(packagePath, error))
        return "package is not a file: " + packagePath;

    // The package's owner may rewrite it at any time: check and extract one private copy.
    TemporaryFolder folder;
    if (folder.Path().empty())
        return "cannot make a temporary folder";
    const fs::path copy = folder.Path() / "package.tar";
    if (!fs::copy_file(packagePath, copy, error))
        return "cannot copy the package: " + error.message();

    std::vector<PackageEntry> entries;
    std::string reason;
    if (!ReadEntries(copy.string(), entries, reason))
        return reason;

    const int status = RunProgram({kTar, "--extract", "--file", copy.string(), "--directory", installRoot,
                                   "--no-same-owner", "--no-overwrite-dir", "--warning=no-timestamp"},
                                  {"PATH=/usr/bin:/bin", "LC_ALL=C"});
    if (status != 0)
        return "tar failed with status " + std::to_string(status);
    return {};
}
} // namespace Zandrel::InstallHelper
