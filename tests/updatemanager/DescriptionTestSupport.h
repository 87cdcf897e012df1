#pragma once

// Descriptions and products shared by the description reader's tests and the release-notes tests.
#include "updatemanager/src/ProductDescription.h"
#include "updatemanager/src/ProductRecord.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>
#include <string>

namespace Zandrel::Test
{
constexpr const char* kSku = "SKU1";

inline boost::property_tree::ptree ParseJson(const std::string& json)
{
    std::istringstream stream(json);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

// The smallest description that is accepted, with further members appended.
inline std::string Minimal(const std::string& extra = std::string())
{
    return std::string(R"({"product_sku":"SKU1","name":"Server name","permalink":"http://h/p.dmg",)"
                       R"("version":"2.1","resources_site_link":"http://h/site")") +
           extra + "}";
}

// What the description reader fills: a product's record and its description.
struct DescribedProduct
{
    UpdateManager::ProductRecord mRecord{UpdateManager::ProductKey(std::string(), std::string()),
                                         std::string(), std::string(), std::string()};
    UpdateManager::ProductDescription mDescription;
};

// A product whose description already holds values, so that a refused call can be seen to change nothing.
inline DescribedProduct MakeProduct(const std::string& recordName)
{
    DescribedProduct product;
    product.mRecord = UpdateManager::ProductRecord(kSku, "soft", recordName, "1.0", "");
    product.mDescription.mLatestVersion = "old";
    product.mDescription.mPermalink = "old";
    product.mDescription.mProductPageUrl = "old";
    product.mDescription.mSize = 7;
    product.mDescription.mComponents.push_back(
        UpdateManager::ComponentDescription{"old", "", "", "", "", "", 1});
    return product;
}

} // namespace Zandrel::Test
