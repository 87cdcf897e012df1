/*
 * Gives out the updater's two built-in text settings, each held as a HideText constant and turned
 * into a std::string by Reveal on every call.
 */
#include "updater/UpdaterSettings.h"

#include "basictools/HiddenText.h"

namespace Zandrel::Updater
{

namespace
{
constexpr auto DefaultServerUrl = HideText("https://resources.zandrel.com", 0x5e17u);
constexpr auto AffinityHeaderName = HideText("X-Z-Affinity", 0x2a41u);
} // namespace

std::string GetDefaultServerUrl()
{
    return DefaultServerUrl.Reveal();
}

std::string GetAffinityHeaderName()
{
    return AffinityHeaderName.Reveal();
}

} // namespace Zandrel::Updater
