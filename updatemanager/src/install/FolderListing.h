#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Zandrel::UpdateManager
{

// The type of an entry that a listing of folder gave, as a dirent type (DT_REG, DT_LNK, DT_DIR,
// ...): looked up, without following a link, when the file system did not say.
inline unsigned char GetListedType(int folder, const dirent& item)
{
    if (item.d_type != DT_UNKNOWN)
        return item.d_type;
    struct stat status = {};
    if (fstatat(folder, item.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    if (S_ISREG(status.st_mode))
        return DT_REG;
    if (S_ISLNK(status.st_mode))
        return DT_LNK;
    if (S_ISDIR(status.st_mode))
        return DT_DIR;
    return DT_UNKNOWN;
}

// Calls visit with the listing's descriptor and each entry of the folder name (in at, or a path
// when at is AT_FDCWD) but "." and "..", without following a link at name. False when it is no
// folder or cannot be read.
template <typename Visit>
bool VisitFolder(int at, const char* name, Visit visit)
{
    const int listing = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listing < 0)
        return false;
    DIR* const folder = fdopendir(listing);
    if (!folder)
    {
        close(listing);
        return false;
    }
    while (const dirent* item = readdir(folder))
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            visit(dirfd(folder), *item);
    closedir(folder);
    return true;
}

} // namespace Zandrel::UpdateManager
