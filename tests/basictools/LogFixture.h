#pragma once

#include "basictools/Log.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace Zandrel::Test
{

// A private folder under the system's temporary folder, removed with everything in it.
class TempFolder final
{
public:
    TempFolder()
    {
        std::string pattern = (boost::filesystem::temp_directory_path() / "basictools-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            mPath = pattern;
    }
    ~TempFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mPath, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string path = File(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

private:
    std::string mPath;
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Collects every line the logger writes.
class RecordingListener final : public ILogListener
{
public:
    void OnLogLine(const std::string& line) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

// Each test gets a fresh logger and sees what reaches std::cout; the logger is destroyed (which puts
// std::cout back) before std::cout gets its own buffer again.
class LogFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CLog::DestroyInstance();
        mSavedCout = std::cout.rdbuf(mCout.rdbuf());
        if (const char* home = std::getenv("HOME"))
            mSavedHome = home;
        mHadHome = std::getenv("HOME") != nullptr;
    }

    void TearDown() override
    {
        CLog::DestroyInstance();
        std::cout.rdbuf(mSavedCout);
        std::cout.clear();
        if (mHadHome)
            setenv("HOME", mSavedHome.c_str(), 1);
        else
            unsetenv("HOME");
    }

    CLog* Log() { return CLog::GetInstance(); }

    // Writes the lines as a settings file and loads it; returns what the loading printed.
    std::string Load(const std::string& content, bool verbose = false)
    {
        const std::string path = mFolder.Write("log.conf", content);
        TakeOutput();
        Log()->LoadConf(path, verbose, true);
        return TakeOutput();
    }

    std::string TakeOutput()
    {
        std::string text = mCout.str();
        mCout.str(std::string());
        mCout.clear();
        return text;
    }

    TempFolder mFolder;
    std::ostringstream mCout;

private:
    std::streambuf* mSavedCout = nullptr;
    std::string mSavedHome;
    bool mHadHome = false;
};

} // namespace Zandrel::Test
