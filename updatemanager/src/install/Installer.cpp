/*
 * Works out a product's status from its stored state, its local and latest versions and the
 * download files on disk, and holds its install job's data. ComputeStatus keeps an error or a
 * running download as it is, settles the version cases, then asks UsesComponents whether the
 * download goes component by component. It then looks either at each pending component's file
 * (FindComponentFiles) or at the one installer file (FindInstallerFile), each with its confirm
 * file. A partial find goes on to ComputePartialDownload for the size and the paused state. A
 * filesystem error is logged as a warning and the file counts as absent.
 */
#include "updatemanager/src/install/Installer.h"

#include "basictools/Log.h"
#include "updatemanager/src/ProductStatus.h"
#include "updatemanager/src/VersionNumber.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>

namespace fs = boost::filesystem;

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kStatusLog{"update_manager"};
constexpr CLogChannel kInstallLog{"install"};

void LogExistenceFailure(const fs::filesystem_error& error)
{
    kStatusLog.Log(LogLevel::Warning, "Failed to check file existence. (", error.what(), ")");
}
} // namespace

// An unfilled job starts in the Error state with a progress of -1 until Init or SetState replaces
// them.
Installer::Installer()
    : mKey(std::string(), std::string()), mState(static_cast<int>(ProductStatus::Error)), mBusy(false),
      mInstallProgress(-1.0)
{
}

// The atomic members cannot be copied directly, so each is loaded on its own; the copy is not
// taken as a whole at one instant.
Installer::Installer(const Installer& other)
    : mInitialised(other.mInitialised), mKey(other.mKey), mUrl(other.mUrl), mChecksum(other.mChecksum),
      mFilePath(other.mFilePath), mUninstallerPath(other.mUninstallerPath), mSize(other.mSize),
      mState(other.mState.load()), mErrorText(other.mErrorText), mSilent(other.mSilent),
      mBusy(other.mBusy.load()), mRunLabel(other.mRunLabel), mTargetFolder(other.mTargetFolder),
      mInstallProgress(other.mInstallProgress.load()), mComponents(other.mComponents),
      mSelectedComponent(other.mSelectedComponent), mInstalledHashes(other.mInstalledHashes)
{
}

Installer& Installer::operator=(const Installer& other)
{
    if (this == &other)
        return *this;
    mInitialised = other.mInitialised;
    mKey = other.mKey;
    mUrl = other.mUrl;
    mChecksum = other.mChecksum;
    mFilePath = other.mFilePath;
    mUninstallerPath = other.mUninstallerPath;
    mSize = other.mSize;
    mState.store(other.mState.load());
    mErrorText = other.mErrorText;
    mSilent = other.mSilent;
    mBusy.store(other.mBusy.load());
    mRunLabel = other.mRunLabel;
    mTargetFolder = other.mTargetFolder;
    mInstallProgress.store(other.mInstallProgress.load());
    mComponents = other.mComponents;
    mSelectedComponent = other.mSelectedComponent;
    mInstalledHashes = other.mInstalledHashes;
    return *this;
}

Installer::~Installer() = default;

void Installer::Init(ProductKey key, const std::string& url, const std::string& checksum,
                     const std::string& filePath, const std::string& uninstallerPath, int state,
                     const std::string& localVersion, const std::string& latestVersion,
                     const FileFilter& mayTouch)
{
    mKey = std::move(key);
    mUrl = url;
    mChecksum = checksum;
    mFilePath = filePath;
    mUninstallerPath = uninstallerPath;
    // The state is stored before ComputeStatus because ComputeStatus branches on it.
    SetState(state);
    // ComputeStatus returns early on InstallError without touching mSize, so this reset is what
    // leaves such a job with size 0.
    mSize = 0;
    ComputeStatus(localVersion, latestVersion, mayTouch);
    mInitialised = true;
}

void Installer::SetUrl(const std::string& url, const std::string& checksum, const std::string& filePath)
{
    mUrl = url;
    mChecksum = checksum;
    mFilePath = filePath;
}

