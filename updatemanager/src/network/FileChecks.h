#pragma once

#include <cstdint>
#include <string>

namespace Zandrel::UpdateManager
{

// File checks shared by the downloader and the installer; safe on any thread.

// Size in bytes; 0 when the path is missing, is not a regular file, or on any file-system error.
std::int64_t GetFileSize(const std::string& path);

// MD5 of the file's contents as 32 lower-case hex digits; empty when the path is missing or on a
// file-system error. An existing file that cannot be opened gives the digest of empty input.
std::string ComputeFileMd5(const std::string& path);

} // namespace Zandrel::UpdateManager
