#pragma once

#include <cstddef>
#include <string>

namespace Zandrel::UpdateManager
{

// Install records: text files "<kind>.info" in a folder "Install", one per installed component
// kind, written by the products' installers and only read here. The second line is the hash of
// the installed component.

// Longest line a record may have; a longer first or second line makes the record unusable.
inline constexpr std::size_t MaxInstallRecordLine = 4096;

// Whether a component kind may name a record file: not empty, not "." or "..", no "/" and no zero
// byte (anything else could name a file outside the "Install" folder).
bool IsRecordKind(const std::string& kind);

// Where the record of kind lies below a folder: folder + "/Install/" + kind + ".info" (a relative
// "Install/..." for an empty folder).
std::string GetInstallRecordPath(const std::string& folder, const std::string& kind);

enum class RecordPresence
{
    Absent,  // nothing at the path, also when a folder on the way is missing
    Present, // something of any kind: file, folder, link, FIFO ...
    Unknown, // the file system would not tell (errno kept for the caller's line)
};

RecordPresence FindRecordEntry(const std::string& path, int& error);

// The installed hash: the record's second line with every carriage return removed. Empty for a
// path that is not a regular file, cannot be opened, has fewer than two lines or a line longer
// than MaxInstallRecordLine. Never blocks on a FIFO or device at the path; never throws.
std::string ReadInstalledHash(const std::string& path);

} // namespace Zandrel::UpdateManager
