#pragma once

#include "basictools/Singleton.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

struct CLogSettings;

namespace LogLevels
{
// A log level is an int from 0 to 6; these are its names. Unscoped so that LogLevel::Info is an int.
enum LogLevel : int
{
    Debug = 0,
    Info = 1,
    Notice = 2,
    Warning = 3,
    Error = 4,
    Except = 5,
    Assert = 6,
};
} // namespace LogLevels
using LogLevels::LogLevel;

// A category is any text, compared byte by byte.
using LogCategory = std::string_view;

// Receives every written line, newline included. Not owned by the logger; it is called outside the
// logger's lock, from whichever thread wrote the line, so it may log itself.
class ILogListener
{
public:
    virtual ~ILogListener() = default;
    virtual void OnLogLine(const std::string& line) = 0;
};

// A message part that writes one field line: a newline, "[LOG] ## ", the name, " = " and the value as
// stream insertion writes it. Like std::quoted it refers to its value, so make it inside the Log call
// (CLog::Field) and never keep it.
template <typename Value>
class CLogField
{
public:
    CLogField(std::string_view name, const Value& value) : mName(name), mValue(value) {}

    friend std::ostream& operator<<(std::ostream& out, const CLogField& field)
    {
        return out << "\n[LOG] ## " << field.mName << " = " << field.mValue;
    }

private:
    std::string_view mName;
    const Value& mValue;
};

// The one logger of the process (CLog::GetInstance()). Off until a settings file switches it
// on (LoadConf). Any thread may log at once: IsEnabled, Write and LoadConf serialise on one mutex and a
// line is always written whole; message parts are formatted outside the lock.
// While a log file is open, std::cout writes into it; the destructor points std::cout back where it was.
class CLog : public CSingleton<CLog>
{
public:
    using CategoryTable = std::map<std::string, int, std::less<>>;

    CLog();
    ~CLog() override;

    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Whether a message of this category and level is wanted. While logging is on, an unknown category
    // is added with minimum level LogLevel::Warning.
    bool IsEnabled(LogCategory category, int level);

    // Formats parts with ordinary stream insertion (Boost paths come out quoted) and writes one line.
    template <typename... Parts>
    void Log(LogCategory category, int level, const Parts&... parts)
    {
        if (!IsEnabled(category, level))
            return;
        std::ostringstream message;
        static_cast<void>((message << ... << parts));
        Write(category, level, message);
    }

    // Writes the stream's text as one line; callers ask IsEnabled first.
    void Write(LogCategory category, int level, const std::ostringstream& message);

    std::string FormatLine(LogCategory category, int level, std::string_view message) const;
    std::string FormatCsvLine(LogCategory category, int level, std::string_view message) const;

    // A message part that writes one field line (see CLogField).
    template <typename Value>
    static CLogField<Value> Field(std::string_view name, const Value& value)
    {
        return CLogField<Value>(name, value);
    }

    // Log on the singleton with level Info, Notice, Warning or Error; both texts end at their first zero.
    static void LogInfo(const std::string& category, const std::string& message);
    static void LogNotice(const std::string& category, const std::string& message);
    static void LogWarning(const std::string& category, const std::string& message);
    static void LogError(const std::string& category, const std::string& message);

    // Reads a "key value" settings file and replaces the settings with it; reports on std::cout only.
    void LoadConf(const std::string& path, bool verbose, bool reportMissing);
    // The reading itself, without the lock: the settings file read (CLogSettings), then the log file
    // opened from the settings; a non-empty outputFileOverride replaces OutputFile.
    void ParseConf(const std::string& path, const std::string& outputFileOverride, bool verbose,
                   bool reportMissing);

    void SetListener(ILogListener* listener);

    // Queries of the current settings, each taken under the lock.
    CategoryTable GetCategories() const { return ReadLocked(mCategories); }
    std::string GetOutputFile() const { return ReadLocked(mOutputFile); }
    // Name of the open log file, empty when none was opened.
    std::string GetLogFilePath() const { return ReadLocked(mLogFilePath); }
    int GetLogRotate() const { return ReadLocked(mLogRotate); }
    bool IsExtendedFilename() const { return ReadLocked(mExtendedFilename); }
    bool IsLogInRelease() const { return ReadLocked(mLogInRelease); }
    bool IsLogOutputColors() const { return ReadLocked(mLogOutputColors); }
    bool IsCsvFormat() const { return ReadLocked(mCsvFormat); }
    bool IsFileOpen() const { return ReadLocked(mFileOpen); }
    std::chrono::system_clock::time_point GetStartTime() const { return mStartTime; }

    // Pure line formatting (what FormatLine and FormatCsvLine do with the clock and thread id read).
    static std::string ComposeLine(std::int64_t milliseconds, std::uint64_t threadId, LogCategory category,
                                   int level, std::string_view message, unsigned categoryWidth);
    static std::string ComposeCsvLine(std::int64_t milliseconds, std::uint64_t threadId, LogCategory category,
                                      int level, std::string_view message);
    // "_2026_Dec_14_15-16-17" for that local time: the suffix of a time-stamped log file name.
    static std::string TimeStampSuffix(std::time_t time);
    // Empty for a level outside 0..6.
    static const char* GetLevelName(int level);

private:
    template <typename T>
    T ReadLocked(const T& member) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return member;
    }

    std::int64_t ElapsedMilliseconds() const;
    std::string ComputeLogFileName() const;
    void RedirectStdout();
    void RestoreStdout();
    void ReadConfFile(const std::string& path, bool verbose, bool reportMissing);
    void OpenLogFile(bool verbose);
    void ApplySettings(CLogSettings&& settings);

    ILogListener* mListener = nullptr;
    std::uint8_t mCategoryWidth = 11;
    CategoryTable mCategories;
    std::string mOutputFile;
    int mLogRotate = 0;
    bool mExtendedFilename = true;
    bool mLogInRelease = false;
    bool mLogOutputColors = true;
    bool mFileOpen = false;
    bool mCsvFormat = false;
    std::ofstream mFile;
    std::chrono::system_clock::time_point mStartTime;
    mutable std::mutex mMutex;

    std::string mLogFilePath;
    std::streambuf* mSavedStdoutBuffer = nullptr; // std::cout's own buffer while it writes into mFile
};

// The way to log in this system's code: declare one channel per category at the top of the file
//     constexpr CLogChannel kLog{"download"};
// and write every message through it, field lines made with CLog::Field:
//     kLog.Log(LogLevel::Info, "Download -> ", path, CLog::Field("file_size", size));
// A message that is not wanted costs one flag test and formats nothing, so no call site tests
// IsEnabled first, unless building one of its parts is itself costly. No per-file wrappers, and
// no other way to reach the logger; CLog::GetInstance() is for its settings (LoadConf, listener).
class CLogChannel
{
public:
    constexpr explicit CLogChannel(LogCategory category) : mCategory(category) {}

    template <typename... Parts>
    void Log(int level, const Parts&... parts) const
    {
        CLog::GetInstance()->Log(mCategory, level, parts...);
    }

    bool IsEnabled(int level) const { return CLog::GetInstance()->IsEnabled(mCategory, level); }
    constexpr LogCategory GetCategory() const { return mCategory; }

private:
    LogCategory mCategory;
};
