// Arbitrary bytes as a property list, read from the text and from a file (as the version finder
// reads a bundle's Info.plist): both readings agree, and every value lookup and the bundle version
// come out without a fault. The XML file reader runs in both of its modes, and the depth scan that
// guards the parser is held to the parser itself: with a small limit, it finds an element too deep
// exactly when the document that rapidxml parses whole has one. The file lies in a private
// temporary folder (in memory where possible), removed at exit.
#include "basictools/Exception.h"
#include "basictools/PlistDocument.h"
#include "basictools/xml_tools.h"
#include "tests/fuzz/FuzzTargetSupport.h"
#include "tests/support/XmlTestSupport.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>

namespace fs = boost::filesystem;
using Zandrel::Test::ParsedDepth;

using Zandrel::Fuzz::Check;

namespace
{

std::string gPath;

// Every lookup a user of a property list makes.
std::string Lookups(const PlistDocument& plist)
{
    std::string seen = GetBundleVersion(plist) + "|" + plist.GetString("CFBundleShortVersionString", "-") +
                       "|" + plist.GetString("", "-");
    try
    {
        seen += ReadProductVersion(plist);
    }
    catch (const std::exception& error)
    {
        seen += error.what();
    }
    const auto child = FindChildElement(plist.mTopDict, "key", 3);
    seen += child.first != nullptr ? std::string(child.first->value(), child.first->value_size()) : "-";
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gPath = (Zandrel::Fuzz::MakeScratchFolder(true) / "Info.plist").string();
    return 0;
}

// The first byte: bits 0-2 the depth limit of the scan's check (1 to 8), bit 3 the full mode.
// The rest is the property list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const PlistDocument fromText = PlistDocument::FromText(text);
    {
        std::ofstream out(gPath, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        Check(static_cast<bool>(out));
    }
    const PlistDocument fromFile(gPath);
    Check((fromText.mTopDict == nullptr) == (fromFile.mTopDict == nullptr));
    Check(Lookups(fromText) == Lookups(fromFile));

    const bool full = (flags & 8u) != 0;
    rapidxml::xml_document<> document;
    std::string buffer;
    try
    {
        LoadXmlRootNode(gPath, document, buffer, full);
    }
    catch (const Zandrel::CException&)
    {
    }

    const std::size_t maxDepth = 1 + (flags & 7u);
    const char* tooDeep = FindTooDeepElement(text.c_str(), full, maxDepth);
    Check(tooDeep == nullptr ||
          (tooDeep >= text.c_str() && tooDeep < text.c_str() + text.size() && *tooDeep == '<'));
    if (const std::optional<std::size_t> depth = ParsedDepth(text, full))
    {
        Check((tooDeep != nullptr) == (*depth > maxDepth));
    }
    return 0;
}
