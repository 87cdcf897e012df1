#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Zandrel::UpdateManager
{
// Removes the folder name (in the open folder at) and everything in it, at any depth, with no
// more than a few descriptors open and without following a link. It never leaves at's file system:
// a volume mounted anywhere inside stays in place, whole, with the folders that lead to it. A
// folder inside that its mode closes to its owner is opened to its owner first: the tree is this
// user's, moved aside whole. Whatever stays is logged as a warning naming it (shownAs is the
// tree's path in the log). True when the tree is gone.
bool RemoveTree(int at, const std::string& name, const std::string& shownAs);

// Logs, as a warning, that path stays where a removal was to take it away, and why: what it
// removes for an update that has succeeded, which stands all the same.
void WarnLeftInPlace(const boost::filesystem::path& path, const std::string& why);

} // namespace Zandrel::UpdateManager
