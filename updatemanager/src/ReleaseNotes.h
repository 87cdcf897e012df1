#pragma once

#include <string>

namespace Zandrel::UpdateManager
{

struct ProductKey;

// The fixed style block written above the release notes (seven lines, no final newline).
extern const char* const kReleaseNotesStyle;

// The notes with curly double and single quotes replaced by straight ones.
// Throws std::invalid_argument when the notes are not valid UTF-8.
std::string StraightenQuotes(const std::string& notesUtf8);

// Writes the style block, two newlines and the straightened notes into
// <folder>/<type>_<sku>.html, creating folder (one level) when only its parent exists.
// Returns the file's "file://" URL, percent-encoded; empty when folder's parent does not exist or the
// file cannot be opened. Throws boost::filesystem::filesystem_error on a file-system failure and
// std::invalid_argument for notes that are not valid UTF-8.
std::string WriteReleaseNotes(const std::string& folder, const ProductKey& key, const std::string& notesUtf8);

} // namespace Zandrel::UpdateManager
