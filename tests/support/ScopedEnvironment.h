/*
 * Changes one environment variable for an object's lifetime: the constructor saves any current
 * value, then sets or removes it, and the destructor restores that value, or removes the variable
 * when there was none.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace Zandrel::Test
{

// Sets an environment variable for a scope, and puts back what was there.
class ScopedEnvironment final
{
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : mName(name)
    {
        if (const char* old = std::getenv(name))
            mOld = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (mOld)
            setenv(mName, mOld->c_str(), 1);
        else
            unsetenv(mName);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name's characters must outlive the object.
    const char* mName;
    std::optional<std::string> mOld;
};

} // namespace Zandrel::Test
