#pragma once

#include <exception>
#include <string>

namespace Zandrel
{

// The system's own exception: the text followed by "(source:line)". The source is the throwing file
// relative to the project root without its extension ("basictools/xml_tools"); an absolute path under
// ZANDREL_SOURCE_ROOT is made relative, a relative one is kept.
class CException : public std::exception
{
public:
    CException(const std::string& text, const char* file, int line);
    ~CException() override = default;

    const char* what() const noexcept override;

    // file relative to the project root, without its extension.
    static std::string SourceName(const char* file);

private:
    std::string mMessage;
};

} // namespace Zandrel

// Throws CException with the calling source file and line.
#define ZANDREL_THROW(text) throw ::Zandrel::CException((text), __FILE__, __LINE__)
