#pragma once

// What rapidxml itself makes of a text, for the tests and the fuzz target that hold the depth scan
// of basictools' XML reading to the parser. The parser recurses once per element: keep the texts
// given here short.
#include <rapidxml.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

namespace Zandrel::Test
{

// The element depth below node: its deepest element's count of element ancestors up to node.
inline std::size_t ElementDepth(const rapidxml::xml_node<>* node)
{
    std::size_t deepest = 0;
    for (const rapidxml::xml_node<>* child = node->first_node(); child != nullptr;
         child = child->next_sibling())
    {
        if (child->type() == rapidxml::node_element)
            deepest = std::max(deepest, 1 + ElementDepth(child));
    }
    return deepest;
}

// The element depth of what rapidxml makes of text in the mode (parse_full when full, otherwise
// parse_default), or nothing when it stops at a fault.
inline std::optional<std::size_t> ParsedDepth(std::string text, bool full)
{
    rapidxml::xml_document<> document;
    try
    {
        if (full)
            document.parse<rapidxml::parse_full>(text.data());
        else
            document.parse<rapidxml::parse_default>(text.data());
    }
    catch (const rapidxml::parse_error&)
    {
        return std::nullopt;
    }
    return ElementDepth(&document);
}

} // namespace Zandrel::Test
