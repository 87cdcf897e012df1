#pragma once

#include <string>

namespace SpecialFolders
{
// Index into the table of well-known folders. Unscoped so that SpecialFolder::Desktop is an int index.
enum SpecialFolder : int
{
    Data = 0,           // "/Library/"
    ProgramFiles86 = 1, // none here: empty
    ProgramFiles64 = 2, // none here: empty
    Desktop = 3,        // "~/Desktop/"
    Downloads = 4,      // "~/Downloads/"
    Home = 5,           // "~/"
    SystemDrive = 6,    // "/"
    Documents = 7,      // "~/Documents/"
};
} // namespace SpecialFolders
using SpecialFolders::SpecialFolder;

// False for an index outside 0..7 (out is left as it was). A leading "~" becomes $HOME when HOME is set.
bool GetSpecialFolder(SpecialFolder folder, std::string& out);

// Full path of the executable module holding this code; empty (and "dladdr failed" on stderr) when the
// loader cannot tell.
std::string GetDyLibFullPath();

// Trailing "/" and "\" dropped, then the text before the last "/"; empty when there is none.
std::string GetParentFolder(const std::string& path);

std::string GetPathSeparator();
