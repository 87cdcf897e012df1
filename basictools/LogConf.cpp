#include "basictools/Log.h"

#include "basictools/StringTools.h"
#include "basictools/WellKnownFolders.h"

#include <climits>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <vector>

struct CLog::Settings
{
    CategoryTable categories;
    std::string outputFile;
    int logRotate = 0;
    bool extendedFilename = true;
    bool logInRelease = false;
    bool logOutputColors = true;
    bool csvFormat = false;
};

namespace
{
// A settings line counts up to this many characters; the rest of a longer line is dropped.
constexpr std::streamsize LineBufferSize = 256;

// Like atoi (leading blanks, a sign, leading digits, else 0), but clamped instead of overflowing.
int ReadInteger(const std::string& value)
{
    const long number = std::strtol(value.c_str(), nullptr, 10);
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    return static_cast<int>(number);
}

// A decimal integer at the start of value, 0 when there is none or it does not fit an int.
int ReadDebugAllFlag(const std::string& value)
{
    try
    {
        return std::stoi(value);
    }
    catch (const std::logic_error&)
    {
        return 0;
    }
}

bool ReadLevelName(const std::string& value, int& level)
{
    for (int index = LogLevel::Debug; index <= LogLevel::Assert; ++index)
    {
        if (value == CLog::GetLevelName(index))
        {
            level = index;
            return true;
        }
    }
    return false;
}

bool IsBlankLine(const std::string& line)
{
    return line.find_first_not_of(" \t") == std::string::npos;
}

bool IsComment(const std::string& line)
{
    return line[0] == '#' || line.compare(0, 2, "//") == 0;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Where a rotation index goes: before the extension of the file name, or at its end.
std::size_t IndexPosition(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos)
        return name.size();
    return dot;
}

// The next rotation index, read from and written back to the index file beside the log file.
int NextRotationIndex(const std::string& indexFile, int count)
{
    long long index = 0;
    {
        std::ifstream in(indexFile);
        long long last = 0;
        if (in && (in >> last))
            index = ((last + 1) % count + count) % count;
    }
    std::ofstream out(indexFile, std::ios::out | std::ios::trunc);
    out << index;
    return static_cast<int>(index);
}

// Reads one line into at most 255 characters, dropping the rest of a longer line.
bool ReadSettingsLine(std::istream& in, std::string& line)
{
    char buffer[LineBufferSize] = {};
    in.getline(buffer, LineBufferSize);
    const std::streamsize count = in.gcount();
    if (count == 0 && !in)
        return false;
    if (in.fail() && !in.eof())
    {
        in.clear();
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    line.assign(buffer);
    std::string kept;
    kept.reserve(line.size());
    for (char c : line)
    {
        if (c != '\r' && c != '\n')
            kept += c;
    }
    line.swap(kept);
    return true;
}
} // namespace

void CLog::LoadConf(const std::string& path, bool verbose, bool reportMissing)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ParseConf(path, std::string(), verbose, reportMissing);
}

