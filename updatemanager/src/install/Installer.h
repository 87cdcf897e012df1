#pragma once

#include "updatemanager/src/ProductKey.h"
#include "updatemanager/src/ProductStatus.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{

// One downloadable part of a product: built from the description's component and the
// component's install record. A plain record inside its Installer.
struct InstallerComponent
{
    std::string mUrl;
    std::string mChecksum;
    std::string mFilePath;
    int mState = 0; // a ProductStatus: 0, 1, 2, 8, 11 or 16
    std::string mInstalledHash;
    std::string mHash; // "unused" and "force" steer Installer::UsesComponents
    bool mShared = false;
    std::string mKind;
    std::string mName;
    std::string mVersion;

    // mState as the status it holds; the int stays the stored form.
    ProductStatus GetStatus() const { return static_cast<ProductStatus>(mState); }
    void SetStatus(ProductStatus status) { mState = static_cast<int>(status); }
};

// One product's install or uninstall job and, at the same time, the holder of the product's
// status (mState is a ProductStatus). Embedded by value in ProductInfo; filled and read on the
// main thread, lent by pointer to the install thread while a job runs. While lent, the install
// thread writes mState, mInstallProgress, mErrorText and mBusy, and the main thread may read only
// mState and mInstallProgress (atomics). The install thread stores the final state last, after
// the error text, the unmount and the busy flag: a main thread that sees a final state sees the
// rest of the job's outcome too.
//
// Component mode, at download time against install time (the update manager follows this):
// - UsesComponents() is the download-time answer: the update manager downloads component by
//   component exactly when it answers true at download launch, writes a confirm file for each
//   downloaded component and marks it 8 ("installer available"); otherwise it downloads the one
//   installer at mFilePath.
// - The install job works component by component when a component is selected, or when
//   UsesComponents() answers true and at least one component is in state 8; otherwise it
//   installs the single installer at mFilePath. So a product downloaded as one installer (the
//   silent flag clear at download time) is installed as one installer even though the silent
//   flag, set just before the install, would now choose component mode.
// - In component mode, ComputeStatus marks 8 each pending component whose confirm file is valid,
//   and sets the job to 8 when every pending component is.
class Installer
{
public:
    Installer();
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer();

    // Which of the job's files may be looked at: the caller's judgement of where they lie. A file
    // it refuses counts as absent, and neither it nor its confirm file is read or removed. An
    // empty filter refuses none.
    using FileFilter = std::function<bool(const std::string& path)>;

    // Stores the key and paths, sets the state and a size of 0, computes the status from the
    // two versions, then marks the job initialised.
    void Init(ProductKey key, const std::string& url, const std::string& checksum,
              const std::string& filePath, const std::string& uninstallerPath, int state,
              const std::string& localVersion, const std::string& latestVersion,
              const FileFilter& mayTouch = FileFilter());

    // Sets mState and mSize from the versions and the files on disk; main thread.
    void ComputeStatus(const std::string& localVersion, const std::string& latestVersion,
                       const FileFilter& mayTouch = FileFilter());

    // Appends a component; state is replaced by the one ComputeComponentStatus gives.
    void AddComponent(const std::string& url, const std::string& checksum, const std::string& filePath,
                      const std::string& installedHash, const std::string& hash, int& state, bool shared,
                      const std::string& kind, const std::string& name, const std::string& version);
    void ComputeComponentStatus(InstallerComponent& component) const;
    bool UsesComponents() const;
    void AddInstalledHash(const std::string& hash);

    // Writes the confirm file of file (default mFilePath) through a temporary file renamed over
    // it. An empty checksum is computed, an empty extension is the file's own. False, with a
    // line, when it cannot be written; never throws.
    bool WriteConfirmFile(const std::string& checksum = std::string(),
                          const std::string& extension = std::string(),
                          const std::string& file = std::string()) const;

