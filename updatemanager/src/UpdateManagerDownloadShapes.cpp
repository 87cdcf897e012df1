// The three shapes of a download (UpdateManager::DownloadShape), each with its start, which records
// the shape, and beside it its completion: the one installer file, the pending components one after
// another, and one component asked for alone.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/Log.h"
#include "updatemanager/src/DownloadFolder.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/network/BackgroundDownloader.h"
#include "updatemanager/src/network/UrlText.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cstdint>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"update_manager"};

// Refuses, with an error line, a file the downloader must not write: one that is not a proper
// name inside the download folder (an empty, "." or ".." name from the server), one named as a
// confirm file (the server's bytes would vouch for another file, or name its type) or as a confirm
// file's temporary (which the next confirm file written would remove), or one fetched
// from a URL the downloader does not fetch (it would stay idle, and the product "download in
// progress" for ever).
bool IsDownloadable(const std::string& url, const std::string& path, const std::string& folder,
                    const std::string& productName)
{
    if (!IsDirectlyInside(path, folder))
    {
        kLog.Log(LogLevel::Error, "Can't download ", productName, ": the file name taken from the URL gives ",
                 boost::filesystem::path(path), ", which is not a file inside the download folder");
        return false;
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (IsConfirmFileName(name) || IsConfirmFileTemporaryName(name))
    {
        kLog.Log(LogLevel::Error, "Can't download ", productName, ": the file name taken from the URL gives ",
                 boost::filesystem::path(path),
                 ", which is the name of a confirm file or of one being written");
        return false;
    }
    if (!IsFetchableUrl(url))
    {
        kLog.Log(LogLevel::Error, "Can't download ", productName, ": the URL is neither http nor https");
        return false;
    }
    return true;
}

// What every shape does before it starts: the download folder of the job's installer path is
// created where needed, and the launch is logged. False, with an error line, when the folder is
// refused.
bool PrepareLaunch(const ProductInfo& product)
{
    const std::string folder = boost::filesystem::path(product.mInstaller.mFilePath).parent_path().string();
    if (!folder.empty())
    {
        const DownloadFolderCheck check = PrepareDownloadFolder(folder, true);
        if (check.mResult == DownloadFolderCheck::Result::Refused)
        {
            if (check.mReason.empty())
            {
                kLog.Log(LogLevel::Error, "Can't create download dir '", boost::filesystem::path(folder),
                         "'.");
            }
            else
            {
                kLog.Log(LogLevel::Error, "Can't create download dir '", boost::filesystem::path(folder),
                         "': ", check.mReason);
            }
            return false;
        }
    }
    const ProductRecord& record = product.mRecord;
    kLog.Log(LogLevel::Info, " Launch download for ", record.mName, " (", record.mKey.mType, "/",
             record.mKey.mSku, ")");
    return true;
}

template <typename Entry>
const std::string& EntryOr(const std::vector<Entry>& list, std::size_t index, const Entry& fallback)
{
    return index < list.size() ? list[index] : fallback;
}
} // namespace

bool UpdateManager::ConfirmDownload(ProductMap::iterator entry)
{
    // Without a recorded shape (its download was cancelled), the whole installer.
    const auto started = mDownloadShapes.find(entry->first);
    const DownloadShape shape = started == mDownloadShapes.end() ? DownloadShape{} : started->second;
    // No confirm file goes into a download folder that is no longer ours, nor beside it.
    const Installer::FileFilter mayTouch = GetLocalFileFilter(entry->first);
    switch (shape.mKind)
    {
    case DownloadShape::Kind::WholeInstaller:
        return ConfirmInstallerDownload(entry, mayTouch);
    case DownloadShape::Kind::AllComponents:
        return ConfirmComponentDownloads(entry, mayTouch);
    case DownloadShape::Kind::OneComponent:
        return ConfirmNamedComponentDownload(entry, shape.mComponentFile, mayTouch);
    }
    return false;
}

bool UpdateManager::StartInstallerDownload(ProductMap::iterator entry)
{
    ProductInfo& product = entry->second;
    const Installer& job = product.mInstaller;
    // The installer is checked before anything is made on disk.
    if (!IsDownloadable(job.mUrl, job.mFilePath, mDownloadFolder, product.mRecord.mName) ||
        !PrepareLaunch(product))
    {
        return false;
    }
    product.mDownloader->StartDownload(
        BackgroundDownloader::Data(job.mUrl, job.mFilePath, product.mDescription.mChecksum,
                                   static_cast<std::int64_t>(product.mDescription.mSize), job.mSize,
                                   std::string()),
        true);
    mDownloadShapes[entry->first] = DownloadShape{DownloadShape::Kind::WholeInstaller, std::string()};
    return true;
}

bool UpdateManager::ConfirmInstallerDownload(ProductMap::iterator entry,
                                             const Installer::FileFilter& mayTouch)
{
    const Installer& job = entry->second.mInstaller;
    const BackgroundDownloader& downloader = *entry->second.mDownloader;
    return mayTouch(job.mFilePath) &&
           job.WriteConfirmFile(downloader.GetChecksum(), downloader.GetExtension(), std::string());
}

