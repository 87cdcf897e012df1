#pragma once

#include "updatemanager/src/install/KeptAsideRecords.h"

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace Zandrel::UpdateManager
{
// The name of the folder that keeps aside what a writer replaces in one folder: ".unzip-kept-" and
// the writer's token, eight lower-case hexadecimal digits.
std::string GetKeptAsideName(const std::string& token);

// Removes, after a successful extraction, what interrupted writers left kept aside in the folders
// it wrote into. A leftover is exactly what a writer makes to keep files aside: a folder of this
// user's, named as GetKeptAsideName names them, that only its owner may enter, holding only files
// and links, none of the folders that the extraction met, whose writer no longer lives. It is
// judged as opened, and only what was opened is emptied. A kept file or link whose name is free
// beside it is the only copy left of it, and goes back there; the others go. One judge serves the
// whole sweep, so a live writer's token is judged once, whichever folders hold its copies.
class CKeptAsideSweep final
{
public:
    using CIdentities = std::set<std::pair<dev_t, ino_t>>;

    // known: the folders that the extraction met, which are never taken for a leftover.
    CKeptAsideSweep(std::string recordFolder, CIdentities known);

    // Sweeps the open folder, whose path shown names it in the log. A kept link named in heldLinks
    // stays kept aside even where its name is free: new links lead through or to that name, and
    // put back, it would take them wherever it leads, which no one checked.
    void SweepFolder(int folder, const std::set<std::string>& heldLinks,
                     const boost::filesystem::path& shown);

private:
    void RemoveLeftover(int at, const std::string& name, const std::set<std::string>& heldLinks,
                        const boost::filesystem::path& shown);

    std::string mRecordFolder;
    CIdentities mKnown;
    // Made at the first leftover met.
    std::optional<CKeptAsideJudge> mJudge;
};

} // namespace Zandrel::UpdateManager
