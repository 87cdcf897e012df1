/*
 * Checks request header field names and values byte by byte, and escapes control bytes for log
 * text. A name must be a non-empty run of token characters. A value may hold any byte except
 * control bytes other than tab, so an empty value passes. IsValidHeaderField requires both checks
 * to pass.
 */
#include "updatemanager/src/network/HeaderFieldText.h"

#include <cstring>

namespace Zandrel::UpdateManager
{
namespace
{

bool IsControl(unsigned char character)
{
    // Bytes 0x00 to 0x1f and 0x7f; bytes from 0x80 up count as ordinary.
    return character < 0x20 || character == 0x7f;
}

bool IsTokenCharacter(unsigned char character)
{
    if ((character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
        (character >= '0' && character <= '9'))
        return true;
    // The '\0' test is needed because strchr finds the literal's terminator when asked for 0,
    // which would accept NUL.
    return character != '\0' && std::strchr("!#$%&'*+-.^_`|~", character) != nullptr;
}

} // namespace

bool IsValidHeaderFieldName(const std::string& name)
{
    if (name.empty())
        return false;
    for (const char character : name)
    {
        if (!IsTokenCharacter(static_cast<unsigned char>(character)))
            return false;
    }
    return true;
}

bool IsValidHeaderFieldValue(const std::string& value)
{
    for (const char character : value)
    {
        const auto byte = static_cast<unsigned char>(character);
        // Example: "a\r\nX: y" is refused at the '\r'.
        if (IsControl(byte) && byte != '\t')
            return false;
    }
    return true;
}

bool IsValidHeaderField(const std::string& name, const std::string& value)
{
    return IsValidHeaderFieldName(name) && IsValidHeaderFieldValue(value);
}

std::string EscapeControlCharacters(const std::string& text)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char character : text)
    {
        const auto byte = static_cast<unsigned char>(character);
        if (IsControl(byte))
        {
            escaped += "\\x";
            // Example: LF (0x0a) becomes "\x0a", its high nibble 0 giving '0' and its low nibble
            // 10 giving 'a'.
            escaped += kDigits[byte >> 4];
            escaped += kDigits[byte & 0x0f];
        }
        else
            escaped += character;
    }
    return escaped;
}

} // namespace Zandrel::UpdateManager
