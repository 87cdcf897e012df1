#include "updatemanager/src/install/KeptAsideRecords.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace Zandrel::UpdateManager
{
namespace
{
// The records' folder, made when missing; invalid, with error set, unless it is a real folder of
// this user that only its owner may enter.
Platform::FileDescriptor OpenRecordFolder(const std::string& path, std::string& error)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot make " + path + ": " + std::strerror(errno);
        return Platform::FileDescriptor();
    }
    Platform::FileDescriptor folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (!folder || fstat(folder.Get(), &status) != 0)
    {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return Platform::FileDescriptor();
    }
    if (status.st_uid != geteuid())
    {
        error = path + " is another user's";
        return Platform::FileDescriptor();
    }
    // Another user must not take a record away, nor lock one for a writer.
    if ((status.st_mode & 077) != 0 && fchmod(folder.Get(), status.st_mode & 0700) != 0)
    {
        error = "cannot close " + path + " to others: " + std::strerror(errno);
        return Platform::FileDescriptor();
    }
    return folder;
}

// Whether name in folder is the regular file that record has open: a record removed since it was
// opened is no record any more.
bool IsStillTheRecord(int folder, const std::string& name, int record)
{
    struct stat named = {};
    struct stat held = {};
    return fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(record, &held) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Removes the record when no one else holds it; the caller holds it shared or exclusively.
void RemoveUnlessHeld(int folder, const std::string& name, int record)
{
    if (flock(record, LOCK_EX | LOCK_NB) == 0 && IsStillTheRecord(folder, name, record))
        unlinkat(folder, name.c_str(), 0);
}
} // namespace

std::string GetKeptAsideRecordFolder()
{
    return "/tmp/Zandrel.unzip-writers-" + std::to_string(geteuid());
}

KeptAsideRecords::KeptAsideRecords(std::string folder) : mFolder(std::move(folder)) {}

KeptAsideRecords::~KeptAsideRecords()
{
    Release();
}

std::string KeptAsideRecords::MakeToken(std::string& error)
{
    if (!mFolderDescriptor)
    {
        mFolderDescriptor = OpenRecordFolder(mFolder, error);
        if (!mFolderDescriptor)
            return {};
    }
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        char token[9];
        std::snprintf(token, sizeof token, "%08x", static_cast<unsigned>(device()));
        // Only a record made here is taken up: one that exists may be held by a sweep that judged
        // its token left behind.
        Platform::FileDescriptor record(openat(mFolderDescriptor.Get(), token,
                                               O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!record)
        {
            if (errno == EEXIST)
                continue;
            error = "cannot make a record in " + mFolder + ": " + std::strerror(errno);
            return {};
        }
        // A sweep may have opened it between its making and this lock, and may since have removed
        // it: such a record is left to that sweep.
        if (flock(record.Get(), LOCK_EX | LOCK_NB) != 0 ||
            !IsStillTheRecord(mFolderDescriptor.Get(), token, record.Get()))
            continue;
        mHeld.emplace_back(token, std::move(record));
        return token;
    }
    error = "no free record name in " + mFolder;
    return {};
}

void KeptAsideRecords::Release()
{
    for (auto& [name, record] : mHeld)
        if (IsStillTheRecord(mFolderDescriptor.Get(), name, record.Get()))
            unlinkat(mFolderDescriptor.Get(), name.c_str(), 0);
    mHeld.clear();
}

CKeptAsideJudge::CKeptAsideJudge(const std::string& folder)
{
    std::string error;
    mFolder = OpenRecordFolder(folder, error);
}

CKeptAsideJudge::~CKeptAsideJudge()
{
    for (auto& [token, record] : mVerdicts)
        if (record)
            RemoveUnlessHeld(mFolder.Get(), token, record->Get());
}

bool CKeptAsideJudge::IsLeftBehind(const std::string& token)
{
    const auto known = mVerdicts.find(token);
    if (known != mVerdicts.end())
        return known->second.has_value();
    // Records held at once: a killed writer leaves one token, so a few of them cover every sweep.
    constexpr std::size_t kMostHeld = 64;
    if (!mFolder || mHeldCount == kMostHeld)
        return false;
    // A live writer holds its record exclusively for good; another sweep only for the moment in
    // which it removes one, after which the name is free or names a new record.
    constexpr int kTries = 5;
    for (int attempt = 0; attempt < kTries; ++attempt)
    {
        // With no record, no writer holds the token: the one made here keeps any from taking it up.
        Platform::FileDescriptor record(
            openat(mFolder.Get(), token.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!record)
            return false;
        if (flock(record.Get(), LOCK_SH | LOCK_NB) == 0)
        {
            if (!IsStillTheRecord(mFolder.Get(), token, record.Get()))
                continue;
            ++mHeldCount;
            mVerdicts.emplace(token, std::move(record));
            return true;
        }
        if (errno != EWOULDBLOCK)
            return false;
        if (IsStillTheRecord(mFolder.Get(), token, record.Get()))
        {
            if (attempt + 1 == kTries)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    mVerdicts.emplace(token, std::nullopt);
    return false;
}

} // namespace Zandrel::UpdateManager
