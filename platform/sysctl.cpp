/*
 * Answers the single supported kernel-state query with 0, unless ZANDREL_PROC_TRANSLATED overrides
 * the value or makes the query fail. The name and write checks come first, then the override, then
 * the real call's two-step size protocol: ask for the length with a null buffer, then read into a
 * buffer at least that long.
 */
#include "platform/sysctl.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr char kTranslatedName[] = "sysctl.proc_translated";
constexpr char kSettingName[] = "ZANDREL_PROC_TRANSLATED";
constexpr char kErrorPrefix[] = "errno:";

int Fail(int error)
{
    errno = error;
    return -1;
}

// Reads a whole decimal int; false for anything else.
bool ReadInt(const char* text, long& value)
{
    if (text == nullptr || *text == '\0')
    {
        return false;
    }
    char* end = nullptr;
    // Cleared so that an ERANGE left by an earlier call is not taken for strtol's.
    errno = 0;
    value = std::strtol(text, &end, 10);
    // Example: "12x" stops at 'x' and fails; "4294967296" is outside the int range and fails.
    return errno == 0 && *end == '\0' && value >= INT32_MIN && value <= INT32_MAX;
}
} // namespace

int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t /*newlen*/)
{
    if (name == nullptr || std::strcmp(name, kTranslatedName) != 0)
    {
        return Fail(ENOENT);
    }
    if (newp != nullptr)
    {
        return Fail(EPERM);
    }

    std::int32_t value = 0;
    if (const char* setting = std::getenv(kSettingName); setting != nullptr && *setting != '\0')
    {
        long number = 0;
        // The -1 drops the terminating NUL, so only the prefix characters are compared.
        if (std::strncmp(setting, kErrorPrefix, sizeof(kErrorPrefix) - 1) == 0)
        {
            const bool read = ReadInt(setting + sizeof(kErrorPrefix) - 1, number);
            // "errno:13" fails with 13; "errno:0", "errno:-1" or "errno:x" fail with EINVAL.
            return Fail(read && number > 0 ? static_cast<int>(number) : EINVAL);
        }
        if (!ReadInt(setting, number))
        {
            return Fail(EINVAL);
        }
        value = static_cast<std::int32_t>(number);
    }

    // Because the override is read first, a failing "errno:" setting wins even over a call with a
    // null length pointer.
    if (oldlenp == nullptr)
    {
        return Fail(EINVAL);
    }
    // The size query: only the length is reported, and nothing is copied.
    if (oldp == nullptr)
    {
        *oldlenp = sizeof(value);
        return 0;
    }
    if (*oldlenp < sizeof(value))
    {
        return Fail(ENOMEM);
    }
    std::memcpy(oldp, &value, sizeof(value));
    *oldlenp = sizeof(value);
    return 0;
}