void CLog::ParseConf(const std::string& path, const std::string& outputFileOverride, bool verbose,
                     bool reportMissing)
{
    if (path.empty())
    {
        std::cout << "#### Log conf file empty." << std::endl;
    }
    else
    {
        std::cout << std::left;
        if (verbose)
            std::cout << "## Config File : " << path << std::endl;
        std::ifstream in(path);
        if (!in.is_open())
        {
            if (reportMissing)
                std::cout << "Conf file " << path << " not found." << std::endl;
        }
        else
        {
            if (verbose)
            {
                std::cout << "###################### " << std::endl;
                std::cout << "## Log Conf parsing ## " << std::endl;
                std::cout << "###################### " << std::endl;
            }
            Settings settings;
            int debugAll = 0;
            std::string line;
            while (ReadSettingsLine(in, line))
            {
                if (IsBlankLine(line) || IsComment(line))
                    continue;
                std::vector<std::string> tokens;
                Split(line, tokens, "\t ");
                if (tokens.size() != 2)
                {
                    if (!StartsWith(tokens[0], "PERF_"))
                        std::cout << "## WARNING : this line is ignored as not well-formed " << line
                                  << std::endl;
                    continue;
                }
                const std::string& key = tokens[0];
                const std::string& value = tokens[1];
                if (StartsWith(key, "PERF_"))
                    continue;
                const bool known = key == "OutputFile" || key == "ExtendedFilename" || key == "LogRotate" ||
                                   key == "LogInRelease" || key == "LogOutputColors" || key == "CsvFormat" ||
                                   key == "DebugAllFlag";
                if (known)
                    std::cout << "## " << key << " : " << value << std::endl;
                if (key == "OutputFile")
                    settings.outputFile = value;
                else if (key == "ExtendedFilename")
                {
                    if (settings.logRotate == 0)
                        settings.extendedFilename = ReadInteger(value) > 0;
                }
                else if (key == "LogRotate")
                {
                    settings.logRotate = ReadInteger(value);
                    if (settings.logRotate > 0)
                        settings.extendedFilename = false;
                }
                else if (key == "LogInRelease")
                    settings.logInRelease = ReadInteger(value) > 0;
                else if (key == "LogOutputColors")
                    settings.logOutputColors = ReadInteger(value) > 0;
                else if (key == "CsvFormat")
                    settings.csvFormat = ReadInteger(value) > 0;
                else if (key == "DebugAllFlag")
                    debugAll = ReadDebugAllFlag(value);
                else
                {
                    if (verbose)
                        std::cout << "## Category : " << std::setw(12) << key << " level : " << value
                                  << std::endl;
                    int level = LogLevel::Error;
                    if (!ReadLevelName(value, level))
                        std::cout << "Log level " << value << " not existing." << std::endl;
                    if (debugAll >= 1)
                        level = LogLevel::Debug;
                    settings.categories.emplace(key, level);
                }
            }
            in.close();
            ApplySettings(std::move(settings));
            if (verbose)
                std::cout << "###################### " << std::endl;
        }
    }

    if (!outputFileOverride.empty())
        mOutputFile = outputFileOverride;

    const std::string name = ComputeLogFileName();
    if (verbose)
        std::cout << "## Final Output File : " << name << std::endl;
    if (!mFile.is_open())
    {
        mFile.open(name, std::ios::out | std::ios::trunc);
        if (!mFile.is_open())
        {
            if (verbose)
                std::cout << "#### Output file not open (" << name << ")" << std::endl;
            return;
        }
    }
    mFileOpen = true;
    mLogFilePath = name;
    std::cout << "#### Redirect stdout to file " << name << std::endl;
    RedirectStdout();
    std::cout << "#### Stdout redirected to file " << name << std::endl;
}

void CLog::ApplySettings(Settings&& settings)
{
    mCategories = std::move(settings.categories);
    mOutputFile = std::move(settings.outputFile);
    mLogRotate = settings.logRotate;
    mExtendedFilename = settings.extendedFilename;
    mLogInRelease = settings.logInRelease;
    mLogOutputColors = settings.logOutputColors;
    mCsvFormat = settings.csvFormat;
    mFileOpen = false;
    mLogFilePath.clear();
    // Point std::cout back at its own buffer before the file it writes into goes away.
    RestoreStdout();
    mFile = std::ofstream();
}

std::string CLog::ComputeLogFileName() const
{
    std::string name = mOutputFile;
    if (name.empty())
        return name;
    if (name.find_first_of("/\\") == std::string::npos)
    {
        std::string desktop;
        GetSpecialFolder(SpecialFolder::Desktop, desktop);
        name = desktop + "/" + name;
    }
    if (mLogRotate >= 1)
    {
        const std::size_t position = IndexPosition(name);
        std::string indexFile = name;
        indexFile.insert(position, "_N");
        const int index = NextRotationIndex(indexFile, mLogRotate);
        name.insert(position, "_" + std::to_string(index));
    }
    else if (mExtendedFilename)
    {
        name += TimeStampSuffix(std::chrono::system_clock::to_time_t(mStartTime));
    }
    return name;
}

std::string CLog::TimeStampSuffix(std::time_t time)
{
    char buffer[64] = {};
    if (ctime_r(&time, buffer) == nullptr)
        return std::string();
    // "Wed Dec 16 06:53:14 2026\n" -> "_2026_Dec_16_06-53-14"
    std::string text(buffer);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (char& c : text)
    {
        if (c == ' ')
            c = '_';
        else if (c == ':')
            c = '-';
    }
    const std::size_t afterWeekday = text.find('_');
    const std::size_t beforeYear = text.rfind('_');
    if (afterWeekday == std::string::npos || beforeYear == afterWeekday)
        return "_" + text;
    return "_" + text.substr(beforeYear + 1) + "_" +
           text.substr(afterWeekday + 1, beforeYear - afterWeekday - 1);
}
