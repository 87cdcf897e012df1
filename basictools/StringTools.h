#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// Appends the pieces of text to out (out is not cleared). Any-of mode (wholeDelimiter false): every
// character of delimiter separates and empty pieces are never produced. Whole mode: the delimiter text
// separates, empty pieces are kept, a leading delimiter is skipped. At most maxCount pieces.
void Split(std::string_view text, std::vector<std::string>& out, std::string_view delimiter,
           bool wholeDelimiter = false, std::size_t maxCount = std::numeric_limits<std::size_t>::max());

// Replaces every occurrence of from by to, resuming after each inserted to. An empty from changes nothing.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to, bool& changed);
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);
