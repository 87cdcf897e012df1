#pragma once

#include "support/DownloadTestSupport.h"
#include "support/StatusTestSupport.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/network/BackgroundDownloader.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager::Test
{

// The update manager with its folders and switches reachable, so that a test keeps its downloads
// and install records in private folders instead of "/tmp/Zandrel" and "/Library".
class TestUpdateManager final : public UpdateManager
{
public:
    TestUpdateManager(const std::string& serverUrl, const std::string& downloadFolder,
                      const std::string& sharedRecordFolder, int mode = DownloadMode::Parallel,
                      const HeaderFields& headers = {});

    void SetOnline(bool online) { mOnline = online; }
    // The silent flag that new install jobs start with.
    void SetSilentInstall(bool silent) { mSilentInstall = silent; }
    void ComputeAllLocalData() { ComputeLocalData(mProducts.begin(), mProducts.end()); }
    const std::deque<DownloadQueueEntry>& GetQueue() const { return mDownloadQueue.GetEntries(); }
    std::vector<std::string> GetQueuedSkus() const;
    const std::string& GetDownloadFolder() const { return mDownloadFolder; }
    // Makes from an alias key of to (nothing but tests adds aliases).
    void AddAlias(const ProductKey& from, const ProductKey& to) { mAliases.insert_or_assign(from, to); }
};

// Every event of the four sources, in delivery order, as text:
//   "list", "changed SKU", "progress SKU <progress> <complete 0/1> <interrupted 0/1>",
//   "finished SKU <success 0/1> <uninstall 0/1>".
// Subscribes in the constructor and unsubscribes in the destructor.
class EventRecorder final : public IEventListener<ProductListChangedEvent>,
                            public IEventListener<ProductChangedEvent>,
                            public IEventListener<DownloadProgressEvent>,
                            public IEventListener<InstallFinishedEvent>
{
public:
    explicit EventRecorder(UpdateManager& manager);
    ~EventRecorder() override;

    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    void OnEvent(const ProductListChangedEvent& event) override;
    void OnEvent(const ProductChangedEvent& event) override;
    void OnEvent(const DownloadProgressEvent& event) override;
    void OnEvent(const InstallFinishedEvent& event) override;

    const std::vector<std::string>& GetEvents() const { return mEvents; }
    std::vector<DownloadProgressEvent> GetProgressEvents() const { return mProgress; }
    // Events starting with the prefix.
    std::size_t Count(const std::string& prefix) const;
    void Clear();

    // Runs inside each ProductChangedEvent delivery (a window-like reaction).
    std::function<void(const ProductChangedEvent&)> mOnChanged;

private:
    UpdateManager& mManager;
    std::vector<std::string> mEvents;
    std::vector<DownloadProgressEvent> mProgress;
};

// Sets the translated-process answer of the sysctl stand-in for the object's life.
class TranslatedSetting final
{
public:
    explicit TranslatedSetting(const std::optional<std::string>& value);
    ~TranslatedSetting();

    TranslatedSetting(const TranslatedSetting&) = delete;
    TranslatedSetting& operator=(const TranslatedSetting&) = delete;
};

// The resources server's answer holding one description per element.
struct DescriptionText
{
    std::string mSku;
    std::string mPermalink;
    std::string mVersion = "2.1.0";
    std::int64_t mSize = 0;
    std::string mChecksum;
    // Extra members, already JSON ("\"product_id\": \"7\"" ...), added to the description.
    std::string mExtra;
};
std::string MakeAnswer(const std::vector<DescriptionText>& descriptions);

using Zandrel::Test::Md5Of;

// The product's status.
ProductStatus StatusOf(UpdateManager& manager, const ProductKey& key);

// Polls the condition every 10 ms until it holds or the time is up; the last answer.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Calls Update (and ProcessCompletedInstalls when asked) every 10 ms until the product is in the
// status or the time is up; true when it got there.
bool StepUntil(UpdateManager& manager, const ProductKey& key, ProductStatus status,
               bool processInstalls = false, std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace Zandrel::UpdateManager::Test
