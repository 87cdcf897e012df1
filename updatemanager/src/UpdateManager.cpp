/*
 * Keeps the updater's product map, keyed by ProductKey with aliases resolved first, and asks the
 * resources server for each product's latest description. Adding or refreshing a product stores
 * its record from the caller, the scanner or the stored copy. ProcessProductInfo then groups the
 * SKUs by type and fetches one answer per group, sending the filtered request headers. Each
 * matching description goes through AddResourceServerInfo. When the process runs translated, a
 * second pass asks for the macARM build. Products whose install job is lent out refuse refreshes.
 * The destructor stops the install thread before any product is destroyed.
 */
#include "updatemanager/src/UpdateManager.h"

#include "basictools/Log.h"
#include "basictools/Resources.h"
#include "basictools/Timing.h"
#include "platform/sysctl.h"
#include "updatemanager/src/ResourceServerInfo.h"
#include "updatemanager/src/StlUtils.h"
#include "updatemanager/src/install/InstallThread.h"
#include "updatemanager/src/network/FetchJsonResource.h"
#include "updatemanager/src/network/HeaderFieldText.h"
#include "updatemanager/src/network/HttpClient.h"

#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"update_manager"};
constexpr char kDownloadFolder[] = "/tmp/Zandrel";
constexpr char kCouldNotConnect[] = " Could not connect to resources server.";
} // namespace

UpdateManager::UpdateManager(const std::string& scannerFile, const std::string& serverUrl,
                             const std::string& platform, int downloadMode,
                             const HeaderFields& requestHeaders)
    : mScanner(scannerFile, platform), mServerUrl(serverUrl),
      mRequestHeaders(KeepSendableHeaders(requestHeaders)), mScannerFile(scannerFile), mPlatform(platform),
      mDownloadQueue(downloadMode)
{
    kLog.Log(LogLevel::Info, " Initialize UpdateManager");
    mDownloadFolder = kDownloadFolder;
    // Shared records live under the program data path's "/Zandrel/Shared".
    mSharedRecordFolder = Resources::GetInstance()->GetProgramDataPath() + "/Zandrel/Shared";
}

UpdateManager::~UpdateManager()
{
    kLog.Log(LogLevel::Info, " Terminate UpdateManager");
    // The install thread may hold a pointer into a product's ProductInfo: it is joined before any
    // product goes. The products then stop and await their download tasks.
    InstallThread::DestroyInstance();
    // The lent jobs are forgotten only once the install thread, their user, has gone.
    mLentJobs.clear();
}

void UpdateManager::AddProduct(const ProductRecord& record)
{
    // The record is stored (and described when online) first. ComputeLocalData then gets the
    // one-element range [product, next), so only this product is recomputed.
    ProcessProductInfo({record});
    const auto product = mProducts.find(record.mKey);
    if (product != mProducts.end())
    {
        ComputeLocalData(product, std::next(product));
    }
}

void UpdateManager::AddProduct(const ProductKey& key, const std::string& version,
                               const std::string& installFolder)
{
    // The SKU becomes the name, so a description's "name" never replaces it.
    AddProduct(ProductRecord(key, key.mSku, version, installFolder));
}

bool UpdateManager::RefreshProduct(const ProductKey& key)
{
    const ProductKey resolved = ResolveAlias(key);
    const auto known = mProducts.find(resolved);
    // A product whose install job is lent out keeps its current record and description.
    if (known != mProducts.end() && RefuseWhileLent(known->second, "refresh"))
    {
        return false;
    }
    std::optional<ProductRecord> record;
    try
    {
        if (mScanner.Contains(resolved))
        {
            record = mScanner.Find(resolved);
        }
    }
    catch (const std::exception& e)
    {
        kLog.Log(LogLevel::Error, "Could not scan product ", resolved.mSku, ": ", e.what());
    }
    // Without a scanned record the stored copy is sent again, which refreshes its description; an
    // unknown product gives false.
    if (!record)
    {
        const auto stored = mProducts.find(ResolveAlias(resolved));
        if (stored == mProducts.end())
        {
            return false;
        }
        record = stored->second.mRecord;
    }
    ProcessProductInfo({*record});
    const auto product = mProducts.find(resolved);
    if (product != mProducts.end())
    {
        ComputeLocalData(product, std::next(product));
    }
    return true;
}

void UpdateManager::SetRequestHeaders(const HeaderFields& requestHeaders)
{
    // KeepSendableHeaders builds a new map, so passing the member itself would only refilter
    // headers that are already filtered.
    if (&requestHeaders != &mRequestHeaders)
    {
        mRequestHeaders = KeepSendableHeaders(requestHeaders);
    }
}

UpdateManager::HeaderFields UpdateManager::KeepSendableHeaders(const HeaderFields& requestHeaders)
{
    HeaderFields kept;
    for (const auto& [name, value] : requestHeaders)
    {
        if (IsValidHeaderField(name, value))
        {
            kept.emplace(name, value);
        }
        else
        {
            // Only the escaped field name is logged, never its value.
            kLog.Log(LogLevel::Error, "Refused request header field \"", EscapeControlCharacters(name),
                     "\": its name or value holds a character that HTTP does not allow");
        }
    }
    return kept;
}

ProductInfo& UpdateManager::GetProductInfo(const ProductKey& key)
{
    // at throws std::out_of_range for a key that has no product, even after alias resolution.
    return mProducts.at(ResolveAlias(key));
}

