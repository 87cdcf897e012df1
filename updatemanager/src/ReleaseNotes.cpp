/*
 * Prepares release notes for display. The UTF-8 text is decoded into code points, and curly double
 * and single quotes become straight ones. The result is re-encoded as UTF-8 and written after a
 * fixed style block into an HTML file named after the product key. The caller gets the file's
 * percent-encoded file URL. Decoding runs before any file work, so notes that are not valid UTF-8
 * throw before a folder or file is created.
 */
#include "updatemanager/src/ReleaseNotes.h"

#include "basictools/StringTools.h"
#include "basictools/WellKnownFolders.h"
#include "updatemanager/src/ProductKey.h"

#include <Poco/URI.h>
#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <optional>
#include <stdexcept>

namespace Zandrel::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;

// Strict decoding: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
std::u32string DecodeUtf8(const std::string& text)
{
    std::u32string decoded;
    // Every code point takes at least one byte, so the input length is an upper bound.
    decoded.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size())
    {
        // The loop ends only because ReadUtf8Character moves position past each character it
        // reads.
        const std::optional<char32_t> code = ReadUtf8Character(text, position);
        if (!code)
        {
            throw std::invalid_argument("invalid UTF-8 in release notes");
        }
        decoded.push_back(*code);
    }
    return decoded;
}

void AppendUtf8(std::string& out, char32_t code)
{
    // The branch is picked by code point range; for example U+00E9 becomes 0xC3 (0xC0 | 3)
    // followed by 0xA9 (0x80 | 0x29).
    if (code < 0x80)
    {
        out.push_back(static_cast<char>(code));
    }
    else if (code < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    else if (code < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool Exists(const fs::path& path)
{
    // Without an error_code, any status failure other than absence throws filesystem_error, and
    // WriteReleaseNotes passes that on.
    return fs::status(path).type() != fs::file_not_found;
}

} // namespace

const char* const kReleaseNotesStyle =
    "<style type=\"text/css\"> \n"
    "h1, h2, h3, ul, li,html,p{font-family:Arial, Helvetica, sans-serif; } \n"
    "li{font-size:18px;} \n"
    "h3{font-size:20px;}\n"
    "html{background-color:#f7f7f7;}\n"
    "p{font-size:18px;}\n"
    "</style>";

std::string StraightenQuotes(const std::string& notesUtf8)
{
    std::u32string notes = DecodeUtf8(notesUtf8);
    for (char32_t& c : notes)
    {
        if (c == U'\u201C' || c == U'\u201D')
        {
            c = U'"';
        }
        else if (c == U'\u2018' || c == U'\u2019')
        {
            c = U'\'';
        }
    }
    std::string encoded;
    // The curly quotes take three bytes and their replacements one, and other characters keep
    // their length, so the output never exceeds the input.
    encoded.reserve(notesUtf8.size());
    for (const char32_t c : notes)
    {
        AppendUtf8(encoded, c);
    }
    return encoded;
}

std::string WriteReleaseNotes(const std::string& folder, const ProductKey& key, const std::string& notesUtf8)
{
    const std::string notes = StraightenQuotes(notesUtf8);
    // create_directory makes only one level, so a missing parent makes the function return empty
    // instead of creating a tree.
    if (!Exists(GetParentFolder(folder)))
    {
        return std::string();
    }
    if (!Exists(folder))
    {
        fs::create_directory(folder);
    }
    // For folder "/r/temp", type "soft" and SKU "ABC" the path is "/r/temp/soft_ABC.html".
    const std::string path = folder + "/" + key.mType + "_" + key.mSku + ".html";
    {
        // Truncation replaces notes written earlier for the same product; binary mode leaves
        // newlines untranslated.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file.is_open())
        {
            return std::string();
        }
        file << kReleaseNotesStyle << "\n\n" << notes;
    }
    // The inner block has closed the stream, so the file is flushed before its URL is handed out.
    std::string url;
    // fs::absolute resolves a relative folder against the current directory. With no extra
    // reserved characters, a space in the path becomes "%20".
    Poco::URI::encode("file://" + fs::absolute(path).string(), "", url);
    return url;
}

} // namespace Zandrel::UpdateManager
