#pragma once

#include <locale.h>

namespace Zandrel
{
// Puts the calling thread's character set to UTF-8 while it lives, then restores the thread's
// previous locale. Archive readers turn names marked as UTF-8 into the thread's character set; in
// the C locale a name outside ASCII would not convert and its archive would be refused. Lives on
// the stack of the thread that reads; without a UTF-8 locale on the system it changes nothing.
class CUtf8ThreadLocale final
{
public:
    CUtf8ThreadLocale();
    ~CUtf8ThreadLocale();
    CUtf8ThreadLocale(const CUtf8ThreadLocale&) = delete;
    CUtf8ThreadLocale& operator=(const CUtf8ThreadLocale&) = delete;

private:
    locale_t mLocale;
    locale_t mPrevious = LC_GLOBAL_LOCALE;
};
} // namespace Zandrel
