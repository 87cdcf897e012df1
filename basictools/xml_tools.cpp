#include "basictools/xml_tools.h"

#include "basictools/Exception.h"
#include "basictools/Log.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace
{
constexpr CLogChannel kLog{"description"};
constexpr std::size_t MaxExcerptLength = 100;

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

// The text where parsing stopped, up to a zero, a newline, 100 characters or a ">" (taken).
std::string ErrorExcerpt(const char* where, const std::string& buffer)
{
    std::string excerpt;
    const char* begin = buffer.data();
    const char* end = begin + buffer.size();
    if (where == nullptr || where < begin || where >= end)
        return excerpt;
    for (const char* p = where; p < end && excerpt.size() < MaxExcerptLength; ++p)
    {
        if (*p == '\0' || *p == '\n')
            break;
        excerpt += *p;
        if (*p == '>')
            break;
    }
    return excerpt;
}
} // namespace

std::string ReadWholeFile(const std::string& path)
{
    FilePointer file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return std::string();
    // A directory opens as well, but its "size" is meaningless and may be huge.
    struct stat status
    {
    };
    if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode))
        return std::string();
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return std::string();
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return std::string();
    std::string text(static_cast<std::size_t>(size), '\0');
    if (size == 0)
        return text;
    const std::size_t read = std::fread(&text[0], 1, text.size(), file.get());
    if (read < text.size())
    {
        if (std::feof(file.get()))
            kLog.Log(LogLevel::Error, "Unexpected end of file while reading: ", path);
        else if (std::ferror(file.get()))
            kLog.Log(LogLevel::Error, "Error reading: ", path);
    }
    return text;
}

bool LoadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer, bool full)
{
    buffer = ReadWholeFile(path);
    if (buffer.empty())
        return false;
    try
    {
        if (full)
            document.parse<rapidxml::parse_full>(&buffer[0]);
        else
            document.parse<rapidxml::parse_default>(&buffer[0]);
    }
    catch (const rapidxml::parse_error& error)
    {
        ThrowXmlParseError(error, buffer, path);
    }
    return true;
}

void ThrowXmlParseError(const rapidxml::parse_error& error, const std::string& buffer,
                        const std::string& path)
{
    const std::string text = "Failed to parse file: " + path + "\nwith message: \"" + error.what() +
                             "\"\nat location: " + ErrorExcerpt(error.where<char>(), buffer);
    ZANDREL_THROW(text);
}

rapidxml::xml_node<>* LoadXmlRootNode(const std::string& path, rapidxml::xml_document<>& document,
                                      std::string& buffer, bool full)
{
    if (!LoadXmlFile(path, document, buffer, full))
        return nullptr;
    return document.first_node("rootnode");
}
