#pragma once

#include <boost/filesystem.hpp>

#include <string>

namespace Zandrel::UpdateManager
{

// A private folder under the system's temporary folder, removed with everything in it.
// Left for the install and tools tests; new tests use support/ScratchFolder.h.
class TempFolder final
{
public:
    TempFolder()
        : mPath(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("model-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(mPath);
    }
    ~TempFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mPath, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& Path() const { return mPath; }
    std::string Sub(const std::string& name) const { return (mPath / name).string(); }

private:
    boost::filesystem::path mPath;
};

} // namespace Zandrel::UpdateManager
