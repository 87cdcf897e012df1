/*
 * Loads the logger's settings and opens its file. LoadConf takes the mutex and calls ParseConf.
 * ParseConf reads the settings through CLogSettings::Read and applies them with ApplySettings,
 * which drops the previous file and redirection. OpenLogFile then names the file with
 * ComputeLogFileName, opens it and points std::cout at it. A missing or empty settings path leaves
 * the earlier settings in place, and OpenLogFile still runs on them. Rotated names take an index
 * kept in a side file; otherwise an optional time stamp is appended.
 */
#include "basictools/Log.h"

#include "basictools/LogSettings.h"
#include "basictools/WellKnownFolders.h"

#include <iostream>

namespace
{
// Where a rotation index goes: before the extension of the file name, or at its end.
std::size_t IndexPosition(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    // A dot followed by a slash belongs to a folder: "a.d/run" puts the index at the end, while
    // "d/run.log" puts it before ".log".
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
        // count is at least 1 here. The double modulo keeps a negative stored value in range: a
        // stored 2 with count 3 gives 0, and a stored -5 gives 2. With no readable number the
        // index starts at 0.
        if (in && (in >> last))
            index = ((last + 1) % count + count) % count;
    }
    std::ofstream out(indexFile, std::ios::out | std::ios::trunc);
    out << index;
    return static_cast<int>(index);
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
        std::cout << "#### Log conf file empty." << std::endl;
    else
        ReadConfFile(path, verbose, reportMissing);
    // Applied after reading, so the override beats the file's OutputFile.
    if (!outputFileOverride.empty())
        mOutputFile = outputFileOverride;
    OpenLogFile(verbose);
}

void CLog::ReadConfFile(const std::string& path, bool verbose, bool reportMissing)
{
    std::cout << std::left;
    if (verbose)
        std::cout << "## Config File : " << path << std::endl;
    std::ifstream in(path);
    if (!in.is_open())
    {
        if (reportMissing)
            std::cout << "Conf file " << path << " not found." << std::endl;
        // Returning before ApplySettings keeps the previous settings and any open file.
        return;
    }
    const std::string banner = "###################### ";
    if (verbose)
        std::cout << banner << std::endl << "## Log Conf parsing ## " << std::endl << banner << std::endl;
    CLogSettings settings = CLogSettings::Read(in, verbose, std::cout);
    in.close();
    ApplySettings(std::move(settings));
    if (verbose)
        std::cout << banner << std::endl;
}

void CLog::OpenLogFile(bool verbose)
{
    const std::string name = ComputeLogFileName();
    if (verbose)
        std::cout << "## Final Output File : " << name << std::endl;
    // An already open file, as after an empty settings path, is reused and redirected again.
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
    // Printed before redirecting, this notice goes to the old target; the next one lands in the
    // file.
    std::cout << "#### Redirect stdout to file " << name << std::endl;
    RedirectStdout();
    std::cout << "#### Stdout redirected to file " << name << std::endl;
}

void CLog::ApplySettings(CLogSettings&& settings)
{
    mCategories = std::move(settings.mCategories);
    mOutputFile = std::move(settings.mOutputFile);
    mLogRotate = settings.mLogRotate;
    mExtendedFilename = settings.mExtendedFilename;
    mLogInRelease = settings.mLogInRelease;
    mLogOutputColors = settings.mLogOutputColors;
    mCsvFormat = settings.mCsvFormat;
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
        // A bare name goes to the desktop folder. With rotation 3 and index 1, "run.log" becomes
        // "<desktop>/run_1.log", and its index is kept in "<desktop>/run_N.log".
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
        // The time stamp goes at the very end, after any extension.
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
    // Fewer than two blanks in the ctime text leave no weekday and year to move, so the whole text
    // is used.
    if (afterWeekday == std::string::npos || beforeYear == afterWeekday)
        return "_" + text;
    return "_" + text.substr(beforeYear + 1) + "_" +
           text.substr(afterWeekday + 1, beforeYear - afterWeekday - 1);
}
