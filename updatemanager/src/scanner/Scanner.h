#pragma once

#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/ProductRecord.h"
#include "updatemanager/src/scanner/VersionFinderSet.h"

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{

// Knows the maker's products that a scanner definition file describes and finds their installed
// versions on this machine. Owned by the update manager and used from its thread only: Find and
// CompleteScan rewrite the stored records, so calls must not overlap.
class Scanner final
{
public:
    using Tree = boost::property_tree::ptree;

    // An empty definitionFile reads nothing. Throws Zandrel::CException when a product names a
    // template that the file's "macros" lacks.
    Scanner(const std::string& definitionFile, const std::string& rulesSuffix);
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // False for an empty path (nothing changes), a missing file (earlier products kept) or a file
    // that cannot be read as JSON (the scanner is then empty). Throws like the constructor.
    bool Load(const std::string& definitionFile);

    bool Contains(const ProductKey& key) const;
    // The product's record with its installed version found now; for a key the file does not
    // describe, a record of the key alone with the version "not_installed".
    ProductRecord Find(const ProductKey& key);
    // Every record with its installed version found now. The reference lives as long as the
    // scanner; Load replaces what it refers to.
    const std::vector<ProductRecord>& CompleteScan();

    const std::string& GetDefinitionVersion() const { return mDefinitionVersion; }
    const ProductKey& GetSelfKey() const { return mSelfKey; }

    // Reading helpers. node is a product node, tmpl its template (an empty tree for none); each
    // key is looked up in node first, then in tmpl.

    // Throws boost::property_tree::ptree_error unless exactly one of "product_id" and "sku" is
    // present.
    static ProductKey GetProductKey(const Tree& node, const Tree& tmpl);
    static bool GetBool(const std::string& key, const Tree& node, const Tree& tmpl, bool defaultValue);
    // A text value, or the member named after the rules suffix of a per-platform object, with path
    // macros and then the product macros of record replaced.
    std::string GetString(const std::string& key, const Tree& node, const Tree& tmpl,
                          const ProductRecord& record) const;
    static std::string ExpandProductMacros(const std::string& text, const ProductRecord& record);
    // Appends the finder that rule names to set; an unknown kind or a bad argument adds nothing.
    static void AddRule(VersionFinderSet& set, const Tree& rule, const ProductRecord& record);

private:
    // Finds the record's installed version now, then its uninstaller; false when the record has no
    // finders (its version is then "not_installed").
    bool ScanRecord(ProductRecord& record);
    bool Parse(const std::string& path);
    void Clear();
    void ReadRoot(const Tree& root);
    // Throws ptree_error to reject the product, CException for an unknown template.
    void ReadProduct(const Tree& product);
    const Tree& FindTemplate(const std::string& macroName) const;
    void AddRules(VersionFinderSet& set, const std::string& listKey, const Tree& node, const Tree& tmpl,
                  const ProductRecord& record) const;
    void SortRecords();

    std::string mRulesSuffix;
    std::vector<ProductRecord> mRecords;
    std::map<ProductKey, VersionFinderSet> mFinders;
    bool mLoaded = false;
    ProductKey mSelfKey{"", ""};
    std::string mDefinitionVersion;
    std::map<std::string, Tree> mMacros;
};

} // namespace Zandrel::UpdateManager
