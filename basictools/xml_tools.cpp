#include "basictools/xml_tools.h"

#include "basictools/Exception.h"
#include "basictools/Log.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr CLogChannel kLog{"description"};
constexpr std::size_t MaxExcerptLength = 100;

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

enum class FileRead
{
    Read,       // text holds the file (its tail zero when the file shrank meanwhile)
    Unreadable, // not opened, not a regular file, or its size unknown; text empty
    TooLarge,   // larger than the most asked for; text empty, size its size
};

// Reads the regular file at path whole into text when it holds at most maxSize bytes. The file is
// opened without blocking (a FIFO in its place would hold an ordinary open until a writer came),
// and only a regular file is read. A file that shrinks while it is read leaves text at the size
// found first, its tail zero; one that grows is read as far as that size.
FileRead ReadFileUpTo(const std::string& path, std::uintmax_t maxSize, std::string& text,
                      std::uintmax_t& size)
{
    text.clear();
    const Zandrel::Platform::FileDescriptor file(
        open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status
    {
    };
    if (!file || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0)
        return FileRead::Unreadable;
    size = static_cast<std::uintmax_t>(status.st_size);
    if (size > maxSize)
        return FileRead::TooLarge;
    text.assign(static_cast<std::size_t>(size), '\0');
    for (std::size_t at = 0; at < text.size();)
    {
        const ssize_t count = read(file.Get(), &text[at], text.size() - at);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
        {
            kLog.Log(LogLevel::Error, "Error reading: ", path);
            break;
        }
        if (count == 0)
        {
            kLog.Log(LogLevel::Error, "Unexpected end of file while reading: ", path);
            break;
        }
        at += static_cast<std::size_t>(count);
    }
    return FileRead::Read;
}

// The character classes of rapidxml's own parser, so that the depth scan passes over exactly
// what the parser passes over.
using Tables = rapidxml::internal::lookup_tables<0>;

bool IsBlank(char c)
{
    return Tables::lookup_whitespace[static_cast<unsigned char>(c)] != 0;
}

bool IsNameCharacter(char c)
{
    return Tables::lookup_node_name[static_cast<unsigned char>(c)] != 0;
}

bool IsAttributeNameCharacter(char c)
{
    return Tables::lookup_attribute_name[static_cast<unsigned char>(c)] != 0;
}

void SkipBlanks(const char*& p)
{
    while (IsBlank(*p))
        ++p;
}

void SkipName(const char*& p)
{
    while (IsNameCharacter(*p))
        ++p;
}

// Moves p past the first occurrence of end (a text of two or three characters); false when the
// text ends before one.
bool SkipPast(const char*& p, const char* end)
{
    const std::size_t length = std::strlen(end);
    while (std::strncmp(p, end, length) != 0)
    {
        if (*p == '\0')
            return false;
        ++p;
    }
    p += length;
    return true;
}

// An element's or a declaration's attributes, as the parser takes them: false where it would
// stop at a fault. p is left after the blanks that follow the last attribute.
bool SkipAttributes(const char*& p)
{
    while (IsAttributeNameCharacter(*p))
    {
        ++p;
        while (IsAttributeNameCharacter(*p))
            ++p;
        SkipBlanks(p);
        if (*p != '=')
            return false;
        ++p;
        SkipBlanks(p);
        const char quote = *p;
        if (quote != '\'' && quote != '"')
            return false;
        ++p;
        // A character reference never runs past the closing quote: its digits stop at it, and
        // the parser then stops at the missing ";".
        while (*p != quote && *p != '\0')
            ++p;
        if (*p != quote)
            return false;
        ++p;
        SkipBlanks(p);
    }
    return true;
}

// After "<!DOCTYPE ": to its ">", passing over an internal subset in brackets as the parser does
// (nested brackets counted, nothing else looked at inside). False at the end of the text.
bool SkipDoctype(const char*& p)
{
    while (*p != '>')
    {
        if (*p == '\0')
            return false;
        if (*p != '[')
        {
            ++p;
            continue;
        }
        ++p;
        for (int depth = 1; depth > 0; ++p)
        {
            if (*p == '[')
                ++depth;
            else if (*p == ']')
                --depth;
            else if (*p == '\0')
                return false;
        }
    }
    ++p;
    return true;
}

// After a "<" that does not close an element: passes over the node that follows (a declaration,
// a processing instruction, a comment, CDATA, the document type, another "<!" node, or an
// element's start). Returns false where the parser would stop at a fault. isElement is set for
// an element's start, as soon as its name is read; opens when that start leaves its element open
// ("<name ...>" rather than "<name .../>").
bool SkipNodeStart(const char*& p, bool full, bool& opens, bool& isElement)
{
    opens = false;
    isElement = false;
    if (*p == '?')
    {
        ++p;
        const bool declaration = (p[0] == 'x' || p[0] == 'X') && (p[1] == 'm' || p[1] == 'M') &&
                                 (p[2] == 'l' || p[2] == 'L') && IsBlank(p[3]);
        if (declaration && full)
        {
            // The full mode reads the declaration's attributes, whose values may hold "?>".
            p += 4;
            SkipBlanks(p);
            if (!SkipAttributes(p) || p[0] != '?' || p[1] != '>')
                return false;
            p += 2;
            return true;
        }
        if (declaration)
            p += 4;
        // A processing instruction's target holds no '?', so its end is the first "?>" in both modes.
        return SkipPast(p, "?>");
    }
    if (*p == '!')
    {
        if (p[1] == '-' && p[2] == '-')
        {
            p += 3;
            return SkipPast(p, "-->");
        }
        if (std::strncmp(p + 1, "[CDATA[", 7) == 0)
        {
            p += 8;
            return SkipPast(p, "]]>");
        }
        if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && IsBlank(p[8]))
        {
            p += 9;
            return SkipDoctype(p);
        }
        // Any other "<!" node runs to the next ">".
        ++p;
        while (*p != '>')
        {
            if (*p == '\0')
                return false;
            ++p;
        }
        ++p;
        return true;
    }
    const char* name = p;
    SkipName(p);
    if (p == name)
        return false;
    isElement = true;
    SkipBlanks(p);
    if (!SkipAttributes(p))
        return false;
    if (*p == '>')
    {
        ++p;
        opens = true;
        return true;
    }
    if (p[0] == '/' && p[1] == '>')
    {
        p += 2;
        return true;
    }
    return false;
}
} // namespace

