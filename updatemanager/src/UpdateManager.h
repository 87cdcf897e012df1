#pragma once

#include "basictools/Log.h"
#include "updatemanager/src/DownloadFlags.h"
#include "updatemanager/src/DownloadQueue.h"
#include "updatemanager/src/EventSource.h"
#include "updatemanager/src/ProductEvents.h"
#include "updatemanager/src/ProductInfo.h"
#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/ProductRecord.h"
#include "updatemanager/src/network/SSLContextInitializer.h"
#include "updatemanager/src/scanner/Scanner.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{

// Registers products, asks the resources server for their latest descriptions, computes each
// product's status, drives its download and install, and raises the product events.
//
// Owned by the updater window and used from the main thread only: every operation, and every
// event it raises, runs there; a listener may call back into it from OnEvent. The download tasks
// and the install thread only publish atomics that Update and ProcessCompletedInstalls read.
// Library errors never leave an operation: they end up as a status, a false result and a log line
// (category "update_manager"). GetProductInfo is the one operation that throws (std::out_of_range
// for a product that is not registered).
//
// Construction performs the process-wide TLS set-up before any member exists; destruction stops
// and joins the install thread before any product goes, then stops every download task.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>,
                      public Poco::Zandrel::SSLContextInitializer
{
public:
    using HeaderFields = std::map<std::string, std::string>;
    using ProductMap = std::map<ProductKey, ProductInfo>;
    // Product type to its SKUs, in registration order.
    using SkuGroups = std::map<std::string, std::vector<std::string>>;

    // downloadMode is a DownloadMode value. An empty scannerFile gives a scanner without rules.
    UpdateManager(const std::string& scannerFile, const std::string& serverUrl, const std::string& platform,
                  int downloadMode, const HeaderFields& requestHeaders);
    ~UpdateManager() override;

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Listeners register through the source of their event type; these bring the four sources'
    // registrations into one overload set (manager.AddListener(windowAsProductChangedListener)).
    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<InstallFinishedEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;
    using EventSource<InstallFinishedEvent>::RemoveListener;

    // Registration and descriptions. Each makes synchronous requests to the resources server and
    // blocks until they are answered or have failed; a failure shows only in the product's status.
    void AddProduct(const ProductRecord& record);
    // A record of the key with the SKU as name, that installed version and install folder.
    void AddProduct(const ProductKey& key, const std::string& version, const std::string& installFolder);
    // False for a key that is neither registered nor known to the scanner, and for a product whose
    // job the install thread holds.
    bool RefreshProduct(const ProductKey& key);
    // A field whose name or value could not be sent as one header field (a CR, LF or other control
    // character, a name that is no HTTP token) is left out with an error line; so at construction.
    void SetRequestHeaders(const HeaderFields& requestHeaders);
    // Throws std::out_of_range for a key that is not registered. The reference stays valid for the
    // update manager's life.
    ProductInfo& GetProductInfo(const ProductKey& key);
    void ProcessProductInfo(const std::vector<ProductRecord>& records);
    // One request per type, in ascending type order; a refused connection ends the call.
    void GetDescriptions(const SkuGroups& groups, const std::string& platform);
    // The alias target of key, or key itself.
    ProductKey ResolveAlias(const ProductKey& key) const;
    // Whether the process runs translated ("sysctl.proc_translated"); asked afresh on each call.
    static bool IsTranslated();

    // Download control. flags are LaunchDownloadFlags bits; componentId and componentInstaller
    // (a component's kind and name) select one component, both empty the whole product.
    bool LaunchDownload(const ProductKey& key, int flags, const std::string& componentId,
                        const std::string& componentInstaller);
    // Blocks until the product's download task has ended.
    bool StopDownload(const ProductKey& key);
    // Stops the download and removes the product's downloaded files and their confirm files.
    bool CancelDownload(const ProductKey& key);

    // The periodic step (the window's 50 ms timer): moves every product through its statuses.
    void Update();
    // Takes finished jobs back from the install thread; its first call starts that thread.
    void ProcessCompletedInstalls();
    // Accepted (true) only in "installer available" or "install error"; the next Update hands the
    // job to the install thread. An empty targetFolder means the record's install folder.
    bool LaunchInstall(const ProductKey& key, bool silent, const std::string& runLabel,
                       const std::string& targetFolder, const std::string& componentId);

    // Local data of the products in [first, last), then the events.
    void ComputeLocalData(ProductMap::iterator first, ProductMap::iterator last);
    // Rebuilds the product's component list from its description and the install records.
    void ReadInstallRecords(ProductInfo& product);
    // The download folder joined with the URL's text after its last "/" (query included).
    std::string GetLocalDownloadPath(const std::string& url) const;

protected:
    using EventSource<ProductListChangedEvent>::Notify;
    using EventSource<ProductChangedEvent>::Notify;
    using EventSource<DownloadProgressEvent>::Notify;
    using EventSource<InstallFinishedEvent>::Notify;

    // Removes the first queue entry of key; when it was the running one, launches the next (and,
    // should that launch be refused, the one after it).
    void LeaveQueue(const ProductKey& key);
    // Launches next, the entry the queue answered, or the first after it whose launch goes through.
    void LaunchNextQueued(std::optional<DownloadQueueEntry> next);
    // The download that a refused jump stopped, before it is launched again: its status still
    // reads "download in progress", which a launch refuses, until the periodic step takes up how
    // the transfer ended. Sets the status of a transfer that ended paused or interrupted; false
    // for one that ended complete or failed, which is left first in the queue for the periodic
    // step to finish.
    bool SettleStoppedDownload(const ProductKey& key);
    // CancelDownload; leaveQueue false keeps the product's queue entry (a restart inside a launch).
    bool CancelProductDownload(const ProductKey& key, bool leaveQueue);
    // The periodic step of a product in "download in progress", and the completion of its download.
    void StepDownload(ProductMap::iterator product);
    void CompleteDownload(ProductMap::iterator product);

    // The fields that can be sent as they are; an error line for each one left out.
    static HeaderFields KeepSendableHeaders(const HeaderFields& requestHeaders);

    // True, with an error line naming the operation, while the install thread holds the product's
    // job (pushed, not yet handed back): nothing may touch the job then.
    bool RefuseWhileLent(const ProductInfo& product, const char* operation) const;
    // Which of the product's files may be read, written or removed: names directly inside the
    // download folder (not the folder itself, nor a file beside it, which a file name from the
    // server that is empty, "." or ".." gives), while that folder is a private folder of ours (a
    // missing one holds none). The folder is judged afresh on every call, because another user may
    // plant a link where it should be; its refusal is logged once per product, until it is usable
    // again.
    Installer::FileFilter GetLocalFileFilter(const ProductKey& key);

    // Protected rather than private so that tests can point the folders at private ones.
    Scanner mScanner;
    std::string mServerUrl;
    HeaderFields mRequestHeaders;
    ProductMap mProducts;
    std::map<ProductKey, ProductKey> mAliases;
    std::string mScannerFile;
    bool mOnline = true;
    bool mSilentInstall = false;
    std::string mPlatform;
    std::string mDownloadFolder;
    DownloadQueue mDownloadQueue;
    // Folder holding the "Install" folder of the records shared by the maker's products
    // ("/Library/Zandrel/Shared").
    std::string mSharedRecordFolder;
    // Jobs pushed to the install thread and not yet handed back.
    std::set<const Installer*> mLentJobs;
    // What a download fetches, recorded by the start of each: its completion writes the confirm
    // files the same way, whatever the component rule answers by then.
    struct DownloadShape
    {
        enum class Kind
        {
            // The one installer file.
            WholeInstaller,
            // The pending components, one after another.
            AllComponents,
            // One component asked for by kind or name.
            OneComponent,
        };
        Kind mKind = Kind::WholeInstaller;
        // OneComponent: the file of that component.
        std::string mComponentFile;
    };
    // The shape of each product's last started download.
    std::map<ProductKey, DownloadShape> mDownloadShapes;
    // Products whose refused download folder has been logged.
    std::set<ProductKey> mFolderRefusalsLogged;

private:
    // The product registered under key's alias target; mProducts.end(), with the line "Could not
    // find product info for " + SKU + whileDoing at that level, when there is none.
    ProductMap::iterator FindProduct(const ProductKey& key, LogLevel level, const char* whileDoing);

    // The rest of a launch that its status and the queue let through: a restart's (or a failed
    // download's) cancel, the status check again, then the start of the download's shape. Sets
    // "download in progress" when it started; false, with the reason logged, when it did not.
    bool StartDownload(ProductMap::iterator product, bool restart, bool components,
                       const std::string& componentId, const std::string& componentInstaller);
    // The confirm files of a completed download, written the way it was started; false when one
    // could not be written.
    bool ConfirmDownload(ProductMap::iterator product);

    // Each shape of a download (DownloadShape) with its start, which records the shape, and, at
    // completion, its confirm files. One component is asked for by kind (componentId) or name
    // (componentInstaller).
    bool StartInstallerDownload(ProductMap::iterator product);
    bool ConfirmInstallerDownload(ProductMap::iterator product, const Installer::FileFilter& mayTouch);
    bool StartComponentDownloads(ProductMap::iterator product);
    bool ConfirmComponentDownloads(ProductMap::iterator product, const Installer::FileFilter& mayTouch);
    bool StartNamedComponentDownload(ProductMap::iterator product, const std::string& componentId,
                                     const std::string& componentInstaller);
    bool ConfirmNamedComponentDownload(ProductMap::iterator product, const std::string& path,
                                       const Installer::FileFilter& mayTouch);
};

} // namespace Zandrel::UpdateManager
