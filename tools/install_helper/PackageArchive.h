#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Zandrel::InstallHelper
{
// One member of a package archive, as the archive names it.
struct PackageEntry
{
    std::string mName;
    bool mIsFolder = false;
};

// A package: a plain (uncompressed) tar archive whose members are regular files and folders
// named relative to the install root. One archive reader both checks the members and writes
// them, so what is written is exactly what was checked; every member is checked before the
// first one is written. Used by one thread at a time.
class PackageArchive final
{
public:
    // Lists the members of the archive at path, a regular file (a link or FIFO there is refused,
    // without waiting). False, with the reason in error, for a file that is not such an archive:
    // a bad header checksum, a compressed or truncated file, an absolute member name or one with
    // a ".." or "." part, "." for anything but a folder, links, devices, FIFOs or sparse files.
    static bool ReadEntries(const std::string& path, std::vector<PackageEntry>& entries, std::string& error);

    // Installs the package at packagePath under installRoot (an existing folder). The package is
    // opened once, as for ReadEntries, and copied from that descriptor to a private file that
    // both the check and the extraction read. Members are owned by the caller (root) and keep
    // their modes; folders that exist keep theirs; nothing is written through a symbolic link.
    // Empty on success, otherwise the reason. afterCopy, when given, runs once the copy is made
    // and before it is checked: the moment an owner who rewrites the package would pick.
    static std::string Install(const std::string& packagePath, const std::string& installRoot,
                               const std::function<void()>& afterCopy = {});
};
} // namespace Zandrel::InstallHelper
