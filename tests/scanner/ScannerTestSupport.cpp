#include "ScannerTestSupport.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace ScannerTest
{

TempFolder::TempFolder()
    : mPath(boost::filesystem::temp_directory_path() /
            boost::filesystem::unique_path("scanner-%%%%-%%%%-%%%%"))
{
    boost::filesystem::create_directories(mPath);
}

TempFolder::~TempFolder()
{
    boost::system::error_code error;
    boost::filesystem::remove_all(mPath, error);
}

std::string TempFolder::Join(const std::string& name) const
{
    return (mPath / name).string();
}

void WriteFile(const boost::filesystem::path& path, const std::string& text)
{
    boost::filesystem::create_directories(path.parent_path());
    boost::filesystem::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    ASSERT_TRUE(file.good()) << path;
}

void MakeBundle(const boost::filesystem::path& bundle, const std::string& version)
{
    WriteFile(bundle / "Contents" / "Info.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                  "<plist version=\"1.0\">\n<dict>\n"
                                                  "  <key>CFBundleName</key>\n  <string>Test</string>\n"
                                                  "  <key>CFBundleVersion</key>\n  <string>" +
                                                      version + "</string>\n</dict>\n</plist>\n");
}

void SetHome(const std::string& home)
{
    ::setenv("HOME", home.c_str(), 1);
}

void UnsetHome()
{
    ::unsetenv("HOME");
}

LogCapture::LogCapture()
{
    const std::string conf = mFolder.Join("log.conf");
    WriteFile(conf, "LogInRelease 1\nLogOutputColors 0\nupdate_manager debug\ntiming debug\n");
    CLog::GetInstance()->LoadConf(conf, false, true);
    CLog::GetInstance()->SetListener(this);
}

LogCapture::~LogCapture()
{
    CLog::GetInstance()->SetListener(nullptr);
}

void LogCapture::OnLogLine(const std::string& line)
{
    mLines.push_back(line);
}

std::size_t LogCapture::CountInCategory(const std::string& category, int level, const std::string& text) const
{
    std::ostringstream head;
    head << std::left << "| " << std::setw(11) << category << " | " << std::setw(7)
         << CLog::GetLevelName(level) << " | " << text;
    std::size_t count = 0;
    for (const auto& line : mLines)
        count += line.find(head.str()) != std::string::npos ? 1 : 0;
    return count;
}

std::size_t LogCapture::Count(int level, const std::string& text) const
{
    return CountInCategory("update_manager", level, text);
}

std::size_t LogCapture::CountAll() const
{
    std::size_t count = 0;
    for (const auto& line : mLines)
        count += line.find("| update_manager | ") != std::string::npos ? 1 : 0;
    return count;
}

} // namespace ScannerTest
