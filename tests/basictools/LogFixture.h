#pragma once

#include "basictools/Log.h"
#include "support/LogLineRecorder.h"
#include "support/ScratchFolder.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace Zandrel::Test
{

inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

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
        const std::string path = mFolder.WriteFile("log.conf", content).string();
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

    ScratchFolder mFolder;
    std::ostringstream mCout;

private:
    std::streambuf* mSavedCout = nullptr;
    std::string mSavedHome;
    bool mHadHome = false;
};

} // namespace Zandrel::Test
