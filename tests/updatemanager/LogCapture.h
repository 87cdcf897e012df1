#pragma once

#include "basictools/Log.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace Zandrel::UpdateManager
{

// Switches release logging on for the given category (all levels) and collects every line.
// One per test; logging stays on in the test process afterwards, without the listener.
// Left for the install tests; new tests use support/LogLineRecorder.h.
class LogCapture final : public ILogListener
{
public:
    LogCapture(const boost::filesystem::path& folder, const std::string& category)
    {
        const boost::filesystem::path settings = folder / "log.conf";
        std::ofstream(settings.string()) << "LogInRelease 1\nLogOutputColors 0\n" << category << " debug\n";
        CSingleton<CLog>::GetInstance()->LoadConf(settings.string(), false, true);
        CSingleton<CLog>::GetInstance()->SetListener(this);
    }
    ~LogCapture() override { CSingleton<CLog>::GetInstance()->SetListener(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void OnLogLine(const std::string& line) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
    }

    // How many lines hold the text.
    std::size_t Count(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::size_t count = 0;
        for (const std::string& line : mLines)
        {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::string All() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string all;
        for (const std::string& line : mLines)
        {
            all += line;
        }
        return all;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

} // namespace Zandrel::UpdateManager
