// Arbitrary JSON as a resources-server answer, each description read into a product. Release notes
// go to a private temporary folder, removed at exit; the process also works inside it.
#include "tests/fuzz/FuzzTargetSupport.h"
#include "updatemanager/src/ProductInfo.h"
#include "updatemanager/src/ResourceServerInfo.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

using namespace Zandrel::UpdateManager;
namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

using Zandrel::Fuzz::Check;

namespace
{

fs::path gFolder;

void ReadInto(const pt::ptree& description, std::uint8_t flags)
{
    // Take the SKU from the description most of the time, so the reading gets past the match.
    const std::string sku =
        (flags & 1) != 0 ? std::string("SKU") : description.get<std::string>("product_sku", "SKU");
    ProductInfo product;
    product.mRecord = ProductRecord(sku, "soft", (flags & 2) != 0 ? "Local" : "", "1.0", "");
    if ((flags & 4) != 0)
    {
        product.mRecord.mProperties.put("64bit_only", "true");
    }
    if ((flags & 8) != 0)
    {
        product.mRecord.mProperties.put("first_64bit_only", "2.0");
    }
    product.mDescription.mComponents.resize(1);
    const std::string resources = (gFolder / "res").string();

    // The default form asks Resources, whose folder is never set: nothing is written.
    const bool accepted = (flags & 16) != 0 ? AddResourceServerInfo(product, description)
                                            : AddResourceServerInfo(product, description, resources);

    if (accepted)
    {
        for (const ComponentDescription& c : product.mDescription.mComponents)
        {
            Check(!c.mPermalink.empty() && !c.mChecksum.empty() && !c.mHash.empty() && !c.mKind.empty() &&
                  c.mKind != "qvx");
        }
        Check(!product.mDescription.mIs64BitOnly ||
              product.mDescription.mDisplayVersion.find("64") != std::string::npos);
        Check(product.mDescription.mReleaseNotesUrl.empty() ||
              product.mDescription.mReleaseNotesUrl.rfind("file://", 0) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gFolder = Zandrel::Fuzz::MakeScratchFolder(false);
    fs::current_path(gFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const std::uint8_t flags = data[0];
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    pt::ptree answer;
    try
    {
        pt::read_json(stream, answer);
    }
    catch (const pt::json_parser_error&)
    {
        return 0;
    }
    if (const auto resources = answer.get_child_optional("resources"))
    {
        for (const pt::ptree::value_type& description : *resources)
        {
            ReadInto(description.second, flags);
        }
    }
    else
    {
        ReadInto(answer, flags);
    }
    return 0;
}
