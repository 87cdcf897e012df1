#pragma once

#include "basictools/Log.h"

namespace Zandrel::UpdateManager
{

// Every line of the scanner and its version finders belongs to the update manager's category.
inline constexpr CLogChannel kScannerLog{"update_manager"};

} // namespace Zandrel::UpdateManager
