// Arbitrary bytes as the confirm file beside a downloaded installer, read by both of its readers
// (the status check, which removes a confirm file that does not vouch for the file, and the
// install job's type lookup); and, on request of the first byte, the confirm file that the writer
// makes for a checksum and an extension taken from the input, which both readers must read back.
// The files lie in a private temporary folder (in memory where possible), removed at exit.
#include "tests/fuzz/FuzzTargetSupport.h"
#include "updatemanager/src/install/Installer.h"

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace Zandrel::UpdateManager;
namespace fs = boost::filesystem;

using Zandrel::Fuzz::Check;

namespace
{

std::string gFile;
std::string gConfirm;

void WriteBytes(const std::string& path, const std::string& bytes)
{
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(file >= 0);
    Check(write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(file);
}

bool IsAscii(const std::string& text)
{
    for (const char c : text)
    {
        if (static_cast<unsigned char>(c) >= 0x80)
        {
            return false;
        }
    }
    return true;
}

bool Exists(const std::string& path)
{
    boost::system::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gFile = (Zandrel::Fuzz::MakeScratchFolder(true) / "Product.dmg").string();
    gConfirm = Installer::GetConfirmFilePath(gFile);
    return 0;
}

// The first byte: bits 0-3 the installer's size (0: an empty file), bit 4 no installer at all,
// bit 5 the writer's round trip (the rest up to its first newline is the checksum, after it the
// extension). The rest is the confirm file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t fileSize = flags & 15u;
    // The installer is made again only when it is to change: no reading touches it.
    static int installer = -2; // its size, -1 for none, -2 not made yet
    const int wanted = (flags & 16u) != 0 ? -1 : static_cast<int>(fileSize);
    if (installer != wanted)
    {
        if (wanted < 0)
        {
            unlink(gFile.c_str());
        }
        else
        {
            WriteBytes(gFile, std::string(fileSize, 'x'));
        }
        installer = wanted;
    }
    WriteBytes(gConfirm, bytes);

    // The install job's reader changes nothing.
    GetInstallerExtension(gFile);
    Check(Exists(gConfirm));

    // The status check keeps the confirm file exactly when it vouches for a non-empty file.
    const bool valid = IsConfirmFileValid(gFile, gConfirm);
    Check(valid == Exists(gConfirm));
    Check(!valid || ((flags & 16u) == 0 && fileSize != 0));

    if ((flags & 32u) != 0 && (flags & 16u) == 0)
    {
        const std::size_t newline = bytes.find('\n');
        const std::string checksum = bytes.substr(0, newline);
        const std::string recorded = newline == std::string::npos ? std::string() : bytes.substr(newline + 1);
        Installer job;
        job.mFilePath = gFile;
        Check(job.WriteConfirmFile(checksum, recorded));
        // What the writer recorded is read back: the type, and the size that vouches for the file.
        const std::string readBack = GetInstallerExtension(gFile);
        if (recorded.empty())
        {
            Check(readBack == ".dmg");
        }
        else if (IsAscii(recorded))
        {
            Check(readBack == recorded);
        }
        else
        {
            Check(!readBack.empty());
        }
        Check(IsConfirmFileValid(gFile, gConfirm) == (fileSize != 0));
    }
    unlink(gConfirm.c_str());
    return 0;
}