void UpdateManager::ProcessProductInfo(const std::vector<ProductRecord>& records)
{
    const CTiming timing("ProcessProductInfo", LogLevel::Info, true, "timing");
    kLog.Log(LogLevel::Info, " Getting descriptions for all products");
    for (const ProductRecord& record : records)
    {
        // try_emplace creates a default ProductInfo for a new key; for a known key only the record
        // is replaced and the rest of its state stays.
        mProducts.try_emplace(record.mKey).first->second.mRecord = record;
    }
    // Offline, records are stored but the server is not asked.
    if (!mOnline)
    {
        return;
    }

    SkuGroups groups;
    for (const ProductRecord& record : records)
    {
        if (record.mGetResources)
        {
            // One request per product type; records with mGetResources false are stored but never
            // described.
            groups[record.mKey.mType].push_back(record.mKey.mSku);
        }
    }
    GetDescriptions(groups, mPlatform);

    if (IsTranslated())
    {
        SkuGroups armGroups;
        for (const ProductRecord& record : records)
        {
            // The ARM pass covers only products that need the patch; when there are none,
            // GetDescriptions returns at once.
            if (record.mGetResources && record.mMacArmPatchNeeded)
            {
                armGroups[record.mKey.mType].push_back(record.mKey.mSku);
            }
        }
        GetDescriptions(armGroups, "macARM");
    }
}

void UpdateManager::GetDescriptions(const SkuGroups& groups, const std::string& platform)
{
    if (groups.empty())
    {
        return;
    }
    HttpClient client;
    for (const auto& [type, skus] : groups)
    {
        // The architecture query follows IsTranslated on both passes, so the macARM pass always
        // asks for ARM.
        const std::string url = BuildResourcesUrl(mServerUrl, type, skus, platform, "latest") +
                                (IsTranslated() ? "?architecture=ARM" : "?architecture=intel");
        boost::property_tree::ptree answer;
        bool fetched = false;
        try
        {
            fetched = FetchJsonResource(client, url, answer, mRequestHeaders);
        }
        catch (const std::exception&)
        {
            // A server URL that cannot be parsed: no request can reach the server.
            kLog.Log(LogLevel::Error, kCouldNotConnect);
            return;
        }
        if (!fetched)
        {
            // A connection failure skips every remaining group; any other failure skips only this
            // group.
            if (client.GetResult() == HttpResult::ConnectionFailed)
            {
                kLog.Log(LogLevel::Error, kCouldNotConnect);
                return;
            }
            kLog.Log(LogLevel::Error, " Could not get product information for ",
                     stlutils::join(skus.begin(), skus.end(), ";"),
                     ": invalid response (no response or invalid json format");
            continue;
        }

        const auto resources = answer.get_child_optional("resources");
        // An answer without "resources" is skipped without a log line.
        if (!resources)
        {
            continue;
        }
        for (const auto& element : *resources)
        {
            const std::string sku = element.second.get<std::string>("product_sku", std::string());
            const std::string id = element.second.get<std::string>("product_id", std::string());
            if (sku.empty() && id.empty())
            {
                continue;
            }
            // product_id is tried first and product_sku second: with id "A" unknown and SKU "B"
            // known, product "B" is updated.
            auto product = id.empty() ? mProducts.end() : mProducts.find(ProductKey(id, type));
            if (product == mProducts.end() && !sku.empty())
            {
                product = mProducts.find(ProductKey(sku, type));
            }
            if (product == mProducts.end())
            {
                kLog.Log(LogLevel::Error, "Server gave an unknown sku/product_id: ", CLog::Field("sku", sku),
                         CLog::Field("product_id", id));
                continue;
            }
            bool read = false;
            try
            {
                read = AddResourceServerInfo(product->second, element.second);
            }
            catch (const std::exception& e)
            {
                kLog.Log(LogLevel::Error, "AddResourceServerInfo failed for ", product->first.mSku, ": ",
                         e.what());
            }
            // A false return and an exception both lead to this warning; an exception is also
            // logged as an error.
            if (!read)
            {
                kLog.Log(LogLevel::Warning, " Could not get product information for ", product->first.mSku,
                         ": invalid description data");
            }
        }
    }
}

ProductKey UpdateManager::ResolveAlias(const ProductKey& key) const
{
    const auto alias = mAliases.find(key);
    // Only one level of aliasing: the alias target is not looked up again.
    return alias == mAliases.end() ? key : alias->second;
}

UpdateManager::ProductMap::iterator UpdateManager::FindProduct(const ProductKey& key, LogLevel level,
                                                               const char* whileDoing)
{
    const ProductKey resolved = ResolveAlias(key);
    const auto found = mProducts.find(resolved);
    if (found == mProducts.end())
    {
        // whileDoing is appended straight after the SKU, so callers supply its leading blank.
        kLog.Log(level, "Could not find product info for ", resolved.mSku, whileDoing);
    }
    return found;
}

bool UpdateManager::IsTranslated()
{
    std::int32_t translated = 0;
    std::size_t size = sizeof(translated);
    // On success translated is 1 for a translated process and 0 for a native one.
    if (sysctlbyname("sysctl.proc_translated", &translated, &size, nullptr, 0) == 0)
    {
        return translated > 0;
    }
    // Only a system that does not know the query is surely native; any other failure is taken
    // as translated, so that the server is asked for the ARM build.
    return errno != ENOENT;
}

bool UpdateManager::RefuseWhileLent(const ProductInfo& product, const char* operation) const
{
    // Lent jobs are identified by the address of the product's installer, so a job is matched only
    // while that ProductInfo stays in place.
    if (mLentJobs.count(&product.mInstaller) == 0)
    {
        return false;
    }
    kLog.Log(LogLevel::Error, "Refused to ", operation, " product ", product.mRecord.mKey.mSku,
             ": its install job is running");
    return true;
}

} // namespace Zandrel::UpdateManager
