#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <iosfwd>
#include <string>
#include <vector>

#include "updatemanager/src/network/HttpClient.h"

namespace Zandrel::UpdateManager
{

class DownloadFileBuffer;

enum class DownloadStatus : int
{
    Idle = 0,
    InProgress = 1,
    Interrupted = 2,
    Paused = 3,
    Complete = 4,
    Error = 5,
};

// Fetches one file, or a queue of files, on a task thread of its own: resumes a partial file with a
// byte range, checks the result against an expected size and MD5, removes a file that fails them.
//
// Shared by a product's ProductInfo and driven from the main thread: starts, stops and the excluded
// names belong to it. The task publishes status, progress and queue index as atomics; the checksums,
// extensions and the queue may be read only while no task runs or after GetStatus() gave Complete.
// At most one task runs at a time; every start and the destructor wait for the previous one. A stop
// request cuts every wait of the task on the network short (the client's CutShort), except a
// connection being made, which ends at its time-out; the task then ends as paused.
class BackgroundDownloader final
{
public:
    // One file to fetch.
    struct Data
    {
        Data() = default;
        Data(std::string url, std::string path, std::string expectedChecksum, std::int64_t expectedSize,
             std::int64_t startingPosition, std::string name);

        std::string mUrl;
        std::string mPath;
        std::string mExpectedChecksum; // 32 lower-case hex digits; empty when unknown
        std::int64_t mExpectedSize = 0;
        std::int64_t mStartingPosition = 0; // size of the partial file the caller expects on disk
        std::string mName;                  // matched against the excluded names
    };

    BackgroundDownloader();
    ~BackgroundDownloader();

    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

    // Stops and awaits the previous task (rethrowing what escaped it), then starts one for the item,
    // or, with singleFile false, for the queue that StartDownloads built. For an item whose URL
    // IsFetchableUrl refuses, the task fetches nothing and the status stays Idle.
    void StartDownload(const Data& item, bool singleFile);
    // Builds the queue from the items whose names are not excluded and fetches them in order.
    // An empty list changes nothing.
    void StartDownloads(const std::vector<Data>& items);
    // Asks the task to stop, cutting its wait for the server short, optionally awaits it; clears the
    // excluded names.
    void Stop(bool wait);
    void AddExcludedName(const std::string& name);

    DownloadStatus GetStatus() const { return mStatus; }
    double GetProgress() const { return mProgress; }
    // -1 for a single download, before any queue and once the queue is done; else a valid queue index.
    int GetQueueIndex() const { return mQueueIndex; }
    bool IsRunning() const { return mRunning; }
    // Progress of the whole download: GetProgress() for a single file; for a queue, the expected sizes
    // of the items before the current one plus the current item's share, over the queue's total
    // (items counted instead when the queue announces no sizes).
    double GetDownloadFraction() const;

    const std::string& GetChecksum() const { return mChecksum; }
    const std::string& GetExtension() const { return mExtension; }
    const std::vector<std::string>& GetChecksums() const { return mChecksums; }
    const std::vector<std::string>& GetExtensions() const { return mExtensions; }
    const std::vector<Data>& GetQueue() const { return mQueue; }
    std::int64_t GetQueueTotalSize() const { return mQueueTotalSize; }
    const std::vector<std::string>& GetExcludedNames() const { return mExcludedNames; }

private:
    // Clears the running flag and cuts the client's network waits short.
    void AskToStop();
    // Tests and sets the running flag again; when it had been cleared, ends the transfer as paused.
    bool NoticeStop();
    void RunQueue();
    // The task body for one file: ChooseStart, Transfer, then Finish once the body arrived whole.
    // An exception ends it by the size rule, the file kept.
    void Download(const Data& item);
    // Resume (from the overlap before the end of the partial file) or restart (the file removed):
    // the first byte to ask for.
    std::int64_t ChooseStart(const Data& item, std::int64_t onDisk);
    // The request and the body into file; leaves the status InProgress only when the body arrived
    // whole, else sets how the transfer ended.
    void Transfer(const std::string& url, std::int64_t start, DownloadFileBuffer& fileBuffer,
                  std::ostream& file);
    // The read loop: ends Paused when the running flag was cleared.
    void ReadBody(std::ostream& file);
    // The trim, the checks and the queue's next item; end is where the last byte received landed.
    void Finish(const Data& item, std::int64_t end, std::chrono::steady_clock::time_point began);
    // A transfer that broke off: Error with no more than the overlap on disk, else Interrupted.
    void ApplySizeRule();
    // The size and checksum checks; false when either failed.
    bool VerifyFile(const Data& item);
    void SetStatus(DownloadStatus status) { mStatus = status; }

    std::future<void> mTask;
    std::atomic<bool> mRunning{false};
    std::atomic<double> mProgress{0.0};
    std::atomic<DownloadStatus> mStatus{DownloadStatus::Idle};
    HttpClient mHttpClient;
    std::int64_t mSize = 0;
    std::int64_t mTotalLenght = 0;
    std::string mChecksum;
    std::vector<std::string> mChecksums;
    std::string mExtension;
    std::vector<std::string> mExtensions;
    std::vector<Data> mQueue;
    std::atomic<int> mQueueIndex{-1};
    std::int64_t mQueueTotalSize = 0;
    std::vector<std::string> mExcludedNames;
};

} // namespace Zandrel::UpdateManager
