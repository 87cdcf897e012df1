#pragma once

#include "basictools/Log.h"

#include <iosfwd>
#include <string>

// What a log settings file gives the logger: its "key value" lines read into a record, with the
// logger's defaults for every key the text does not name. Made by Read and handed to CLog, which
// opens the log file from it; a plain value, used by one thread at a time.
struct CLogSettings
{
    CLog::CategoryTable mCategories; // the minimum level of each category line; the first line wins
    std::string mOutputFile;
    int mLogRotate = 0;
    bool mExtendedFilename = true;
    bool mLogInRelease = false;
    bool mLogOutputColors = true;
    bool mCsvFormat = false;

    // Reads lines to the end of in. The echo of each known key, level names that do not exist and
    // lines that are not well-formed are written to report, the category lines too when verbose.
    // Bad lines and values never throw: each is reported or read as the file's rules say.
    static CLogSettings Read(std::istream& in, bool verbose, std::ostream& report);
};
