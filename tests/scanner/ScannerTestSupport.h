#pragma once

#include "support/LogLineRecorder.h"
#include "support/ScratchFolder.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace Zandrel::Test
{

// Writes text to path, creating the missing parent folders.
void WriteFile(const boost::filesystem::path& path, const std::string& text);

// Makes an application bundle whose Contents/Info.plist gives version as "CFBundleVersion".
void MakeBundle(const boost::filesystem::path& bundle, const std::string& version);

// Sets the environment variable HOME for the rest of the test process, or unsets it.
void SetHome(const std::string& home);
void UnsetHome();

// Switches logging on (release logging, every level of the scanner's categories) and records
// each line written while it lives; counts default to the category "update_manager".
class LogCapture final
{
public:
    // Lines of category "update_manager" at level whose message starts with text.
    std::size_t Count(int level, const std::string& text) const
    {
        return mRecorder.Count("update_manager", level, text);
    }
    bool Has(int level, const std::string& text) const { return Count(level, text) != 0; }
    std::size_t CountInCategory(const std::string& category, int level, const std::string& text) const
    {
        return mRecorder.Count(category, level, text);
    }
    // Lines of category "update_manager" at any level.
    std::size_t CountAll() const { return Count(Zandrel::Test::LogLineRecorder::AnyLevel, ""); }

    void Clear() { mRecorder.Clear(); }

private:
    Zandrel::Test::ScratchFolder mFolder;
    Zandrel::Test::LogLineRecorder mRecorder{mFolder.GetPath(), {"update_manager debug", "timing debug"}};
};

} // namespace Zandrel::Test
