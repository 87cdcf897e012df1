/*
 * Switches the calling thread to a UTF-8 character-type locale for the object's lifetime.
 */
#include "basictools/Utf8ThreadLocale.h"

namespace Zandrel
{
CUtf8ThreadLocale::CUtf8ThreadLocale() : mLocale(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr))
{
    if (mLocale)
        mPrevious = uselocale(mLocale);
}

CUtf8ThreadLocale::~CUtf8ThreadLocale()
{
    if (!mLocale)
        return;
    // The previous locale is restored before freeing, so the thread never uses a freed locale.
    uselocale(mPrevious);
    freelocale(mLocale);
}
} // namespace Zandrel
