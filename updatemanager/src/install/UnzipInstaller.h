#pragma once

#include <string>

namespace Zandrel::UpdateManager
{
class Installer;

// Extracts the zip archive into the job's target folder, or beside the archive when that is
// empty. True only when every entry was extracted whole. An archive with an unsafe entry name
// (absolute, "~", a ".." part, or landing on the archive or its confirm file) is refused before
// anything is written; no file is written through a link that exists in the destination.
bool UnzipInstaller(const Installer& installer, const std::string& archivePath);

} // namespace Zandrel::UpdateManager
