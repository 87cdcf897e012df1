#include "support/LogLineRecorder.h"

#include <fstream>

namespace Zandrel::Test
{

LogLineRecorder::LogLineRecorder(const boost::filesystem::path& folder,
                                 const std::vector<std::string>& categories)
{
    const boost::filesystem::path settings = folder / "log-settings.txt";
    {
        std::ofstream out(settings.string(), std::ios::trunc);
        out << "LogInRelease 1\nLogOutputColors 0\n";
        for (const std::string& category : categories)
            out << category << "\n";
    }
    CLog* log = CLog::GetInstance();
    log->LoadConf(settings.string(), false, true);
    log->SetListener(this);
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

void LogLineRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
}

} // namespace Zandrel::Test
