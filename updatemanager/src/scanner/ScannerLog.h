#pragma once

#include "basictools/Log.h"

namespace Zandrel::UpdateManager
{

// Every line of the scanner and its version finders belongs to the update manager's category.
template <typename... Parts>
void LogScanner(int level, const Parts&... parts)
{
    CLog::GetInstance()->Log("update_manager", level, parts...);
}

} // namespace Zandrel::UpdateManager
