#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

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

} // namespace Zandrel::Test
