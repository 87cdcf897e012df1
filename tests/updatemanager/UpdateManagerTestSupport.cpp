/*
 * Helpers shared by the update manager tests: a subclass that points downloads and install records
 * at test folders, a listener that turns the manager's four event kinds into text lines, a guard
 * over one environment variable, a builder of the resources server's JSON answer, and polling
 * loops. EventRecorder registers in its constructor and unregisters in its destructor, so it must
 * be destroyed before the manager it references. StepUntil drives the manager from the calling
 * thread: each poll runs Update, then ProcessCompletedInstalls when asked, then reads the
 * product's status through StatusOf.
 */
#include "updatemanager/UpdateManagerTestSupport.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace Zandrel::UpdateManager::Test
{

TestUpdateManager::TestUpdateManager(const std::string& serverUrl, const std::string& downloadFolder,
                                     const std::string& sharedRecordFolder, int mode,
                                     const HeaderFields& headers)
    : UpdateManager(std::string(), serverUrl, "mac", mode, headers)
{
    // The base constructor has already run, so these assignments replace whatever folders it chose
    // with the test's private ones.
    mDownloadFolder = downloadFolder;
    mSharedRecordFolder = sharedRecordFolder;
}

// Keeps queue order and duplicates, so tests can check both the order of the queue and how many
// times a SKU appears in it.
std::vector<std::string> TestUpdateManager::GetQueuedSkus() const
{
    std::vector<std::string> skus;
    for (const DownloadQueueEntry& entry : mDownloadQueue)
    {
        skus.push_back(entry.mKey.mSku);
    }
    return skus;
}

EventRecorder::EventRecorder(UpdateManager& manager) : mManager(manager)
{
    // Each cast picks one listener base, and with it the AddListener overload for that event type;
    // the destructor must remove the same four pointers.
    mManager.AddListener(static_cast<IEventListener<ProductListChangedEvent>*>(this));
    mManager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    mManager.AddListener(static_cast<IEventListener<DownloadProgressEvent>*>(this));
    mManager.AddListener(static_cast<IEventListener<InstallFinishedEvent>*>(this));
}

EventRecorder::~EventRecorder()
{
    mManager.RemoveListener(static_cast<IEventListener<ProductListChangedEvent>*>(this));
    mManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    mManager.RemoveListener(static_cast<IEventListener<DownloadProgressEvent>*>(this));
    mManager.RemoveListener(static_cast<IEventListener<InstallFinishedEvent>*>(this));
}

void EventRecorder::OnEvent(const ProductListChangedEvent&)
{
    mEvents.emplace_back("list");
}

void EventRecorder::OnEvent(const ProductChangedEvent& event)
{
    // The line is recorded before mOnChanged runs, so the callback already finds its own event in
    // mEvents.
    mEvents.push_back("changed " + event.mKey.mSku);
    if (mOnChanged)
    {
        mOnChanged(event);
    }
}

void EventRecorder::OnEvent(const DownloadProgressEvent& event)
{
    std::ostringstream text;
    // The three flags are streamed without boolalpha, so they print as 1 or 0.
    text << "progress " << event.mKey.mSku << " " << event.mProgress << " " << event.mComplete << " "
         << event.mInterrupted;
    mEvents.push_back(text.str());
    mProgress.push_back(event);
}

void EventRecorder::OnEvent(const InstallFinishedEvent& event)
{
    std::ostringstream text;
    text << "finished " << event.mKey.mSku << " " << event.mSuccess << " " << event.mUninstall;
    mEvents.push_back(text.str());
}

// Counts every event whose text starts with prefix: "changed A" also matches "changed AB", and an
// empty prefix counts every event.
std::size_t EventRecorder::Count(const std::string& prefix) const
{
    std::size_t count = 0;
    for (const std::string& event : mEvents)
    {
        // An event shorter than the prefix compares its whole text against the prefix, which never
        // matches.
        count += event.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return count;
}

void EventRecorder::Clear()
{
    // mOnChanged is left in place, so a reaction set earlier keeps running after Clear.
    mEvents.clear();
    mProgress.clear();
}

TranslatedSetting::TranslatedSetting(const std::optional<std::string>& value)
{
    if (value)
    {
        setenv("ZANDREL_PROC_TRANSLATED", value->c_str(), 1);
    }
    else
    {
        unsetenv("ZANDREL_PROC_TRANSLATED");
    }
}

TranslatedSetting::~TranslatedSetting()
{
    // Removes the variable whatever it held before construction.
    unsetenv("ZANDREL_PROC_TRANSLATED");
}

// Values go into the JSON text unescaped, so they must hold no quote or backslash; an empty vector
// gives {"resources": []}.
std::string MakeAnswer(const std::vector<DescriptionText>& descriptions)
{
    std::ostringstream answer;
    answer << "{\"resources\": [";
    for (std::size_t i = 0; i < descriptions.size(); ++i)
    {
        const DescriptionText& d = descriptions[i];
        // The comma comes before every element but the first, and mExtra gets its own ", " only
        // when it is not empty.
        answer << (i == 0 ? "" : ",") << "{\"product_sku\": \"" << d.mSku << "\", \"permalink\": \""
               << d.mPermalink << "\", \"version\": \"" << d.mVersion
               << "\", \"resources_site_link\": \"http://127.0.0.1/site\""
               << ", \"size\": " << d.mSize << ", \"checksum\": \"" << d.mChecksum << "\""
               << (d.mExtra.empty() ? "" : ", ") << d.mExtra << "}";
    }
    answer << "]}";
    return answer.str();
}

ProductStatus StatusOf(UpdateManager& manager, const ProductKey& key)
{
    return manager.GetProductInfo(key).mInstaller.GetStatus();
}

// The condition runs at least once, even with a limit of zero.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            // After the deadline the condition is checked once more, so a state reached during the
            // last sleep still counts as success.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool StepUntil(UpdateManager& manager, const ProductKey& key, ProductStatus status, bool processInstalls,
               std::chrono::milliseconds limit)
{
    return WaitUntil(
        [&]
        {
            // Update runs before the status is read, so every poll advances the manager by one
            // step from the calling thread.
            manager.Update();
            if (processInstalls)
            {
                manager.ProcessCompletedInstalls();
            }
            return StatusOf(manager, key) == status;
        },
        limit);
}

} // namespace Zandrel::UpdateManager::Test