bool UpdateManager::StartComponentDownloads(ProductMap::iterator entry)
{
    ProductInfo& product = entry->second;
    if (!PrepareLaunch(product))
    {
        return false;
    }
    ReadInstallRecords(product);
    const Installer& job = product.mInstaller;
    const std::vector<ComponentDescription>& described = product.mDescription.mComponents;
    // The bytes of pending component files already on disk, spent on the components in order.
    std::int64_t remaining = job.mSize;
    std::vector<BackgroundDownloader::Data> items;
    for (const InstallerComponent& component : job.mComponents)
    {
        const auto description = std::find_if(described.begin(), described.end(),
                                              [&component](const ComponentDescription& item)
                                              { return item.mPermalink == component.mUrl; });
        if (description == described.end() || component.GetStatus() == ProductStatus::UpToDate)
        {
            continue;
        }
        if (!IsDownloadable(component.mUrl, component.mFilePath, mDownloadFolder, product.mRecord.mName))
        {
            return false;
        }
        const auto size = static_cast<std::int64_t>(description->mSize);
        items.emplace_back(component.mUrl, component.mFilePath, description->mChecksum, size,
                           std::min(remaining, size), description->mHash);
        remaining = std::max<std::int64_t>(0, remaining - size);
    }
    if (items.empty())
    {
        kLog.Log(LogLevel::Error, "Can't start downloading components for product ", product.mRecord.mName,
                 ": no components to install.'");
        return false;
    }
    product.mDownloader->StartDownloads(items);
    mDownloadShapes[entry->first] = DownloadShape{DownloadShape::Kind::AllComponents, std::string()};
    return true;
}

bool UpdateManager::ConfirmComponentDownloads(ProductMap::iterator entry,
                                              const Installer::FileFilter& mayTouch)
{
    Installer& job = entry->second.mInstaller;
    const BackgroundDownloader& downloader = *entry->second.mDownloader;
    const std::string none;
    const std::vector<BackgroundDownloader::Data>& queue = downloader.GetQueue();
    bool confirmed = true;
    for (InstallerComponent& component : job.mComponents)
    {
        if (component.mShared)
        {
            // Fetched once for every product still waiting in the queue.
            for (const DownloadQueueEntry& queued : mDownloadQueue)
            {
                const auto waiting = mProducts.find(queued.mKey);
                if (waiting != mProducts.end() && mLentJobs.count(&waiting->second.mInstaller) == 0)
                {
                    waiting->second.mDownloader->AddExcludedName(component.mHash);
                    waiting->second.mInstaller.AddInstalledHash(component.mHash);
                }
            }
        }
        if (component.GetStatus() != ProductStatus::UpdateNeeded)
        {
            continue;
        }
        // The queue item that fetched this component's file, found by its path rather than by
        // counting, so that an item the downloader left out cannot shift the others.
        const auto item = std::find_if(queue.begin(), queue.end(),
                                       [&component](const BackgroundDownloader::Data& data)
                                       { return data.mPath == component.mFilePath; });
        if (item == queue.end())
        {
            continue;
        }
        const auto index = static_cast<std::size_t>(item - queue.begin());
        if (!mayTouch(item->mPath) ||
            !job.WriteConfirmFile(EntryOr(downloader.GetChecksums(), index, none),
                                  EntryOr(downloader.GetExtensions(), index, none), item->mPath))
        {
            confirmed = false;
            continue;
        }
        component.SetStatus(ProductStatus::InstallerAvailable);
    }
    return confirmed;
}

bool UpdateManager::StartNamedComponentDownload(ProductMap::iterator entry, const std::string& componentId,
                                                const std::string& componentInstaller)
{
    ProductInfo& product = entry->second;
    if (!PrepareLaunch(product))
    {
        return false;
    }
    const Installer& job = product.mInstaller;
    const std::vector<ComponentDescription>& described = product.mDescription.mComponents;
    // The name, when given, wins over the kind.
    const std::string& wanted = componentInstaller.empty() ? componentId : componentInstaller;
    const auto description = std::find_if(described.begin(), described.end(),
                                          [&](const ComponentDescription& item) {
                                              return componentInstaller.empty()
                                                         ? item.mKind == componentId
                                                         : item.mName == componentInstaller;
                                          });
    if (description == described.end())
    {
        kLog.Log(LogLevel::Error, "Component ", wanted, " not found for product ", product.mRecord.mName);
        return false;
    }
    const auto component =
        std::find_if(job.mComponents.begin(), job.mComponents.end(),
                     [&](const InstallerComponent& item) { return item.mUrl == description->mPermalink; });
    if (component == job.mComponents.end())
    {
        kLog.Log(LogLevel::Error, "Component ", wanted, " installer not found for product ",
                 product.mRecord.mName);
        return false;
    }
    if (!IsDownloadable(component->mUrl, component->mFilePath, mDownloadFolder, product.mRecord.mName))
    {
        return false;
    }
    product.mDownloader->StartDownload(
        BackgroundDownloader::Data(component->mUrl, component->mFilePath, description->mChecksum,
                                   static_cast<std::int64_t>(description->mSize), job.mSize, std::string()),
        true);
    mDownloadShapes[entry->first] = DownloadShape{DownloadShape::Kind::OneComponent, component->mFilePath};
    return true;
}

bool UpdateManager::ConfirmNamedComponentDownload(ProductMap::iterator entry, const std::string& path,
                                                  const Installer::FileFilter& mayTouch)
{
    Installer& job = entry->second.mInstaller;
    const BackgroundDownloader& downloader = *entry->second.mDownloader;
    // Its own file is confirmed, not the installer's.
    const bool confirmed =
        mayTouch(path) && job.WriteConfirmFile(downloader.GetChecksum(), downloader.GetExtension(), path);
    for (InstallerComponent& component : job.mComponents)
    {
        if (confirmed && component.mFilePath == path)
        {
            component.SetStatus(ProductStatus::InstallerAvailable);
        }
    }
    return confirmed;
}

} // namespace Zandrel::UpdateManager
