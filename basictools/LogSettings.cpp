#include "basictools/LogSettings.h"

#include "basictools/StringTools.h"

#include <climits>
#include <cstdlib>
#include <iomanip>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <vector>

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

// The settings so far, and DebugAllFlag, which holds only while the text is read.
struct Reading
{
    CLogSettings settings;
    int debugAll = 0;
};

struct SettingsKey
{
    std::string_view name;
    void (*apply)(Reading& reading, const std::string& value);
};

// The keys that are settings; every other key but a "PERF_" one names a category.
const SettingsKey SettingsKeys[] = {
    {"OutputFile", [](Reading& r, const std::string& value) { r.settings.mOutputFile = value; }},
    {"ExtendedFilename",
     [](Reading& r, const std::string& value)
     {
         // A rotation named earlier in the file keeps the time stamp off.
         if (r.settings.mLogRotate == 0)
             r.settings.mExtendedFilename = ReadInteger(value) > 0;
     }},
    {"LogRotate",
     [](Reading& r, const std::string& value)
     {
         r.settings.mLogRotate = ReadInteger(value);
         if (r.settings.mLogRotate > 0)
             r.settings.mExtendedFilename = false;
     }},
    {"LogInRelease",
     [](Reading& r, const std::string& value) { r.settings.mLogInRelease = ReadInteger(value) > 0; }},
    {"LogOutputColors",
     [](Reading& r, const std::string& value) { r.settings.mLogOutputColors = ReadInteger(value) > 0; }},
    {"CsvFormat",
     [](Reading& r, const std::string& value) { r.settings.mCsvFormat = ReadInteger(value) > 0; }},
    {"DebugAllFlag", [](Reading& r, const std::string& value) { r.debugAll = ReadDebugAllFlag(value); }},
};

const SettingsKey* FindSettingsKey(const std::string& key)
{
    for (const SettingsKey& known : SettingsKeys)
    {
        if (known.name == key)
            return &known;
    }
    return nullptr;
}

void ReadCategory(Reading& reading, const std::string& category, const std::string& value, bool verbose,
                  std::ostream& report)
{
    if (verbose)
        report << "## Category : " << std::left << std::setw(12) << category << " level : " << value
               << std::endl;
    int level = LogLevel::Error;
    if (!ReadLevelName(value, level))
        report << "Log level " << value << " not existing." << std::endl;
    if (reading.debugAll >= 1)
        level = LogLevel::Debug;
    reading.settings.mCategories.emplace(category, level);
}
} // namespace

CLogSettings CLogSettings::Read(std::istream& in, bool verbose, std::ostream& report)
{
    Reading reading;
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
                report << "## WARNING : this line is ignored as not well-formed " << line << std::endl;
            continue;
        }
        const std::string& key = tokens[0];
        const std::string& value = tokens[1];
        if (StartsWith(key, "PERF_"))
            continue;
        if (const SettingsKey* known = FindSettingsKey(key))
        {
            report << "## " << key << " : " << value << std::endl;
            known->apply(reading, value);
        }
        else
        {
            ReadCategory(reading, key, value, verbose, report);
        }
    }
    return reading.settings;
}