void Installer::ComputeStatus(const std::string& localVersion, const std::string& latestVersion,
                              const FileFilter& mayTouch)
{
    kStatusLog.Log(LogLevel::Info, "Installer computing status ", GetStatusName(GetStatus()),
                   " localVersion:", localVersion, " latestVersion:", latestVersion);
    const ProductStatus current = GetStatus();
    // An install error stays, and so does mSize.
    if (current == ProductStatus::InstallError)
        return;
    mSize = 0;
    // A running download keeps its state and reports size 0.
    if (current == ProductStatus::DownloadInProgress)
        return;
    const std::uint64_t local = VersionToNumber(localVersion);
    const std::uint64_t latest = VersionToNumber(latestVersion);
    if (current == ProductStatus::InstallComplete)
    {
        SetStatus(ProductStatus::UpToDate);
        return;
    }
    // When the latest version converts to 0 no comparison is made, whatever the local version is.
    if (latest == 0)
    {
        SetStatus(ProductStatus::Unknown);
        return;
    }
    if (local >= latest)
    {
        SetStatus(ProductStatus::UpToDate);
        return;
    }

    // An update exists: what lies on disk tells how far its download has come.
    const auto mayLookAt = [&mayTouch](const std::string& path) { return !mayTouch || mayTouch(path); };
    // Filled only by FindComponentFiles; the single-installer path reads the size in
    // ComputePartialDownload instead.
    std::int64_t pendingBytes = 0;
    const DownloadedFiles found =
        UsesComponents() ? FindComponentFiles(mayLookAt, pendingBytes) : FindInstallerFile(mayLookAt);
    bool hasPaused = false;
    switch (found)
    {
    case DownloadedFiles::None:
        SetStatus(ProductStatus::UpdateNeeded);
        break;
    case DownloadedFiles::Complete:
        SetStatus(ProductStatus::InstallerAvailable);
        break;
    case DownloadedFiles::Partial:
        hasPaused = ComputePartialDownload(pendingBytes);
        break;
    }

    kStatusLog.Log(LogLevel::Info, "Download computing status ", GetStatusName(GetStatus()),
                   " download_has_paused:", hasPaused ? 1 : 0,
                   " download_has_complete:", found == DownloadedFiles::Complete ? 1 : 0);
}

Installer::DownloadedFiles Installer::FindComponentFiles(const FileFilter& mayLookAt,
                                                         std::int64_t& pendingBytes)
{
    // Example: two pending components, one with a valid confirm file and one whose file is absent,
    // give anyFile true and allPendingValid false, so Partial. With no pending component on disk,
    // or no pending component at all, the result is None.
    bool anyFile = false;
    bool allPendingValid = true;
    for (InstallerComponent& component : mComponents)
    {
        // Recomputing turns a component marked "installer available" back into "update needed", so
        // its confirm file is checked afresh each time.
        ComputeComponentStatus(component);
        if (component.GetStatus() != ProductStatus::UpdateNeeded)
            continue;
        bool exists = false;
        bool valid = false;
        try
        {
            // The filter is asked first, so a refused file is never touched by the filesystem.
            exists = mayLookAt(component.mFilePath) && fs::exists(component.mFilePath);
            if (exists)
            {
                const std::string componentConfirm = GetConfirmFilePath(component.mFilePath);
                valid =
                    fs::exists(componentConfirm) && IsConfirmFileValid(component.mFilePath, componentConfirm);
                // A file's bytes count toward the size even when its confirm file is missing or
                // invalid.
                pendingBytes += static_cast<std::int64_t>(fs::file_size(component.mFilePath));
            }
        }
        catch (const fs::filesystem_error& error)
        {
            // exists and valid keep whatever was set before the call that threw.
            LogExistenceFailure(error);
        }
        anyFile = anyFile || exists;
        if (valid)
            component.SetStatus(ProductStatus::InstallerAvailable);
        else
            allPendingValid = false;
    }
    if (!anyFile)
        return DownloadedFiles::None;
    return allPendingValid ? DownloadedFiles::Complete : DownloadedFiles::Partial;
}

Installer::DownloadedFiles Installer::FindInstallerFile(const FileFilter& mayLookAt) const
{
    const std::string confirmPath = GetConfirmFilePath();
    bool fileExists = false;
    bool confirmExists = false;
    try
    {
        fileExists = mayLookAt(mFilePath) && fs::exists(mFilePath);
        // The confirm file is governed by the filter's verdict on the installer's own path.
        confirmExists = mayLookAt(mFilePath) && fs::exists(confirmPath);
    }
    catch (const fs::filesystem_error& error)
    {
        LogExistenceFailure(error);
        // fileExists keeps its value if only the second check threw.
        confirmExists = false;
    }
    if (!fileExists)
        return DownloadedFiles::None;
    // IsConfirmFileValid removes an invalid confirm file, so a later call finds no confirm file
    // and still answers Partial.
    if (confirmExists && IsConfirmFileValid(mFilePath, confirmPath))
        return DownloadedFiles::Complete;
    return DownloadedFiles::Partial;
}

