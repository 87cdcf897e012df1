#include "updatemanager/src/scanner/JsonFile.h"

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace Zandrel::UpdateManager
{
namespace
{

using boost::property_tree::json_parser_error;

// The line of the first bracket that opens a level deeper than kMaxJsonDepth; nothing when the
// document stays within it. Brackets inside strings do not count.
std::optional<unsigned long> FindTooDeepLine(const std::string& text)
{
    unsigned long line = 1;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (c == '\n')
            ++line;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > kMaxJsonDepth)
                return line;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return std::nullopt;
}

} // namespace

bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& root, std::string& error)
{
    std::ifstream file(path);
    if (!file)
    {
        error = json_parser_error("cannot open file", path, 0).what();
        return false;
    }
    std::string text;
    try
    {
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    catch (const std::ios_base::failure&)
    {
        // The file stream throws on a read error (a folder, for one) whatever its exception mask.
        error = json_parser_error("cannot read file", path, 0).what();
        return false;
    }
    if (const auto line = FindTooDeepLine(text))
    {
        error = json_parser_error("nesting too deep", path, *line).what();
        return false;
    }
    try
    {
        std::istringstream stream(text);
        boost::property_tree::read_json(stream, root);
        return true;
    }
    catch (const json_parser_error& e)
    {
        // The stream reader knows no file name; give the error the path it would have had.
        error = json_parser_error(e.message(), path, e.line()).what();
    }
    return false;
}

} // namespace Zandrel::UpdateManager
