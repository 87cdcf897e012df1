#include "updatemanager/src/scanner/JsonFile.h"

#include "basictools/JsonReader.h"

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <iterator>

namespace Zandrel::UpdateManager
{
namespace
{
using boost::property_tree::json_parser_error;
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
    try
    {
        ReadJsonText(text, root);
        return true;
    }
    catch (const json_parser_error& e)
    {
        // The text reader knows no file name; give the error the path it would have had.
        error = json_parser_error(e.message(), path, e.line()).what();
    }
    return false;
}

} // namespace Zandrel::UpdateManager
