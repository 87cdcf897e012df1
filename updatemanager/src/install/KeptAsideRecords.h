#pragma once

#include "platform/FileDescriptor.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zandrel::UpdateManager
{
// What tells a live writer's kept-aside folders from those that a killed writer left. Each
// kept-aside folder's name ends in a token of its writer, and the writer holds an exclusive lock on
// a record named after that token, in a folder of this user's, for as long as it lives; the system
// lets go of it when the process dies. So a kept-aside folder is judged by its own name, whatever
// path or mount reaches it.
//
// A record is only ever removed by whoever holds it exclusively, and a writer only takes up a token
// whose record it made itself: while a sweep holds a record shared, no writer can use its token.

// The records' folder of this user: one for the whole machine, so that every writer and every sweep
// of the user meet in it, whatever their environment.
std::string GetKeptAsideRecordFolder();

// The tokens of one writer and the records it holds.
class KeptAsideRecords final
{
public:
    explicit KeptAsideRecords(std::string folder);
    // As Release.
    ~KeptAsideRecords();
    KeptAsideRecords(const KeptAsideRecords&) = delete;
    KeptAsideRecords& operator=(const KeptAsideRecords&) = delete;

    // A token that no other writer has, its record made and held; empty, with error set, when no
    // record can be made.
    std::string MakeToken(std::string& error);
    const std::string& GetFolder() const { return mFolder; }
    // Removes the records held and lets go of them: call it once nothing kept aside under their
    // tokens is left to put back.
    void Release();

private:
    std::string mFolder;
    Platform::FileDescriptor mFolderDescriptor;
    std::vector<std::pair<std::string, Platform::FileDescriptor>> mHeld;
};

// Tells, for one sweep, which tokens no live writer holds. The record of such a token is held
// shared until the sweep ends, so that no writer starting meanwhile takes the token up; at its end
// the records that no one else holds are removed.
class CKeptAsideJudge final
{
public:
    explicit CKeptAsideJudge(const std::string& folder);
    ~CKeptAsideJudge();
    CKeptAsideJudge(const CKeptAsideJudge&) = delete;
    CKeptAsideJudge& operator=(const CKeptAsideJudge&) = delete;

    // Whether what is kept aside under token belongs to no live writer. False when that cannot be
    // told (no records' folder of this user's, too many tokens held).
    bool IsLeftBehind(const std::string& token);

private:
    Platform::FileDescriptor mFolder;
    // The verdict on each token met: its record held, or none for a live writer's.
    std::map<std::string, std::optional<Platform::FileDescriptor>> mVerdicts;
    std::size_t mHeldCount = 0;
};

} // namespace Zandrel::UpdateManager
