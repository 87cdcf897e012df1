#pragma once

#include "basictools/Log.h"

#include <boost/filesystem/path.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Zandrel::Test
{

// Records every line the process-wide logger writes; the folder constructor first switches the
// logger on for the given categories (a settings file with release logging and no colours, read
// from folder). The destructor detaches the recorder; logging stays on. Lines may arrive from any
// thread.
class LogLineRecorder final : public ILogListener
{
public:
    // Matches any level in Count.
    static constexpr int AnyLevel = -1;

    // categories: "name level" pairs such as {"web debug", "download debug"}.
    LogLineRecorder(const boost::filesystem::path& folder, const std::vector<std::string>& categories);
    // Attaches to the logger as it is, leaving its settings alone (for tests of the settings).
    LogLineRecorder();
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
    // Plain-layout lines ("| ms | Tid | category | level | message") of the category at the level
    // (or AnyLevel) whose message starts with messageStart.
    std::size_t Count(std::string_view category, int level, std::string_view messageStart = {}) const;
    void Clear();

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

} // namespace Zandrel::Test
