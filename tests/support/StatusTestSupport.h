#pragma once

#include "updatemanager/src/ProductStatus.h"

#include <ostream>

// Statuses in the tests' comparisons. GoogleTest prints a value through the PrintTo it finds by
// argument-dependent lookup, so this one lives beside ProductStatus. Each test file that compares
// statuses includes this header (directly or through its folder's support header): one that did
// not would print them as bytes, and a program may keep only one of the two printers.
namespace Zandrel::UpdateManager
{

// The status's name ("download error"); a value without a name shows its number as well.
inline void PrintTo(ProductStatus status, std::ostream* out)
{
    *out << GetStatusName(status);
    const auto value = static_cast<int>(status);
    if (value < static_cast<int>(ProductStatus::Unknown) || value > static_cast<int>(ProductStatus::Error))
        *out << " (" << value << ")";
}

} // namespace Zandrel::UpdateManager

namespace Zandrel::Test
{

// A state in the stored form that the install job's interfaces hand out (an int), as its status.
inline UpdateManager::ProductStatus AsStatus(int state)
{
    return static_cast<UpdateManager::ProductStatus>(state);
}

} // namespace Zandrel::Test
