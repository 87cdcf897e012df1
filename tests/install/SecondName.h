#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace Zandrel::Test
{

// A folder under a second name, bound there for as long as this lives.
class CSecondName
{
public:
    CSecondName(const std::filesystem::path& folder, const std::filesystem::path& name) : mName(name)
    {
        std::filesystem::create_directories(name);
        if (mount(folder.c_str(), name.c_str(), nullptr, MS_BIND, nullptr) != 0)
        {
            mError = "cannot bind a folder under a second name: " + std::string(std::strerror(errno));
            mName.clear();
        }
    }
    ~CSecondName()
    {
        if (!mName.empty())
            umount2(mName.c_str(), MNT_DETACH);
    }
    CSecondName(const CSecondName&) = delete;
    CSecondName& operator=(const CSecondName&) = delete;

    // Why the folder could not be bound; empty when it is.
    const std::string& GetError() const { return mError; }

private:
    std::filesystem::path mName;
    std::string mError;
};

} // namespace Zandrel::Test
