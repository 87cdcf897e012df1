/*
 * Implements the process-wide logger. The Log template asks IsEnabled, formats its parts and hands
 * them to Write, which builds a plain or CSV line under the mutex and sends it to std::cout. Once
 * OpenLogFile has opened a file, RedirectStdout points std::cout into it; otherwise a line reaches
 * the console only with LogInRelease, optionally coloured. The listener gets each line after the
 * lock is released. RestoreStdout undoes the redirection, and the destructor calls it before
 * closing the file.
 */
#include "basictools/Log.h"

#include "basictools/StringTools.h"
#include "basictools/ThreadTools.h"

#include <iomanip>
#include <iostream>

namespace
{
const char* const LevelNames[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
const char* const WarningColour = "\x1b[1;33m";
const char* const ErrorColour = "\x1b[1;31m";
const char* const ResetColour = "\x1b[0m";
} // namespace

CLog::CLog()
{
    // Clears any error flags std::cout already carries, so later log lines are not silently
    // dropped.
    std::cout.clear();
    mStartTime = std::chrono::system_clock::now();
}

CLog::~CLog()
{
    std::lock_guard<std::mutex> lock(mMutex);
    RestoreStdout();
    mFile.close();
}

bool CLog::IsEnabled(LogCategory category, int level)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // With neither a log file nor console logging on, nothing is wanted and the category table
    // stays untouched.
    if (!mLogInRelease && !mFileOpen)
        return false;
    auto found = mCategories.find(category);
    // An unseen category, say "net", is stored at Warning, so Info (1) is refused and Warning (3)
    // or above passes from then on.
    if (found == mCategories.end())
        found = mCategories.emplace(std::string(category), static_cast<int>(LogLevel::Warning)).first;
    return level >= found->second;
}

void CLog::Write(LogCategory category, int level, const std::ostringstream& message)
{
    ILogListener* listener = nullptr;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::string text = message.str();
        line = mCsvFormat ? FormatCsvLine(category, level, text) : FormatLine(category, level, text);
        if (mFile.is_open())
        {
            // std::cout points into the open file here, so the line lands in it without colour
            // codes.
            std::cout << line << std::flush;
        }
        else if (mLogInRelease)
        {
            if (mLogOutputColors && level == LogLevel::Warning)
                std::cout << WarningColour;
            else if (mLogOutputColors && level == LogLevel::Error)
                std::cout << ErrorColour;
            std::cout << line;
            if (mLogOutputColors)
                std::cout << ResetColour;
            std::cout << std::flush;
        }
        listener = mListener;
    }
    // Outside the lock, so that a listener may log.
    if (listener != nullptr)
        listener->OnLogLine(line);
}

std::int64_t CLog::ElapsedMilliseconds() const
{
    const auto elapsed = std::chrono::system_clock::now() - mStartTime;
    // Whole milliseconds, truncated: 2,499 microseconds give 2.
    return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 1000;
}

std::string CLog::FormatLine(LogCategory category, int level, std::string_view message) const
{
    return ComposeLine(ElapsedMilliseconds(), GetCurrentThreadId(), category, level, message, mCategoryWidth);
}

std::string CLog::FormatCsvLine(LogCategory category, int level, std::string_view message) const
{
    return ComposeCsvLine(ElapsedMilliseconds(), GetCurrentThreadId(), category, level, message);
}

std::string CLog::ComposeLine(std::int64_t milliseconds, std::uint64_t threadId, LogCategory category,
                              int level, std::string_view message, unsigned categoryWidth)
{
    std::ostringstream line;
    line << std::left << std::setfill(' ');
    // setw only pads and never cuts, so longer values widen their column. 42 ms, thread 7,
    // category "net" and level 1 give "| 42        | T7     | net         | info    | text".
    line << "| " << std::setw(9) << milliseconds << " | T" << std::setw(5) << threadId << " | "
         << std::setw(static_cast<int>(categoryWidth)) << category << " | " << std::setw(7)
         << GetLevelName(level) << " | " << message << '\n';
    return line.str();
}

std::string CLog::ComposeCsvLine(std::int64_t milliseconds, std::uint64_t threadId, LogCategory category,
                                 int level, std::string_view message)
{
    std::ostringstream line;
    // Only the message is quoted, and its own quotes are doubled, so say "x" becomes "say ""x"""
    // in the field.
    line << milliseconds << ',' << threadId << ',' << category << ',' << GetLevelName(level) << ",\""
         << ReplaceAll(std::string(message), "\"", "\"\"") << "\"\n";
    return line.str();
}

const char* CLog::GetLevelName(int level)
{
    // A level outside the table would read past it.
    if (level < LogLevel::Debug || level > LogLevel::Assert)
        return "";
    return LevelNames[level];
}

void CLog::LogInfo(const std::string& category, const std::string& message)
{
    GetInstance()->Log(category.c_str(), LogLevel::Info, message.c_str());
}

void CLog::LogNotice(const std::string& category, const std::string& message)
{
    GetInstance()->Log(category.c_str(), LogLevel::Notice, message.c_str());
}

void CLog::LogWarning(const std::string& category, const std::string& message)
{
    GetInstance()->Log(category.c_str(), LogLevel::Warning, message.c_str());
}

void CLog::LogError(const std::string& category, const std::string& message)
{
    GetInstance()->Log(category.c_str(), LogLevel::Error, message.c_str());
}

void CLog::SetListener(ILogListener* listener)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mListener = listener;
}

void CLog::RedirectStdout()
{
    std::streambuf* fileBuffer = mFile.rdbuf();
    std::streambuf* previous = std::cout.rdbuf(fileBuffer);
    // Keeps the first saved buffer when std::cout already writes into the file, so a second
    // redirect does not lose the console's own buffer.
    if (previous != fileBuffer)
        mSavedStdoutBuffer = previous;
    std::cout.clear();
}

void CLog::RestoreStdout()
{
    if (mSavedStdoutBuffer == nullptr)
        return;
    // Swaps back only while std::cout still uses the file; flushing first pushes pending text into
    // the file before it is detached.
    if (std::cout.rdbuf() == mFile.rdbuf())
    {
        std::cout.flush();
        std::cout.rdbuf(mSavedStdoutBuffer);
        std::cout.clear();
    }
    mSavedStdoutBuffer = nullptr;
}
