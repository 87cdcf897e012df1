#pragma once

#include <string>

namespace Zandrel::UpdateManager
{

// A product's identity: its SKU and its type ("soft" for the updater). The key of every product
// map and list; keys order byte-wise (unsigned bytes, no locale), SKU first, then type.
struct ProductKey
{
    ProductKey(const std::string& sku, const std::string& type);

    bool operator==(const ProductKey& other) const;
    bool operator!=(const ProductKey& other) const;
    bool operator<(const ProductKey& other) const;

    std::string mSku;
    std::string mType;
};

} // namespace Zandrel::UpdateManager
