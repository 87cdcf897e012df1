#include "updatemanager/src/ProductInfo.h"

namespace Zandrel::UpdateManager
{

ProductInfo::ProductInfo()
    : mRecord(ProductKey(std::string(), std::string()), std::string(), std::string(), std::string())
{
}

} // namespace Zandrel::UpdateManager
