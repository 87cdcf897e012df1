/*
 * Gives each test a uniquely named folder under the temporary folder that lasts as long as the
 * object, with helpers that place folders and files inside it and read files back.
 */
#include "support/ScratchFolder.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace Zandrel::Test
{

ScratchFolder::ScratchFolder(const std::string& prefix)
    : mPath(fs::temp_directory_path() / fs::unique_path(prefix + "-%%%%-%%%%-%%%%"))
{
    fs::create_directories(mPath);
}

ScratchFolder::~ScratchFolder()
{
    boost::system::error_code error;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(mPath, error);
}

std::string ScratchFolder::Join(const std::string& relativePath) const
{
    return (mPath / relativePath).string();
}

fs::path ScratchFolder::MakeFolder(const std::string& relativePath) const
{
    const fs::path folder = mPath / relativePath;
    fs::create_directories(folder);
    return folder;
}

fs::path ScratchFolder::WriteFile(const std::string& relativePath, const std::string& contents) const
{
    const fs::path file = mPath / relativePath;
    fs::create_directories(file.parent_path());
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << contents;
    return file;
}

std::string ReadWholeFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream contents;
    // When the file could not be opened nothing is copied, so the result is empty.
    contents << in.rdbuf();
    return contents.str();
}

} // namespace Zandrel::Test
