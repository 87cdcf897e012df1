#pragma once

#include "platform/Process.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace Zandrel::Test
{
// One file of a package made for a test; folders on its way are made as needed.
struct PackageFile
{
    std::string mName;
    std::string mContent;
    mode_t mMode = 0644;
};

// Runs /bin/tar with the arguments; true when it ends with status 0.
inline bool RunTar(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{"/bin/tar"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    Platform::ProcessOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    options.useEnvironment = true;
    const int status = Platform::RunProcess(all, options);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lays the files out in stage and archives stage with tar ("./"-relative names unless the
// options change them). False when tar fails.
inline bool MakePackage(const std::filesystem::path& stage, const std::filesystem::path& archive,
                        const std::vector<PackageFile>& files, const std::vector<std::string>& options = {})
{
    for (const PackageFile& file : files)
    {
        const std::filesystem::path path = stage / file.mName;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << file.mContent;
        chmod(path.c_str(), file.mMode);
    }
    std::vector<std::string> arguments{"--create", "--file", archive.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"--directory", stage.string(), "."});
    return RunTar(arguments);
}

// Hand-made archive pieces, for packages that no well-behaved tar would write.

// One ustar header block with a correct checksum. type is the type flag ('0' file, '1' hard link,
// '2' symbolic link, '5' folder, '6' FIFO, 'x' extended header ...); mode is the header's mode
// field, which may carry file type bits too.
inline std::string TarHeader(const std::string& name, char type, std::uint64_t size,
                             const std::string& linkName = {}, std::uint32_t mode = 0644)
{
    std::string block(512, '\0');
    const auto put = [&block](std::size_t offset, const std::string& text)
    { block.replace(offset, text.size(), text); };
    const auto octal = [](std::uint64_t value, int digits)
    {
        char text[24];
        std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
        return std::string(text);
    };
    put(0, name.substr(0, 100));
    put(100, octal(mode, 7));
    put(108, octal(0, 7));
    put(116, octal(0, 7));
    put(124, octal(size, 11));
    put(136, octal(0, 11));
    block[156] = type;
    put(157, linkName.substr(0, 100));
    put(257, std::string("ustar\0"
                         "00",
                         8));
    put(148, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char byte : block)
        sum += byte;
    put(148, octal(sum, 6) + std::string(1, '\0') + " ");
    return block;
}

// Data padded with zeros to whole blocks.
inline std::string TarPadded(const std::string& data)
{
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// One extended-header record "<length><separator><key>=<value>\n"; the length counts the whole
// record, its own digits included. The usual separator is one blank.
inline std::string PaxRecord(const std::string& key, const std::string& value,
                             const std::string& separator = " ")
{
    const std::string body = separator + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        length = std::to_string(length).size() + body.size();
    return std::to_string(length) + body;
}

// An extended (pax) header with its records, padded.
inline std::string TarPaxHeader(const std::string& records)
{
    return TarHeader("PaxHeader/member", 'x', records.size()) + TarPadded(records);
}

// The two zero blocks that end an archive.
inline std::string TarEnd()
{
    return std::string(1024, '\0');
}
} // namespace Zandrel::Test
