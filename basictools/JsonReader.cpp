#include "basictools/JsonReader.h"

#include <boost/property_tree/json_parser.hpp>

#include <optional>
#include <sstream>

namespace
{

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

void ReadJsonText(const std::string& text, boost::property_tree::ptree& root)
{
    if (const auto line = FindTooDeepLine(text))
        throw boost::property_tree::json_parser_error("nesting too deep", std::string(), *line);
    std::istringstream stream(text);
    boost::property_tree::read_json(stream, root);
}