std::string ReadWholeFile(const std::string& path)
{
    std::string text;
    std::uintmax_t size = 0;
    ReadFileUpTo(path, std::numeric_limits<std::uintmax_t>::max(), text, size);
    return text;
}

const char* FindTooDeepElement(const char* text, bool full, std::size_t maxDepth)
{
    const char* p = text;
    if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
        static_cast<unsigned char>(p[2]) == 0xBF)
        p += 3;
    std::size_t depth = 0; // elements open around p
    for (;;)
    {
        // Between nodes: at the document's level only blanks, inside an element text too. The
        // parser stops at the end of the text either way (a fault inside an element).
        SkipBlanks(p);
        if (depth > 0)
        {
            while (*p != '<' && *p != '\0')
                ++p;
        }
        if (*p != '<')
            return nullptr;
        const char* start = p;
        ++p;
        if (depth > 0 && *p == '/')
        {
            // The closing tag of the innermost open element (its name is not compared: that
            // changes only where the full mode stops at a fault).
            ++p;
            SkipName(p);
            SkipBlanks(p);
            if (*p != '>')
                return nullptr;
            ++p;
            --depth;
            continue;
        }
        bool opens = false;
        bool isElement = false;
        const bool passed = SkipNodeStart(p, full, opens, isElement);
        if (isElement && depth + 1 > maxDepth)
            return start;
        if (!passed)
            return nullptr;
        if (opens)
            ++depth;
    }
}

void ParseXmlText(rapidxml::xml_document<>& document, std::string& buffer, bool full)
{
    if (const char* tooDeep = FindTooDeepElement(buffer.c_str(), full))
        throw rapidxml::parse_error("nesting too deep", const_cast<char*>(tooDeep));
    if (full)
        document.parse<rapidxml::parse_full>(buffer.data());
    else
        document.parse<rapidxml::parse_default>(buffer.data());
}

bool LoadXmlFile(const std::string& path, rapidxml::xml_document<>& document, std::string& buffer, bool full)
{
    std::uintmax_t size = 0;
    if (ReadFileUpTo(path, kMaxXmlFileSize, buffer, size) == FileRead::TooLarge)
    {
        kLog.Log(LogLevel::Error, "File too large to read as XML: ", path, " (", size, " bytes, at most ",
                 kMaxXmlFileSize, ")");
        return false;
    }
    if (buffer.empty())
        return false;
    try
    {
        ParseXmlText(document, buffer, full);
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
