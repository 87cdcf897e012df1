#pragma once

#include <optional>
#include <string>

namespace Zandrel::UpdateManager
{

// A boolean written as "1", "0", "true" or "false", white space around it allowed; nothing for any
// other text ("01", "+1", "True" included), so that a caller falls back to its default.
std::optional<bool> ReadBooleanText(const std::string& text);

} // namespace Zandrel::UpdateManager
