/*
 * Captures every line the shared CLog instance emits by registering itself as that logger's
 * listener, and keeps the lines under a mutex so that callbacks from any thread can append safely.
 * The folder constructor first writes and loads a settings file so that the chosen categories log
 * even in release builds; the default constructor only attaches. Each query copies the lines under
 * the lock and then searches the copy, and Count parses plain-layout lines so it can filter by
 * category, level and message prefix.
 */
#include "support/LogLineRecorder.h"

#include <fstream>

namespace Zandrel::Test
{
namespace
{

// Splits "| ms | Tid | category | level | message" into the four padded fields (blanks trimmed)
// and the message; false for a line of another layout.
bool SplitPlainLine(std::string_view line, std::string_view (&fields)[4], std::string_view& message)
{
    // A line without the leading "| ", such as one in another layout, is rejected before any field
    // is read.
    if (line.substr(0, 2) != "| ")
        return false;
    line.remove_prefix(2);
    for (std::string_view& field : fields)
    {
        const std::size_t end = line.find(" | ");
        if (end == std::string_view::npos)
            return false;
        field = line.substr(0, end);
        // Trims the right-hand padding, so "web    " becomes "web"; a field of blanks only becomes
        // empty, because npos + 1 wraps to 0.
        field = field.substr(0, field.find_last_not_of(' ') + 1);
        // Skips the field and its " | " separator; after four fields, the rest of the line,
        // including any further separators, is the message.
        line.remove_prefix(end + 3);
    }
    message = line;
    return true;
}

} // namespace

LogLineRecorder::LogLineRecorder(const boost::filesystem::path& folder,
                                 const std::vector<std::string>& categories)
{
    const boost::filesystem::path settings = folder / "log-settings.txt";
    {
        // Scoped so that the file is flushed and closed before LoadConf reads it.
        std::ofstream out(settings.string(), std::ios::trunc);
        out << "LogInRelease 1\nLogOutputColors 0\n";
        for (const std::string& category : categories)
            out << category << "\n";
    }
    CLog* log = CLog::GetInstance();
    log->LoadConf(settings.string(), false, true);
    log->SetListener(this);
}

LogLineRecorder::LogLineRecorder()
{
    CLog::GetInstance()->SetListener(this);
}

LogLineRecorder::~LogLineRecorder()
{
    CLog::GetInstance()->SetListener(nullptr);
}

void LogLineRecorder::OnLogLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
}

std::vector<std::string> LogLineRecorder::GetLines() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
}

std::string LogLineRecorder::GetText() const
{
    std::string text;
    // Lines are joined exactly as they are, with nothing inserted between them.
    for (const std::string& line : GetLines())
        text += line;
    return text;
}

std::vector<std::string> LogLineRecorder::Find(const std::string& text) const
{
    std::vector<std::string> found;
    for (const std::string& line : GetLines())
    {
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

std::size_t LogLineRecorder::Count(std::string_view category, int level, std::string_view messageStart) const
{
    std::size_t count = 0;
    for (const std::string& line : GetLines())
    {
        std::string_view fields[4];
        std::string_view message;
        // An empty messageStart matches every message, and AnyLevel skips the comparison with the
        // level name.
        if (SplitPlainLine(line, fields, message) && fields[2] == category &&
            (level == AnyLevel || fields[3] == CLog::GetLevelName(level)) &&
            message.substr(0, messageStart.size()) == messageStart)
            ++count;
    }
    return count;
}

void LogLineRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
}

} // namespace Zandrel::Test
