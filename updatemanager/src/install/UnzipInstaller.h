#pragma once

#include <chrono>
#include <string>

namespace Zandrel::UpdateManager
{
class Installer;

// How long an extraction waits for another one of its destination: far longer than a large update
// takes to extract.
constexpr std::chrono::milliseconds kLongestDestinationWait = std::chrono::minutes(10);

// Extracts the zip archive into the job's target folder, or beside the archive when that is
// empty. True only when every entry was extracted whole (or there is none); otherwise what was
// written is removed and what it replaced is put back. What an interrupted extraction left kept
// aside in the folders written into is removed.
// Entries made on Unix keep their permission bits (never set-id, sticky or writable by others),
// and link entries become links. An archive with an unsafe entry name (absolute, "~", a ".." part,
// or landing on the archive or its confirm file), a link leading out of the destination, or more
// declared bytes than the destination has free is refused before anything is written; nothing is
// written through a link, and no entry is written beyond the size its directory entry declares.
// One extraction of a destination at a time: it holds the destination folder from before its
// entries are judged against what is installed to its end, and another extraction of that folder
// waits for it, at most longestWait, then fails without writing anything.
bool UnzipInstaller(const Installer& installer, const std::string& archivePath,
                    std::chrono::milliseconds longestWait = kLongestDestinationWait);

} // namespace Zandrel::UpdateManager
