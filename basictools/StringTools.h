#pragma once

#include <cstddef>
#include <limits>
#include <optional>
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

// Reads the UTF-8 character at text[position] and moves position past it. Nothing for an invalid lead
// byte, a truncated sequence, an overlong form, a surrogate or a value above U+10FFFF; position then
// moves past the lead byte and the continuation bytes that follow it (no more than the lead announces).
// Precondition: position < text.size().
std::optional<char32_t> ReadUtf8Character(std::string_view text, std::size_t& position);
