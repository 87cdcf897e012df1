/*
 * Fetches one file, or a queue of them, on a task of its own, resuming a partial file from a
 * little before its end and checking the result against the length the server announces and an
 * expected MD5. StartDownload and StartDownloads run on the caller's thread: they stop and await
 * the previous task, then launch Download for one item or RunQueue, which calls Download for each
 * queue index until the status leaves Idle and InProgress. Download picks the first byte
 * (ChooseStart), Transfer sends the request and reads the body through ReadBody, and Finish trims,
 * verifies and moves the queue on. Stopping goes through mRunning: AskToStop clears it and cuts
 * the client short, and NoticeStop sets it again and marks the transfer Paused.
 */
#include "updatemanager/src/network/BackgroundDownloader.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <ostream>
#include <utility>

#include <Poco/URI.h>
#include <boost/filesystem.hpp>

#include "basictools/Log.h"
#include "updatemanager/src/network/DownloadFileBuffer.h"
#include "updatemanager/src/network/FileChecks.h"
#include "updatemanager/src/network/UrlText.h"

namespace Zandrel::UpdateManager
{
namespace
{
constexpr CLogChannel kLog{"download"};
// A resume fetches the last bytes of the partial file again, and a transfer that breaks off with no
// more than this on disk counts as an error rather than as resumable.
constexpr std::int64_t kOverlap = 32768;

// The share of the expected size already on disk, between 0 and 1: 500 of 2000 gives 0.25, 3000 of
// 2000 gives 1.0, and an unknown size (below 1) or a negative start gives 0.
double StartFraction(std::int64_t start, std::int64_t expectedSize)
{
    if (expectedSize < 1 || start < 0)
    {
        return 0.0;
    }
    return std::min(1.0, static_cast<double>(start) / static_cast<double>(expectedSize));
}
} // namespace

BackgroundDownloader::Data::Data(std::string url, std::string path, std::string expectedChecksum,
                                 std::int64_t expectedSize, std::int64_t startingPosition, std::string name)
    : mUrl(std::move(url)), mPath(std::move(path)), mExpectedChecksum(std::move(expectedChecksum)),
      mExpectedSize(expectedSize), mStartingPosition(startingPosition), mName(std::move(name))
{
}

BackgroundDownloader::BackgroundDownloader() = default;

// The stop comes before the wait so that a task blocked on the server ends. wait, unlike get, does
// not rethrow what escaped the task, so nothing is thrown from the destructor.
BackgroundDownloader::~BackgroundDownloader()
{
    AskToStop();
    if (mTask.valid())
    {
        mTask.wait();
    }
}

void BackgroundDownloader::StartDownload(const Data& item, bool singleFile)
{
    AskToStop();
    if (mTask.valid())
    {
        // get rethrows an exception that escaped the previous task and leaves mTask invalid until
        // the new launch.
        mTask.get();
    }
    // StartDownloads has already filtered its queue when it calls here, so the names are only
    // cleared once they have been used.
    mExcludedNames.clear();
    // With -1, Transfer, VerifyFile and Finish use mExtension and mChecksum rather than the
    // per-item vectors.
    if (singleFile)
    {
        mQueueIndex = -1;
    }

    Data copy = item;
    try
    {
        // For a single file, the real size on disk replaces the caller's starting position, so
        // ChooseStart resumes instead of restarting. A failed measurement keeps the caller's
        // value. For a queue, this copy only seeds the progress, and each queue item keeps its own
        // starting position.
        if (boost::filesystem::exists(copy.mPath))
        {
            copy.mStartingPosition = static_cast<std::int64_t>(boost::filesystem::file_size(copy.mPath));
        }
    }
    catch (const std::exception& e)
    {
        kLog.Log(LogLevel::Error, "Error while reading file size for", copy.mPath, " : ", e.what());
    }

    mStatus = DownloadStatus::Idle;
    mProgress = StartFraction(copy.mStartingPosition, copy.mExpectedSize);
    mHttpClient.AllowTransfers();
    // Set after AskToStop cleared it, so the new task's NoticeStop does not take the earlier stop
    // as its own.
    mRunning = true;

    if (!IsFetchableUrl(copy.mUrl))
    {
        // An empty task still leaves mTask valid for the next start or the destructor to await.
        // The status stays Idle.
        mTask = std::async(std::launch::async, [] {});
    }
    else if (singleFile)
    {
        mTask = std::async(std::launch::async, [this, copy = std::move(copy)] { Download(copy); });
    }
    else
    {
        mTask = std::async(std::launch::async, [this] { RunQueue(); });
    }
}

void BackgroundDownloader::StartDownloads(const std::vector<Data>& items)
{
    if (items.empty())
    {
        return;
    }
    // The task reads mQueue and the per-item vectors, so it must end before they are replaced.
    if (mTask.valid())
    {
        AskToStop();
        mTask.get();
    }

    mQueue.clear();
    // Sized by all the items rather than by the filtered queue, so every queue index stays within
    // range.
    mChecksums.assign(items.size(), std::string());
    mExtensions.assign(items.size(), std::string());
    mQueueTotalSize = 0;
    for (const Data& item : items)
    {
        if (std::find(mExcludedNames.begin(), mExcludedNames.end(), item.mName) != mExcludedNames.end())
        {
            continue;
        }
        mQueue.push_back(item);
        mQueueTotalSize += item.mExpectedSize;
    }
    // An index into an empty queue would send readers of the progress past its end.
    mQueueIndex = mQueue.empty() ? -1 : 0;
    // The first item, excluded or not, only decides by its URL whether the queue runs at all and
    // sets the starting progress. With an empty queue, RunQueue returns at once.
    StartDownload(items.front(), false);
}

void BackgroundDownloader::Stop(bool wait)
{
    AskToStop();
    if (wait && mTask.valid())
    {
        mTask.wait();
    }
    mExcludedNames.clear();
}

void BackgroundDownloader::AskToStop()
{
    // The flag first: a transfer that the cut ends finds it cleared and ends as paused.
    mRunning = false;
    mHttpClient.CutShort();
}

bool BackgroundDownloader::NoticeStop()
{
    // exchange sets the flag back and returns the old value, so a stop is reported once per
    // request. A true old value means no stop was asked.
    if (mRunning.exchange(true))
    {
        return false;
    }
    kLog.Log(LogLevel::Warning, "Download paused (progress: ", mProgress.load(), ", size: ", mSize, ")");
    mStatus = DownloadStatus::Paused;
    return true;
}

void BackgroundDownloader::AddExcludedName(const std::string& name)
{
    mExcludedNames.push_back(name);
}

double BackgroundDownloader::GetDownloadFraction() const
{
    // Read once so that an index advanced by the task meanwhile cannot mix two items. Example:
    // sizes 100 and 300, index 1, progress 0.5 give (100 + 150) / 400 = 0.625.
    const int index = mQueueIndex;
    if (index < 0 || static_cast<std::size_t>(index) >= mQueue.size())
    {
        return mProgress;
    }
    double done = 0.0;
    for (int i = 0; i < index; ++i)
    {
        done += static_cast<double>(mQueue[i].mExpectedSize);
    }
    if (mQueueTotalSize <= 0)
    {
        // No sizes announced: count items instead of dividing by zero.
        return (index + mProgress) / static_cast<double>(mQueue.size());
    }
    done += static_cast<double>(mQueue[index].mExpectedSize) * mProgress;
    return done / static_cast<double>(mQueueTotalSize);
}

void BackgroundDownloader::RunQueue()
{
    while (true)
    {
        const int index = mQueueIndex;
        const DownloadStatus status = mStatus;
        // Finish keeps the status InProgress only while there is a next item. Every other outcome
        // (Error, Interrupted, Paused, Complete with index -1) ends the loop.
        if (index < 0 || static_cast<std::size_t>(index) >= mQueue.size() ||
            (status != DownloadStatus::Idle && status != DownloadStatus::InProgress))
        {
            return;
        }
        Download(mQueue[index]);
    }
}

void BackgroundDownloader::ApplySizeRule()
{
    // Example: with 20000 bytes counted the transfer ends as Error, with 100000 as Interrupted.
    mStatus = mSize <= kOverlap ? DownloadStatus::Error : DownloadStatus::Interrupted;
}

void BackgroundDownloader::Download(const Data& item)
{
    kLog.Log(LogLevel::Notice, "Download start ", UrlWithoutPassword(item.mUrl));
    // Until the file is measured, the only size known is the one the caller expects.
    mSize = item.mStartingPosition;
    std::string url = item.mUrl;
    try
    {
        const boost::filesystem::path path(item.mPath);
        const std::int64_t onDisk = boost::filesystem::exists(path)
                                        ? static_cast<std::int64_t>(boost::filesystem::file_size(path))
                                        : 0;
        kLog.Log(LogLevel::Info, "Download -> ", path, CLog::Field("inMsg.mExpectedSize", item.mExpectedSize),
                 CLog::Field("inMsg.mExpectedChecksum", item.mExpectedChecksum),
                 CLog::Field("inMsg.mStartingPosition", item.mStartingPosition),
                 CLog::Field("file_size", onDisk));

        Poco::URI uri(item.mUrl);
        // A URL without a scheme is fetched over http.
        if (uri.getScheme().empty())
        {
            uri.setScheme("http");
        }
        // Kept outside the try so that the catch can log the URL actually requested, with its
        // password stripped.
        url = uri.toString();

        mStatus = DownloadStatus::InProgress;
        const auto began = std::chrono::steady_clock::now();
        const std::int64_t start = ChooseStart(item, onDisk);

        DownloadFileBuffer fileBuffer;
        std::ostream file(&fileBuffer);
        if (!fileBuffer.Open(item.mPath, start))
        {
            // Every write fails; the whole body is still read and the size check tells.
            file.setstate(std::ios::badbit);
        }
        Transfer(url, start, fileBuffer, file);
        const std::int64_t end = fileBuffer.GetPosition();
        fileBuffer.Close();
        // Transfer leaves InProgress only when the body arrived whole; any other status is already
        // final for this item.
        if (mStatus == DownloadStatus::InProgress)
        {
            Finish(item, end, began);
        }
    }
    catch (const std::exception& e)
    {
        kLog.Log(LogLevel::Error, "Error while downloading ", UrlWithoutPassword(url), " to ", item.mPath,
                 " : ", e.what());
        ApplySizeRule();
    }
}

std::int64_t BackgroundDownloader::ChooseStart(const Data& item, std::int64_t onDisk)
{
    std::int64_t start = onDisk;
    // A partial file that is not the size the caller expects is not trusted: it is removed and
    // fetched from byte 0.
    if (onDisk != item.mStartingPosition)
    {
        kLog.Log(LogLevel::Info, "Download (restart): the file is already existing but has the wrong size");
        boost::filesystem::remove(item.mPath);
        start = 0;
    }
    else if (onDisk > 0)
    {
        kLog.Log(LogLevel::Info, "Download (resume)");
        // Example: 100000 bytes on disk asks from byte 67232. With 20000 bytes on disk it asks
        // from 0 without removing the file, and the file is then written over from its start.
        start = onDisk <= kOverlap ? 0 : onDisk - kOverlap;
    }
    mProgress = StartFraction(item.mStartingPosition, item.mExpectedSize);
    mSize = start;
    return start;
}

void BackgroundDownloader::Transfer(const std::string& url, std::int64_t start,
                                    DownloadFileBuffer& fileBuffer, std::ostream& file)
{
    mHttpClient.SetStartPosition(start);
    mHttpClient.Get(url, {});
    if (mHttpClient.IsOk() && mHttpClient.GetStartPosition() != start)
    {
        // The server ignored the range and sends the whole file: written at the resume offset it
        // would corrupt the file, so it replaces what is there.
        kLog.Log(LogLevel::Info, "Download (restart): the server sent the whole file instead of the range");
        start = 0;
        mSize = 0;
        if (!fileBuffer.Truncate())
        {
            file.setstate(std::ios::badbit);
        }
    }
    // The length that VerifyFile later compares with the file's size.
    mTotalLenght = mHttpClient.GetTotalLength();
    kLog.Log(LogLevel::Info, "Download: setup http client", CLog::Field("mTotalLenght", mTotalLenght),
             CLog::Field("starting_position", start));

    if (!mHttpClient.IsOk())
    {
        // A stop noticed here ends the transfer as Paused before the failure is classified.
        if (NoticeStop())
        {
            return;
        }
        if (mHttpClient.GetResult() == HttpResult::ConnectionFailed)
        {
            kLog.Log(LogLevel::Warning, "Download connection failed");
            // A failed connection counts as resumable whatever is on disk. Other failures go by
            // the size rule.
            mStatus = DownloadStatus::Interrupted;
        }
        else
        {
            kLog.Log(LogLevel::Warning, "Download unknown error (size: ", mSize, ")");
            ApplySizeRule();
        }
        return;
    }

    // The extension goes to the single-file field or to this item's slot, matching where
    // VerifyFile puts the checksum.
    if (mQueueIndex == -1)
    {
        mExtension = mHttpClient.GetExtension();
    }
    else
    {
        mExtensions.at(mQueueIndex) = mHttpClient.GetExtension();
    }
    mProgress = mHttpClient.GetProgress();
    ReadBody(file);
    // ReadBody may already have set Paused, which this step leaves alone.
    if (mStatus == DownloadStatus::InProgress)
    {
        const HttpResult result = mHttpClient.GetResult();
        if (result == HttpResult::Interrupted)
        {
            kLog.Log(LogLevel::Warning, "Download in progress, connection interrupted");
            mStatus = DownloadStatus::Interrupted;
        }
        else if (result != HttpResult::Complete)
        {
            kLog.Log(LogLevel::Warning, "Download in progress, error (size: ", mSize, ")");
            ApplySizeRule();
        }
    }
    kLog.Log(LogLevel::Info, "Download done", CLog::Field("mStatus", static_cast<int>(mStatus.load())),
             CLog::Field("mProgress", mProgress.load()), CLog::Field("mSize", mSize));
}

void BackgroundDownloader::ReadBody(std::ostream& file)
{
    while (mHttpClient.HasBytesToRead())
    {
        // A stop cuts a read that waits for the server short; it then brings nothing, as it does
        // where the body ended or broke off, which the next HasBytesToRead tells apart.
        if (mHttpClient.Read(file) > 0)
        {
            mProgress = mHttpClient.GetProgress();
            mSize = mHttpClient.GetPosition();
        }
        if (NoticeStop())
        {
            return;
        }
    }
}

void BackgroundDownloader::Finish(const Data& item, std::int64_t end,
                                  std::chrono::steady_clock::time_point began)
{
    // Without an announced length nothing tells where the file should end, so bytes past what
    // arrived (left by a longer partial file) are cut off. With one, the size check decides: a
    // longer stale file there may hold an older file's bytes before the resume point too.
    if (!mHttpClient.IsLengthKnown() && end >= 0 && GetFileSize(item.mPath) > end)
    {
        boost::filesystem::resize_file(item.mPath, static_cast<std::uintmax_t>(end));
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    const boost::filesystem::path path(item.mPath);
    kLog.Log(LogLevel::Notice, "Download complete (", path, ") ", static_cast<long long>(elapsed.count()),
             " ms");

    // A file that fails the checks is removed, so the next start fetches it from byte 0.
    if (!VerifyFile(item))
    {
        mStatus = DownloadStatus::Error;
        if (boost::filesystem::exists(path))
        {
            kLog.Log(LogLevel::Notice, "Download failed, remove file ", path);
            boost::filesystem::remove(path);
        }
    }
    else if (mQueueIndex == -1)
    {
        mStatus = DownloadStatus::Complete;
    }
    else if (static_cast<std::size_t>(mQueueIndex) + 1 < mQueue.size())
    {
        // Staying InProgress keeps RunQueue looping over the next index.
        mStatus = DownloadStatus::InProgress;
        ++mQueueIndex;
    }
    else
    {
        // The index is cleared before Complete is published, so a reader that sees Complete also
        // sees -1.
        mQueueIndex = -1;
        mStatus = DownloadStatus::Complete;
    }
}

bool BackgroundDownloader::VerifyFile(const Data& item)
{
    bool verdict = true;
    // An unusable announced length is only logged and does not fail the verdict; the checksum
    // alone then decides.
    if (mTotalLenght < 1)
    {
        kLog.Log(LogLevel::Error, "Invalid expected size for ", item.mPath, " (", mTotalLenght, ")");
    }
    else
    {
        mSize = GetFileSize(item.mPath);
        if (mSize != mTotalLenght)
        {
            kLog.Log(LogLevel::Error, "The size of ", item.mPath, " is ", mSize, " while ", mTotalLenght,
                     " is expected");
            verdict = false;
        }
    }

    // mChecksum is cleared in both modes, so after a queue it never holds an earlier single file's
    // sum.
    std::string* checksum = mQueueIndex == -1 ? &mChecksum : &mChecksums.at(mQueueIndex);
    mChecksum.clear();
    checksum->clear();
    if (item.mExpectedChecksum.empty())
    {
        // Without an expected checksum, the size check alone gives the verdict and no checksum is
        // recorded.
        kLog.Log(LogLevel::Warning, "No expected checksum for ", item.mPath, ". Can't verify download.");
        return verdict;
    }
    *checksum = ComputeFileMd5(item.mPath);
    if (*checksum != item.mExpectedChecksum)
    {
        kLog.Log(LogLevel::Error, "Bad checksum for ", item.mPath, CLog::Field("checksum", *checksum),
                 CLog::Field("inMsg.mExpectedChecksum", item.mExpectedChecksum));
        verdict = false;
    }
    return verdict;
}

} // namespace Zandrel::UpdateManager
