#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

namespace Zandrel::UpdateManager
{

struct ProductDescription;
struct ProductRecord;

// Reads one description of the resources server's answer into target and, when the record has no
// name, record.mName. Writes the release notes, when there are any, below the resources folder
// (Resources::GetResourcesFolder) + "temp".
// Returns false, changing nothing, for a description of another product (neither "product_sku"
// nor "product_id" is the record's SKU). Returns false with a "Parse error: " log line for a
// description that cannot be read: a required member missing, a component "size" that is not an
// unsigned 64-bit number, a latest version that does not start with an int; what was read before
// the failing member stays. Release notes that are not valid UTF-8 are logged and skipped. Never
// throws for bad input.
bool AddResourceServerInfo(ProductRecord& record, ProductDescription& target,
                           const boost::property_tree::ptree& description);

// The same with the resources folder given, in place of Resources' own (which is never set).
bool AddResourceServerInfo(ProductRecord& record, ProductDescription& target,
                           const boost::property_tree::ptree& description,
                           const std::string& resourcesFolder);

} // namespace Zandrel::UpdateManager
