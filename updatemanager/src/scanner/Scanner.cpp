/*
 * Reads a JSON scanner definition into one ProductRecord per product and a VersionFinderSet per
 * product key, then answers version queries by running those finders. Parse clears the state and
 * reads the file; ReadRoot takes "version", "self", "macros" and the "scanner" list, and
 * ReadProduct merges each product with its template from "macros", expands macros and builds
 * rules. mRecords is sorted by key after every parse so Find can binary-search it. Find and
 * CompleteScan rewrite the stored versions through ScanRecord.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include "basictools/Exception.h"
#include "basictools/StringTools.h"
#include "basictools/Timing.h"
#include "updatemanager/src/BooleanText.h"
#include "updatemanager/src/scanner/FileVersionFinder.h"
#include "updatemanager/src/scanner/JsonFile.h"
#include "updatemanager/src/scanner/JsonVersionFinder.h"
#include "updatemanager/src/scanner/RegKeyVersionFinder.h"
#include "updatemanager/src/scanner/ScannerLog.h"
#include "updatemanager/src/scanner/TextMacros.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <optional>

namespace Zandrel::UpdateManager
{
namespace
{

using Tree = Scanner::Tree;

// The unknown-template error always names this position, whatever the layout of this file, so that
// its text stays the same from one build to the next.
constexpr int kUnknownMacroLine = 180;

const Tree& EmptyTree()
{
    // A static, so the references that FindTemplate and ReadProduct keep to it stay valid after
    // the call.
    static const Tree empty;
    return empty;
}

// The typed value of key in node, else in tmpl; a value that does not convert counts as absent.
template <typename T>
std::optional<T> GetOptional(const std::string& key, const Tree& node, const Tree& tmpl)
{
    // The node wins; e.g. product_id "abc" in node and 7 in tmpl gives 7, since "abc" does not
    // convert.
    if (auto value = node.get_optional<T>(key))
        return *value;
    if (auto value = tmpl.get_optional<T>(key))
        return *value;
    return std::nullopt;
}

const Tree* FindChild(const std::string& key, const Tree& node, const Tree& tmpl)
{
    // A child in node hides the template's whole child; their members are not merged.
    if (auto child = node.get_child_optional(key))
        return &*child;
    if (auto child = tmpl.get_child_optional(key))
        return &*child;
    return nullptr;
}

// Puts value at the dotted path name inside properties: an existing child at the end of the path
// is replaced, else a child is appended; missing intermediate nodes are appended on the way.
// Empty segments ("a..b", a trailing ".") are names like any other.
void PutProperty(Tree& properties, const std::string& name, const Tree& value)
{
    Tree* parent = &properties;
    std::size_t start = 0;
    // E.g. "a.b.c" finds or appends "a", then "b" under it, and the value lands at "c"; find takes
    // the first child of a name, so with duplicates only the first is followed or replaced.
    for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', start))
    {
        const std::string segment = name.substr(start, dot - start);
        auto child = parent->find(segment);
        parent =
            child == parent->not_found() ? &parent->push_back({segment, Tree()})->second : &child->second;
        start = dot + 1;
    }
    const std::string last = name.substr(start);
    auto child = parent->find(last);
    if (child != parent->not_found())
        child->second = value;
    else
        parent->push_back({last, value});
}

// Decodes UTF-8 into code points; a malformed or overlong sequence, a surrogate or a value above
// U+10FFFF becomes U+FFFD, so rule texts of any bytes are accepted.
std::wstring WidenUtf8(const std::string& text)
{
    std::wstring wide;
    std::size_t position = 0;
    while (position < text.size())
        wide.push_back(static_cast<wchar_t>(ReadUtf8Character(text, position).value_or(0xFFFD)));
    return wide;
}

} // namespace

Scanner::Scanner(const std::string& definitionFile, const std::string& rulesSuffix)
    : mRulesSuffix(rulesSuffix)
{
    if (!definitionFile.empty())
        mLoaded = Parse(definitionFile);
}

bool Scanner::Load(const std::string& definitionFile)
{
    // Reset first so a failed or throwing load never reports success.
    mLoaded = false;
    if (definitionFile.empty())
        return false;
    mLoaded = Parse(definitionFile);
    return mLoaded;
}

bool Scanner::Contains(const ProductKey& key) const
{
    return mFinders.count(key) != 0;
}

ProductRecord Scanner::Find(const ProductKey& key)
{
    kScannerLog.Log(LogLevel::Info, "Searching for (", key.mSku, ", ", key.mType, ")");
    // Valid only because mRecords is sorted by key after each Parse, even one that throws; with
    // duplicate keys the first of them is found.
    const auto record = std::lower_bound(mRecords.begin(), mRecords.end(), key,
                                         [](const ProductRecord& stored, const ProductKey& wanted)
                                         { return stored.mKey < wanted; });
    if (record == mRecords.end() || record->mKey != key)
        return ProductRecord(key, "", NotInstalledVersion, "");

    if (ScanRecord(*record))
        kScannerLog.Log(LogLevel::Info, "Searching for ", key.mSku, ", Found ", record->mName, "/",
                        record->mVersion);
    // Returned by value after ScanRecord updated the stored record.
    return *record;
}

const std::vector<ProductRecord>& Scanner::CompleteScan()
{
    const CTiming timing("Complete Scan", LogLevel::Info, true, "timing");
    kScannerLog.Log(LogLevel::Info, "Complete Scan");
    for (auto& record : mRecords)
        ScanRecord(record);
    return mRecords;
}

bool Scanner::ScanRecord(ProductRecord& record)
{
    // A record whose key has no finders keeps not_installed; otherwise the set writes the found
    // text, "unknown" or not_installed.
    record.mVersion = NotInstalledVersion;
    const auto finders = mFinders.find(record.mKey);
    if (finders != mFinders.end())
    {
        bool itemExists = false;
        // itemExists is dropped; only the text is kept. Products with the same key share one set,
        // since ReadProduct appends into mFinders[key].
        finders->second.FindVersion(record.mVersion, itemExists);
    }
    FindUninstaller(record);
    return finders != mFinders.end();
}

ProductKey Scanner::GetProductKey(const Tree& node, const Tree& tmpl)
{
    const auto id = GetOptional<int>("product_id", node, tmpl);
    const auto sku = GetOptional<std::string>("sku", node, tmpl);
    // Both present, even one from node and one from tmpl, or both absent is rejected; a
    // non-integer product_id counts as absent.
    if (id.has_value() == sku.has_value())
        throw boost::property_tree::ptree_error("product requires product_id (int) OR sku (string).");
    const auto type = GetOptional<std::string>("type", node, tmpl);
    // E.g. product_id 42 with no type gives ("42", "soft").
    return ProductKey(id ? std::to_string(*id) : *sku, type.value_or("soft"));
}

bool Scanner::GetBool(const std::string& key, const Tree& node, const Tree& tmpl, bool defaultValue)
{
    // Only "1", "0", "true" and "false" are booleans; the tree's own reading also takes "01" or "+1".
    for (const Tree* tree : {&node, &tmpl})
    {
        // A non-boolean text in node falls through to tmpl, not to the default; e.g. "yes" in node
        // and "0" in tmpl gives false.
        if (const auto text = tree->get_optional<std::string>(key))
        {
            if (const std::optional<bool> value = ReadBooleanText(*text))
                return *value;
        }
    }
    return defaultValue;
}

std::string Scanner::GetString(const std::string& key, const Tree& node, const Tree& tmpl,
                               const ProductRecord& record) const
{
    const Tree* value = FindChild(key, node, tmpl);
    // A missing key, or a node with neither text nor members, gives the empty text.
    if (value == nullptr || (value->data().empty() && value->empty()))
        return std::string();
    // An empty suffix names the value itself.
    const auto platformValue = value->get_child_optional(mRulesSuffix);
    const std::string& text = platformValue ? platformValue->data() : value->data();
    // Path macros go first: text that a product macro inserts is not scanned again, so a property
    // holding "<pf64>" stays literal.
    return ExpandProductMacros(ExpandPathMacros(text), record);
}

std::string Scanner::ExpandProductMacros(const std::string& text, const ProductRecord& record)
{
    return ExpandTokens(text,
                        [&record](const std::string& word) -> std::optional<std::string>
                        {
                            if (word == "name")
                                return record.mName;
                            if (word == "sku" || word == "product_id")
                                return record.mKey.mSku;
                            if (word == "type")
                                return record.mKey.mType;
                            // A word naming no direct child of the properties, or naming several,
                            // leaves the token alone; the fixed words win over same-named
                            // properties.
                            if (record.mProperties.count(word) != 1)
                                return std::nullopt;
                            if (auto property = record.mProperties.get_child_optional(word))
                                return property->data();
                            return std::nullopt;
                        });
}

void Scanner::AddRule(VersionFinderSet& set, const Tree& rule, const ProductRecord& record)
{
    if (rule.empty())
        return;
    // Only the first member counts: its name is the kind and its subtree the argument.
    const auto& [kind, argument] = rule.front();
    if (kind == "file")
        set.mFinders.push_back(
            std::make_unique<FileVersionFinder>(ExpandProductMacros(argument.data(), record)));
    else if (kind == "json")
        set.mFinders.push_back(
            std::make_unique<JsonVersionFinder>(ExpandProductMacros(argument.data(), record)));
    else if (kind == "regkey")
    {
        // The argument must be a list of two or three texts, e.g. ["Software/Maker/App",
        // "Version"]; a plain text has no children and is refused.
        if (argument.size() != 2 && argument.size() != 3)
        {
            kScannerLog.Log(LogLevel::Warning, "Missing a string in RegkeyVersionFinder definition in json '",
                            kind, "'");
            return;
        }
        std::vector<std::wstring> texts;
        for (const auto& child : argument)
            texts.push_back(WidenUtf8(child.second.data()));
        // Pads a two-text list with an empty third text.
        texts.resize(3);
        set.mFinders.push_back(std::make_unique<RegKeyVersionFinder>(texts[0], texts[1], texts[2]));
    }
    else
        kScannerLog.Log(LogLevel::Warning, "Could not add Unknown Rule '", kind, "'");
}

bool Scanner::Parse(const std::string& path)
{
    boost::system::error_code error;
    const auto status = boost::filesystem::status(path, error);
    // Both early returns come before Clear, so the earlier products stay.
    if (status.type() == boost::filesystem::status_error)
        return false;
    if (status.type() == boost::filesystem::file_not_found)
    {
        kScannerLog.Log(LogLevel::Warning, "Could not find scanner definition file: ", path);
        return false;
    }

    // From here on a JSON read failure leaves the scanner empty.
    Clear();
    Tree root;
    std::string readError;
    if (!ReadJsonFile(path, root, readError))
    {
        kScannerLog.Log(LogLevel::Error, " Caught exception while parsing json file ", path, ": ", readError);
        return false;
    }
    try
    {
        ReadRoot(root);
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        // A missing "scanner" list or a bad "self" key stops the reading, yet Parse still answers
        // true with what was read.
        kScannerLog.Log(LogLevel::Error, "'scanner' node not found in scanner definition file: ", e.what());
    }
    catch (const CException&)
    {
        // The products read so far stay; keep them sorted so that Find still answers for them.
        SortRecords();
        throw;
    }

    // Sorting makes equal keys adjacent; only the first duplicate pair is logged and both records
    // are kept.
    SortRecords();
    const auto duplicate = std::adjacent_find(mRecords.begin(), mRecords.end(),
                                              [](const ProductRecord& first, const ProductRecord& second)
                                              { return first.mKey == second.mKey; });
    if (duplicate != mRecords.end())
        kScannerLog.Log(LogLevel::Error, "Duplicate product in scanner file! ", "sku: ", duplicate->mKey.mSku,
                        " type: ", duplicate->mKey.mType);
    return true;
}

void Scanner::Clear()
{
    mRecords.clear();
    mFinders.clear();
    mSelfKey.mSku.clear();
    mSelfKey.mType.clear();
    mDefinitionVersion.clear();
    mMacros.clear();
}

void Scanner::ReadRoot(const Tree& root)
{
    mDefinitionVersion = root.get<std::string>("version", "");
    if (const auto self = root.get_child_optional("self"))
        mSelfKey = GetProductKey(*self, EmptyTree());
    if (const auto macros = root.get_child_optional("macros"))
    {
        for (const auto& [name, macro] : *macros)
            mMacros[name] = macro;
    }
    // get_child throws ptree_error when "scanner" is missing; a ptree_error inside one product
    // drops only that product, but a CException from an unknown template ends the whole read.
    for (const auto& product : root.get_child("scanner"))
    {
        try
        {
            ReadProduct(product.second);
        }
        catch (const boost::property_tree::ptree_error& e)
        {
            kScannerLog.Log(LogLevel::Warning, "Bad scanner definition for product '",
                            product.second.get<std::string>("name", ""), "': ", e.what());
        }
    }
}

void Scanner::ReadProduct(const Tree& product)
{
    const Tree& tmpl = FindTemplate(product.get<std::string>("macro", ""));
    const ProductKey key = GetProductKey(product, tmpl);
    ProductRecord record(key, "", "", "");
    const auto ownName = product.get_optional<std::string>("name");
    // Without its own name the template needs one, else get throws and the product is dropped
    // before anything is stored.
    record.mName = ownName ? *ownName : tmpl.get<std::string>("name");
    record.mGetResources = GetBool("get_resources", product, tmpl, true);
    record.mVersion = NotInstalledVersion;
    record.mMacArmPatchNeeded = GetBool("macARM_patch_needed", product, tmpl, false);

    // Template properties are copied, then the product's are merged over them at their dotted
    // paths.
    record.mProperties = tmpl.get_child("properties", EmptyTree());
    if (const auto properties = product.get_child_optional("properties"))
    {
        for (const auto& [name, value] : *properties)
            PutProperty(record.mProperties, name, value);
    }

    // Name and properties are set first so "<name>" and property tokens expand in these texts.
    Split(GetString("uninstaller", product, tmpl, record), record.mUninstallers, ";");
    record.mUninstallerMinVersion = GetString("uninstaller_min_version", product, tmpl, record);
    record.mPrefsPath = GetString("prefs_path", product, tmpl, record);
    FindUninstaller(record);
    mRecords.push_back(record);

    // operator[] creates the set even when no rule is added, so Contains is true for every stored
    // product.
    VersionFinderSet& set = mFinders[key];
    // Platform rules go first, so their finders are asked before the general ones; e.g. suffix
    // "mac" reads "rules_mac" then "rules".
    if (!mRulesSuffix.empty())
        AddRules(set, "rules_" + mRulesSuffix, product, tmpl, record);
    AddRules(set, "rules", product, tmpl, record);
    kScannerLog.Log(LogLevel::Info, set.mFinders.size(), " scan rules to find (", key.mSku, ",", key.mType,
                    ")");
}

const Tree& Scanner::FindTemplate(const std::string& macroName) const
{
    if (macroName.empty())
        return EmptyTree();
    const auto macro = mMacros.find(macroName);
    // The reference points into mMacros and holds until the next Clear.
    if (macro != mMacros.end())
        return macro->second;

    const std::string text = "Scanner definition file: Unknown macro " + macroName;
    kScannerLog.Log(LogLevel::Error, text);
    throw CException(text, __FILE__, kUnknownMacroLine);
}

void Scanner::AddRules(VersionFinderSet& set, const std::string& listKey, const Tree& node, const Tree& tmpl,
                       const ProductRecord& record) const
{
    if (const Tree* rules = FindChild(listKey, node, tmpl))
    {
        for (const auto& rule : *rules)
            AddRule(set, rule.second, record);
    }
}

void Scanner::SortRecords()
{
    std::sort(mRecords.begin(), mRecords.end(),
              [](const ProductRecord& first, const ProductRecord& second)
              { return first.mKey < second.mKey; });
}

} // namespace Zandrel::UpdateManager
