/*
 * Builds each exception's message once, at construction: the given text directly followed by the
 * throwing file's shortened name and line in parentheses. what() then returns that stored text
 * without further work.
 */
#include "basictools/Exception.h"

#include <cstring>

namespace Zandrel
{

CException::CException(const std::string& text, const char* file, int line)
    : mMessage(text + "(" + SourceName(file) + ":" + std::to_string(line) + ")")
{
}

const char* CException::what() const noexcept
{
    return mMessage.c_str();
}

std::string CException::SourceName(const char* file)
{
    std::string name = file != nullptr ? file : "";
#ifdef ZANDREL_SOURCE_ROOT
    const std::string root = ZANDREL_SOURCE_ROOT;
    if (!root.empty() && name.compare(0, root.size(), root) == 0)
        name.erase(0, root.size());
#endif
    // A compiler launcher may hand relative paths to the compiler ("../basictools/x.cpp").
    while (name.compare(0, 2, "./") == 0 || name.compare(0, 3, "../") == 0)
        name.erase(0, name[1] == '/' ? 2 : 3);
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    // A dot right after the last slash starts a hidden-file name, not an extension. "dir/.profile"
    // is kept whole, while "basictools/xml_tools.cpp" loses ".cpp".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        name.erase(dot);
    return name;
}

} // namespace Zandrel
