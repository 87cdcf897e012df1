#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Zandrel::Test
{

// A private folder below the system's temporary folder, made by the constructor and removed with
// everything in it by the destructor. Owned by one test or fixture; not shared between processes.
class ScratchFolder final
{
public:
    // The folder name starts with the prefix and ends with a unique suffix. Throws
    // boost::filesystem::filesystem_error when it cannot be made.
    explicit ScratchFolder(const std::string& prefix = "zandrel-test");
    ~ScratchFolder();

    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const boost::filesystem::path& GetPath() const { return mPath; }
    // The path of relativePath inside the folder, as text; nothing is made.
    std::string Join(const std::string& relativePath) const;

    // Makes a subfolder (and its parents) and returns its path.
    boost::filesystem::path MakeFolder(const std::string& relativePath) const;

    // Writes a file below the folder, making its parent folders, and returns its path.
    boost::filesystem::path WriteFile(const std::string& relativePath, const std::string& contents) const;

private:
    boost::filesystem::path mPath;
};

// Whole contents of a file; empty when it cannot be read.
std::string ReadWholeFile(const boost::filesystem::path& path);

} // namespace Zandrel::Test
