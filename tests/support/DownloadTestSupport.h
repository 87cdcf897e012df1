#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include "basictools/StringTools.h"
#include "support/LogLineRecorder.h"
#include "updatemanager/src/network/BackgroundDownloader.h"

namespace Zandrel::UpdateManager
{
inline void PrintTo(DownloadStatus status, std::ostream* out)
{
    static const char* const names[] = {"Idle", "InProgress", "Interrupted", "Paused", "Complete", "Error"};
    const int value = static_cast<int>(status);
    *out << (value >= 0 && value < 6 ? names[value] : "?") << " (" << value << ")";
}
} // namespace Zandrel::UpdateManager

namespace Zandrel::Test
{

// Bytes from a fixed pseudo-random sequence: a shifted, lost or repeated block shows in any compare.
class ContentGenerator final
{
public:
    explicit ContentGenerator(std::uint64_t seed) : mState(seed * 0x9E3779B97F4A7C15ull + 1) {}

    void Fill(char* out, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
        {
            mState ^= mState << 13;
            mState ^= mState >> 7;
            mState ^= mState << 17;
            out[i] = static_cast<char>(mState >> 56);
        }
    }

private:
    std::uint64_t mState;
};

inline std::string MakeContent(std::size_t size, std::uint64_t seed = 1)
{
    std::string content(size, '\0');
    ContentGenerator(seed).Fill(content.data(), size);
    return content;
}

// MD5 by Poco's own engine, independent of the one ComputeFileMd5 uses.
inline std::string Md5Of(const std::string& content)
{
    Poco::MD5Engine engine;
    engine.update(content.data(), content.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

inline bool IsFinal(UpdateManager::DownloadStatus status)
{
    return status != UpdateManager::DownloadStatus::Idle &&
           status != UpdateManager::DownloadStatus::InProgress;
}

// Waits (bounded) until the task publishes a final status; the task may still be finishing.
inline UpdateManager::DownloadStatus WaitForFinalStatus(const UpdateManager::BackgroundDownloader& downloader)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!IsFinal(downloader.GetStatus()) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return downloader.GetStatus();
}

// WaitForFinalStatus, then joins the task, so that what it does after its last status store
// (removing a failed file) has happened too.
inline UpdateManager::DownloadStatus WaitForEnd(UpdateManager::BackgroundDownloader& downloader)
{
    const UpdateManager::DownloadStatus status = WaitForFinalStatus(downloader);
    downloader.Stop(true);
    return status;
}

// Polls (bounded) until condition() holds; false when it never did.
template <typename Condition>
bool WaitUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The "download" lines that tell how a transfer went, in order, each as its level name, a blank and
// the message's first line (field lines left out). Progress lines and the "Download complete (" line,
// which holds the elapsed time, are not among them.
inline std::vector<std::string> VerdictLines(const LogLineRecorder& log)
{
    static const char* const kStarts[] = {
        "Download (restart): ",
        "Download (resume)",
        "Download probably interrupted",
        "Download in progress, ",
        "Download connection failed",
        "Download unknown error (size: ",
        "Download paused (progress: ",
        "Invalid expected size for ",
        "The size of ",
        "Bad checksum for ",
        "No expected checksum for ",
        "Download failed, remove file ",
        "Error while downloading ",
        "HttpClient::HasBytesToRead: Error",
    };
    std::vector<std::string> verdicts;
    for (const std::string& line : log.GetLines())
    {
        // "| ms | Tid | category | level | message"
        std::vector<std::string> fields;
        Split(line, fields, " | ", true, 5);
        if (fields.size() != 5 || fields[2].rfind("download ", 0) != 0)
        {
            continue;
        }
        const std::string level = fields[3].substr(0, fields[3].find(' '));
        const std::string message = fields[4].substr(0, fields[4].find('\n'));
        for (const char* start : kStarts)
        {
            if (message.rfind(start, 0) == 0)
            {
                verdicts.push_back(level + " " + message);
                break;
            }
        }
    }
    return verdicts;
}

// The lines with "{path}" replaced by the path and "{quoted}" by the path as a file-system path is
// logged (in double quotes).
inline std::vector<std::string> WithPath(std::vector<std::string> lines, const std::string& path)
{
    for (std::string& line : lines)
    {
        line = ReplaceAll(ReplaceAll(line, "{path}", path), "{quoted}", "\"" + path + "\"");
    }
    return lines;
}

} // namespace Zandrel::Test