bool Installer::ComputePartialDownload(std::int64_t pendingBytes)
{
    // Asked again: finding the component files may have changed component states.
    if (UsesComponents())
    {
        // The size is the sum of the pending component files found on disk.
        mSize = pendingBytes;
        for (const InstallerComponent& component : mComponents)
        {
            const ProductStatus status = component.GetStatus();
            // After recomputing, the only other state a component can hold here is Unknown; one
            // such component makes the whole product "update needed" rather than paused.
            if (status != ProductStatus::UpToDate && status != ProductStatus::InstallerAvailable &&
                status != ProductStatus::UpdateNeeded)
            {
                SetStatus(ProductStatus::UpdateNeeded);
                return false;
            }
        }
    }
    else
    {
        try
        {
            mSize = static_cast<std::int64_t>(fs::file_size(mFilePath));
        }
        catch (const fs::filesystem_error& error)
        {
            LogExistenceFailure(error);
            mSize = 0;
        }
    }
    // A download the network broke off stays "download interrupted".
    if (!HasStatus(ProductStatus::DownloadInterrupted))
        SetStatus(ProductStatus::DownloadPaused);
    return true;
}

void Installer::AddComponent(const std::string& url, const std::string& checksum, const std::string& filePath,
                             const std::string& installedHash, const std::string& hash, int& state,
                             bool shared, const std::string& kind, const std::string& name,
                             const std::string& version)
{
    InstallerComponent component;
    component.mUrl = url;
    component.mChecksum = checksum;
    component.mFilePath = filePath;
    // Every branch of ComputeComponentStatus overwrites this, so the incoming state only matters
    // to the caller's variable until it is written back below.
    component.mState = state;
    component.mInstalledHash = installedHash;
    component.mHash = hash;
    component.mShared = shared;
    component.mKind = kind;
    component.mName = name;
    component.mVersion = version;
    ComputeComponentStatus(component);
    state = component.mState;
    mComponents.push_back(component);
}

void Installer::ComputeComponentStatus(InstallerComponent& component) const
{
    // Order matters: a matching installed hash, then any hash recorded through AddInstalledHash,
    // makes the component up to date before its URL and path are looked at. Hashes added later do
    // not change components already added until they are recomputed.
    if (component.mInstalledHash == component.mHash)
        component.SetStatus(ProductStatus::UpToDate);
    else if (std::find(mInstalledHashes.begin(), mInstalledHashes.end(), component.mHash) !=
             mInstalledHashes.end())
        component.SetStatus(ProductStatus::UpToDate);
    else if (!component.mUrl.empty() && !component.mFilePath.empty())
        component.SetStatus(ProductStatus::UpdateNeeded);
    else
        component.SetStatus(ProductStatus::Unknown);
}

bool Installer::UsesComponents() const
{
    // Only products of type "soft" with at least one component can use components.
    if (mKey.mType != "soft")
        return false;
    if (mComponents.empty())
        return false;
    // partial is set by any component that is neither pending nor downloaded, or whose hash is
    // "unused".
    bool partial = false;
    for (const InstallerComponent& component : mComponents)
        if ((component.GetStatus() != ProductStatus::UpdateNeeded &&
             component.GetStatus() != ProductStatus::InstallerAvailable) ||
            component.mHash == "unused")
            partial = true;
    // An empty URL anywhere rules out component mode, even when a component is forced.
    for (const InstallerComponent& component : mComponents)
        if (component.mUrl.empty())
        {
            kInstallLog.Log(LogLevel::Error, "Some of the components have empty download URL");
            return false;
        }
    // The first "force" component decides: component mode when silent, otherwise the single
    // installer.
    for (const InstallerComponent& component : mComponents)
        if (component.mHash == "force")
        {
            if (!mSilent)
                return false;
            kInstallLog.Log(LogLevel::Notice, "Force patch install in silent mode for product ", mKey.mSku);
            return true;
        }
    // Example: a silent job with one up-to-date and two pending components answers true; with all
    // three pending it answers false and downloads the one installer.
    return partial && mSilent;
}

void Installer::AddInstalledHash(const std::string& hash)
{
    // Duplicates are kept; only later calls to ComputeComponentStatus see the new hash.
    mInstalledHashes.push_back(hash);
}

} // namespace Zandrel::UpdateManager
