#pragma once

#include "basictools/Log.h"

#include <boost/filesystem/path.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace Zandrel::Test
{

// Switches the process-wide logger on for the given categories (a settings file with release
// logging and no colours, read from folder) and records every line it writes. The destructor
// detaches the recorder; logging stays on. Lines may arrive from any thread.
class LogLineRecorder final : public ILogListener
{
public:
    // categories: "name level" pairs such as {"web debug", "download debug"}.
    LogLineRecorder(const boost::filesystem::path& folder, const std::vector<std::string>& categories);
    ~LogLineRecorder() override;

    LogLineRecorder(const LogLineRecorder&) = delete;
    LogLineRecorder& operator=(const LogLineRecorder&) = delete;

    // ILogListener
    void OnLogLine(const std::string& line) override;

    std::vector<std::string> GetLines() const;
    // Every recorded line joined, for searching.
    std::string GetText() const;
    // Lines that contain the text.
    std::vector<std::string> Find(const std::string& text) const;
    void Clear();

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

} // namespace Zandrel::Test
