#include "updatemanager/src/ReleaseNotes.h"

#include "basictools/WellKnownFolders.h"
#include "updatemanager/src/ProductKey.h"

#include <Poco/URI.h>
#include <boost/filesystem/operations.hpp>

#include <fstream>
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
    decoded.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t minimum = 0;
        if (lead < 0x80)
        {
            length = 1;
            code = lead;
        }
        else if ((lead & 0xE0) == 0xC0)
        {
            length = 2;
            code = lead & 0x1F;
            minimum = 0x80;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            length = 3;
            code = lead & 0x0F;
            minimum = 0x800;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            length = 4;
            code = lead & 0x07;
            minimum = 0x10000;
        }
        else
        {
            throw std::invalid_argument("invalid UTF-8 lead byte in release notes");
        }
        if (text.size() - i < length)
        {
            throw std::invalid_argument("truncated UTF-8 sequence in release notes");
        }
        for (std::size_t k = 1; k < length; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
            {
                throw std::invalid_argument("invalid UTF-8 continuation byte in release notes");
            }
            code = (code << 6) | (next & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        {
            throw std::invalid_argument("invalid UTF-8 code point in release notes");
        }
        decoded.push_back(code);
        i += length;
    }
    return decoded;
}

void AppendUtf8(std::string& out, char32_t code)
{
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
    if (!Exists(GetParentFolder(folder)))
    {
        return std::string();
    }
    if (!Exists(folder))
    {
        fs::create_directory(folder);
    }
    const std::string path = folder + "/" + key.mType + "_" + key.mSku + ".html";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file.is_open())
        {
            return std::string();
        }
        file << kReleaseNotesStyle << "\n\n" << notes;
    }
    std::string url;
    Poco::URI::encode("file://" + fs::absolute(path).string(), "", url);
    return url;
}

} // namespace Zandrel::UpdateManager
