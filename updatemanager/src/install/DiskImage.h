#pragma once

#include <string>

namespace Zandrel::UpdateManager
{

// Disk-image operations of the install thread. Tools run by argument list, without a shell; the
// caller waits for each.

// The first of base, base-1, base-2, ... at which nothing exists (a dangling link counts as
// something). Throws boost::filesystem::filesystem_error for an error other than a missing path.
std::string MakeUniquePath(const std::string& base);

// "/usr/bin/hdiutil attach IMAGE -mountpoint M"; true when the image is now mounted at M. The
// image must be a regular file of its own (a link is refused); nothing may exist at M.
bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint);

// "umount -f M"; logs the outcome.
void UnmountDiskImage(const std::string& mountPoint);

// The first regular file (not a link) directly in folder whose extension (text after the last
// '.') equals extension; empty when there is none or on an error.
std::string FindFileWithExtension(const std::string& folder, const std::string& extension);

} // namespace Zandrel::UpdateManager
