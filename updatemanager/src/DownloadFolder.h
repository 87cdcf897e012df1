#pragma once

#include <string>

namespace Zandrel::UpdateManager
{

// Rules of the folder that downloaded installers go to. What lies there is later installed with
// administrator rights, and the folder sits in a folder every user can write ("/tmp"), so it must
// be a real folder of the running user that nobody else can write.

struct DownloadFolderCheck
{
    enum class Result
    {
        Ready,   // a folder of ours that only we can write
        Missing, // absent and not made (its parent folder is missing, or making it was not asked)
        Refused, // unusable: mReason says why (empty when the folder could not be made for no reason given)
    };

    Result mResult = Result::Refused;
    std::string mReason;
};

// Checks the folder without following a symbolic link at its own name: a link, anything but a
// folder, or a folder owned by another user is refused; a folder of ours that others may write is
// made private (0700). With create, a missing folder whose parent is a folder is made, private.
// Never throws.
DownloadFolderCheck PrepareDownloadFolder(const std::string& folder, bool create);

// Joins two path texts with one "/" between them, unless first is empty or ends with one; an empty
// second leaves first unchanged.
std::string JoinPath(const std::string& first, const std::string& second);

// Whether two path texts name the same elements in the same order (repeated and trailing
// separators make no difference; "." and ".." are elements like any other).
bool SamePath(const std::string& first, const std::string& second);

// Whether path names an entry directly inside folder: the folder's elements followed by one name
// that is not "." or "..". A text holding a zero byte is never inside.
bool IsDirectlyInside(const std::string& path, const std::string& folder);

// Whether path may name a product's own downloaded file in folder: directly inside it, and not
// named as a confirm file or as a confirm file's temporary (IsConfirmFileName,
// IsConfirmFileTemporaryName), which belong to the files beside them. A product whose file name
// from the server fails this has no local file: nothing of that name is looked at or removed.
bool IsOwnDownloadPath(const std::string& path, const std::string& folder);

} // namespace Zandrel::UpdateManager
