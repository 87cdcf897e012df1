/*
 * Value key of a product by SKU and type, with equality and a strict order for sorted containers.
 */
#include "updatemanager/src/ProductKey.h"

namespace Zandrel::UpdateManager
{

ProductKey::ProductKey(const std::string& sku, const std::string& type) : mSku(sku), mType(type) {}

bool ProductKey::operator==(const ProductKey& other) const
{
    return mSku == other.mSku && mType == other.mType;
}

bool ProductKey::operator!=(const ProductKey& other) const
{
    return !(*this == other);
}

// SKU decides first and type only on a tie: ("A", "z") sorts before ("B", "a").
bool ProductKey::operator<(const ProductKey& other) const
{
    // std::string compares through char_traits<char>, which orders as unsigned char.
    const int bySku = mSku.compare(other.mSku);
    if (bySku != 0)
    {
        return bySku < 0;
    }
    return mType.compare(other.mType) < 0;
}

} // namespace Zandrel::UpdateManager
