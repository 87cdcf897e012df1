#pragma once

#include "basictools/Log.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace ScannerTest
{

// A private temporary folder, removed with everything in it when the object ends.
class TempFolder final
{
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& GetPath() const { return mPath; }
    // The path of name inside the folder, as text.
    std::string Join(const std::string& name) const;

private:
    boost::filesystem::path mPath;
};

// Writes text to path, creating the missing parent folders.
void WriteFile(const boost::filesystem::path& path, const std::string& text);

// Makes an application bundle whose Contents/Info.plist gives version as "CFBundleVersion".
void MakeBundle(const boost::filesystem::path& bundle, const std::string& version);

// Sets the environment variable HOME for the rest of the test process, or unsets it.
void SetHome(const std::string& home);
void UnsetHome();

// Switches logging on (release logging to the console, every level of the scanner's categories)
// and records each line written while it lives.
class LogCapture final : public ILogListener
{
public:
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void OnLogLine(const std::string& line) override;

    // Lines of category "update_manager" at level whose message starts with text.
    std::size_t Count(int level, const std::string& text) const;
    bool Has(int level, const std::string& text) const { return Count(level, text) != 0; }
    std::size_t CountInCategory(const std::string& category, int level, const std::string& text) const;
    // Lines of category "update_manager" at any level.
    std::size_t CountAll() const;

    void Clear() { mLines.clear(); }

private:
    TempFolder mFolder;
    std::vector<std::string> mLines;
};

} // namespace ScannerTest
