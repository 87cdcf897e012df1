#pragma once

#include <string>

namespace Zandrel::UpdateManager
{

// The URL with the password of its user information left out ("https://user:secret@host/x"
// becomes "https://user@host/x"), for log lines. Other URLs come back unchanged. Everything from
// the first ':' to the last '@' of the authority goes, so no reading of an odd URL keeps a part
// of the password.
std::string UrlWithoutPassword(const std::string& url);

// Whether the background downloader fetches the URL. One beginning with "ftp", in any case, it
// leaves alone; the HTTP client requests the others over http or https, putting "http://" before
// a URL that begins with neither, so a URL without a scheme ("127.0.0.1:8080/x", "host/x") is
// fetched over http, and one that names another scheme ("file:///x") cannot be. A host followed
// by a port is no scheme.
bool IsFetchableUrl(const std::string& url);

} // namespace Zandrel::UpdateManager
