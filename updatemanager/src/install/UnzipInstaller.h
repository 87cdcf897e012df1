#pragma once

#include <string>

namespace Zandrel::UpdateManager
{
class Installer;

// Extracts the zip archive into the job's target folder, or beside the archive when that is
// empty. True only when every entry was extracted whole (or there is none); otherwise what was
// written is removed and what it replaced is put back. What an interrupted extraction left kept
// aside in the folders written into is removed.
// Entries made on Unix keep their permission bits (never set-id, sticky or writable by others),
// and link entries become links. An archive with an unsafe entry name (absolute, "~", a ".." part,
// or landing on the archive or its confirm file), a link leading out of the destination, or more
// declared bytes than the destination has free is refused before anything is written; nothing is
// written through a link, and no entry is written beyond the size its directory entry declares.
bool UnzipInstaller(const Installer& installer, const std::string& archivePath);

} // namespace Zandrel::UpdateManager
