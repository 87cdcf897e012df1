#pragma once

#include <string>

namespace Zandrel::UpdateManager
{

// The URL with the password of its user information left out ("https://user:secret@host/x"
// becomes "https://user@host/x"), for log lines. Other URLs come back unchanged. Everything from
// the first ':' to the last '@' of the authority goes, so no reading of an odd URL keeps a part
// of the password.
std::string UrlWithoutPassword(const std::string& url);

} // namespace Zandrel::UpdateManager