    bool IsInitialised() const { return mInitialised; }
    const ProductKey& GetKey() const { return mKey; }
    const std::string& GetUrl() const { return mUrl; }
    const std::string& GetChecksum() const { return mChecksum; }
    const std::string& GetFilePath() const { return mFilePath; }
    const std::string& GetUninstallerPath() const { return mUninstallerPath; }
    std::int64_t GetSize() const { return mSize; }
    int GetState() const { return mState.load(std::memory_order_acquire); }
    // The state as the status it holds (GetState and SetState keep the stored int form).
    ProductStatus GetStatus() const { return static_cast<ProductStatus>(GetState()); }
    bool HasStatus(ProductStatus status) const { return GetStatus() == status; }
    double GetInstallProgress() const { return mInstallProgress.load(std::memory_order_acquire); }
    bool IsBusy() const { return mBusy.load(std::memory_order_acquire); }
    const std::string& GetErrorText() const { return mErrorText; }
    bool IsSilent() const { return mSilent; }
    std::string GetConfirmFilePath() const { return GetConfirmFilePath(mFilePath); }
    static std::string GetConfirmFilePath(const std::string& path) { return path + ".confirm"; }

    void SetSilent(bool silent) { mSilent = silent; }
    void SetRunLabel(const std::string& label) { mRunLabel = label; }
    void SetTargetFolder(const std::string& folder) { mTargetFolder = folder; }
    void SetState(int state) { mState.store(state, std::memory_order_release); }
    void SetStatus(ProductStatus status) { SetState(static_cast<int>(status)); }
    void SetUrl(const std::string& url, const std::string& checksum, const std::string& filePath);
    void SetUninstallerPath(const std::string& path) { mUninstallerPath = path; }
    void SetSelectedComponent(const std::string& kind) { mSelectedComponent = kind; }
    void SetInstallProgress(double progress) { mInstallProgress.store(progress, std::memory_order_release); }
    void SetBusy(bool busy) { mBusy.store(busy, std::memory_order_release); }

    // The update manager reads and writes these directly as well.
    bool mInitialised = false;
    ProductKey mKey;
    std::string mUrl;
    std::string mChecksum;
    std::string mFilePath;
    std::string mUninstallerPath;
    std::int64_t mSize = 0;
    std::atomic<int> mState;
    std::string mErrorText;
    bool mSilent = false;
    std::atomic<bool> mBusy;
    std::string mRunLabel;
    std::string mTargetFolder;
    std::atomic<double> mInstallProgress;
    std::vector<InstallerComponent> mComponents;
    std::string mSelectedComponent;
    std::vector<std::string> mInstalledHashes;

private:
    // What ComputeStatus finds on disk of the update's download.
    enum class DownloadedFiles
    {
        None,     // nothing: "update needed"
        Complete, // every file it needs, with a valid confirm file: "installer available"
        Partial,  // some: the download has come part of the way
    };

    // The pending components' files (state 2 after recomputing each component): the bytes found
    // are added to pendingBytes, and a component whose confirm file is valid is marked 8.
    DownloadedFiles FindComponentFiles(const FileFilter& mayLookAt, std::int64_t& pendingBytes);
    // The one installer file and its confirm file.
    DownloadedFiles FindInstallerFile(const FileFilter& mayLookAt) const;
    // Sets the size and state of a download found partial; true when it counts as paused.
    bool ComputePartialDownload(std::int64_t pendingBytes);
};

// True when the confirm file vouches for the file (its "size" equals the file's non-zero size);
// otherwise removes the confirm file and answers false. Never throws; main thread.
bool IsConfirmFileValid(const std::string& filePath, const std::string& confirmFilePath);

// The "extension" recorded in the file's confirm file, else the path's own extension (from the
// last '.' of the file name, dot included; empty without one). Logs nothing, never throws.
std::string GetInstallerExtension(const std::string& filePath);

// Whether a file name is one that a confirm file is written through: a confirm file's name
// (a non-empty name and ".confirm") followed by ".unfinished-" and six letters or digits. Writing
// a confirm file removes such files that an earlier writer left, so no download may be named so.
bool IsConfirmFileTemporaryName(const std::string& name);

// Whether a file name is that of a confirm file: it ends with ".confirm", compared without regard
// to ASCII case (the file systems of macOS usually ignore case, so "X.CONFIRM" there is the confirm
// file of X). No download may be named so: a server would write another file's confirm file.
bool IsConfirmFileName(const std::string& name);

// The path's own extension as GetInstallerExtension's fallback gives it.
std::string GetPathExtension(const std::string& filePath);

} // namespace Zandrel::UpdateManager
