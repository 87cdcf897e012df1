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

std::string StateName(int state)
{
    return GetStatusName(static_cast<ProductStatus>(state));
}

void LogExistenceFailure(const fs::filesystem_error& error)
{
    kStatusLog.Log(LogLevel::Warning, "Failed to check file existence. (", error.what(), ")");
}

constexpr int kUnknown = static_cast<int>(ProductStatus::Unknown);
constexpr int kUpToDate = static_cast<int>(ProductStatus::UpToDate);
constexpr int kUpdateNeeded = static_cast<int>(ProductStatus::UpdateNeeded);
constexpr int kDownloadInProgress = static_cast<int>(ProductStatus::DownloadInProgress);
constexpr int kDownloadPaused = static_cast<int>(ProductStatus::DownloadPaused);
constexpr int kDownloadInterrupted = static_cast<int>(ProductStatus::DownloadInterrupted);
constexpr int kInstallerAvailable = static_cast<int>(ProductStatus::InstallerAvailable);
constexpr int kInstallComplete = static_cast<int>(ProductStatus::InstallComplete);
constexpr int kInstallError = static_cast<int>(ProductStatus::InstallError);
constexpr int kError = static_cast<int>(ProductStatus::Error);
} // namespace

Installer::Installer()
    : mKey(std::string(), std::string()), mState(kError), mBusy(false), mInstallProgress(-1.0)
{
}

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
    SetState(state);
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
    kStatusLog.Log(LogLevel::Info, "Installer computing status ", StateName(GetState()),
                   " localVersion:", localVersion, " latestVersion:", latestVersion);
    const int current = GetState();
    if (current == kInstallError)
        return;
    mSize = 0;
    if (current == kDownloadInProgress)
        return;
    const std::uint64_t local = VersionToNumber(localVersion);
    const std::uint64_t latest = VersionToNumber(latestVersion);
    if (current == kInstallComplete)
    {
        SetState(kUpToDate);
        return;
    }
    if (latest == 0)
    {
        SetState(kUnknown);
        return;
    }
    if (local >= latest)
    {
        SetState(kUpToDate);
        return;
    }

    const std::string confirmPath = GetConfirmFilePath();
    const auto mayLookAt = [&mayTouch](const std::string& path) { return !mayTouch || mayTouch(path); };
    bool partial = false;
    bool hasPaused = false;
    bool hasComplete = false;
    std::int64_t componentSum = 0;

    if (UsesComponents())
    {
        bool anyFile = false;
        bool allPendingValid = true;
        for (InstallerComponent& component : mComponents)
        {
            ComputeComponentStatus(component);
            if (component.mState != kUpdateNeeded)
                continue;
            bool exists = false;
            bool valid = false;
            try
            {
                exists = mayLookAt(component.mFilePath) && fs::exists(component.mFilePath);
                if (exists)
                {
                    const std::string componentConfirm = GetConfirmFilePath(component.mFilePath);
                    valid = fs::exists(componentConfirm) &&
                            IsConfirmFileValid(component.mFilePath, componentConfirm);
                    componentSum += static_cast<std::int64_t>(fs::file_size(component.mFilePath));
                }
            }
            catch (const fs::filesystem_error& error)
            {
                LogExistenceFailure(error);
            }
            anyFile = anyFile || exists;
            if (valid)
                component.mState = kInstallerAvailable;
            else
                allPendingValid = false;
        }
        if (!anyFile)
        {
            mSize = 0;
            SetState(kUpdateNeeded);
        }
        else if (allPendingValid)
        {
            mSize = 0;
            SetState(kInstallerAvailable);
            hasComplete = true;
        }
        else
            partial = true;
    }
    else
    {
        bool fileExists = false;
        bool confirmExists = false;
        try
        {
            fileExists = mayLookAt(mFilePath) && fs::exists(mFilePath);
            confirmExists = mayLookAt(mFilePath) && fs::exists(confirmPath);
        }
        catch (const fs::filesystem_error& error)
        {
            LogExistenceFailure(error);
            confirmExists = false;
        }
        if (!fileExists)
        {
            mSize = 0;
            SetState(kUpdateNeeded);
        }
        else if (confirmExists && IsConfirmFileValid(mFilePath, confirmPath))
        {
            SetState(kInstallerAvailable);
            hasComplete = true;
        }
        else
            partial = true;
    }

    if (partial)
    {
        const int before = GetState();
        if (UsesComponents())
        {
            mSize = componentSum;
            bool allPendingNeeded = true;
            for (const InstallerComponent& component : mComponents)
                if (component.mState != kUpToDate && component.mState != kInstallerAvailable &&
                    component.mState != kUpdateNeeded)
                    allPendingNeeded = false;
            if (allPendingNeeded)
            {
                hasPaused = true;
                if (before != kDownloadInterrupted)
                    SetState(kDownloadPaused);
            }
            else
                SetState(kUpdateNeeded);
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
            hasPaused = true;
            if (before != kDownloadInterrupted)
                SetState(kDownloadPaused);
        }
    }

    kStatusLog.Log(LogLevel::Info, "Download computing status ", StateName(GetState()),
                   " download_has_paused:", hasPaused ? 1 : 0,
                   " download_has_complete:", hasComplete ? 1 : 0);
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
    if (component.mInstalledHash == component.mHash)
        component.mState = kUpToDate;
    else if (std::find(mInstalledHashes.begin(), mInstalledHashes.end(), component.mHash) !=
             mInstalledHashes.end())
        component.mState = kUpToDate;
    else if (!component.mUrl.empty() && !component.mFilePath.empty())
        component.mState = kUpdateNeeded;
    else
        component.mState = kUnknown;
}

bool Installer::UsesComponents() const
{
    if (mKey.mType != "soft")
        return false;
    if (mComponents.empty())
        return false;
    bool partial = false;
    for (const InstallerComponent& component : mComponents)
        if ((component.mState != kUpdateNeeded && component.mState != kInstallerAvailable) ||
            component.mHash == "unused")
            partial = true;
    for (const InstallerComponent& component : mComponents)
        if (component.mUrl.empty())
        {
            kInstallLog.Log(LogLevel::Error, "Some of the components have empty download URL");
            return false;
        }
    for (const InstallerComponent& component : mComponents)
        if (component.mHash == "force")
        {
            if (!mSilent)
                return false;
            kInstallLog.Log(LogLevel::Notice, "Force patch install in silent mode for product ", mKey.mSku);
            return true;
        }
    return partial && mSilent;
}

void Installer::AddInstalledHash(const std::string& hash)
{
    mInstalledHashes.push_back(hash);
}

} // namespace Zandrel::UpdateManager
