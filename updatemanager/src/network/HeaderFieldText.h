#pragma once

#include <string>

namespace Zandrel::UpdateManager
{

// The rules a request header field must meet before it is written into a request. A CR or LF in
// a name or value would end the field's line early and let the rest of the text stand as fields
// of its own; the other control characters are refused as HTTP refuses them.

// A field name is a non-empty HTTP token: letters, digits and !#$%&'*+-.^_`|~ only.
bool IsValidHeaderFieldName(const std::string& name);

// A field value holds no control character but the horizontal tab, which HTTP allows inside a
// value: no CR, LF, NUL, other byte below 0x20, nor DEL. Bytes from 0x80 up are left alone.
bool IsValidHeaderFieldValue(const std::string& value);

bool IsValidHeaderField(const std::string& name, const std::string& value);

// The text with every control character written as \xHH, so that a refused name can be named in
// a log line without breaking it.
std::string EscapeControlCharacters(const std::string& text);

} // namespace Zandrel::UpdateManager
