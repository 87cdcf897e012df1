#include "platform/ToolStandIns.h"

#include "platform/CoreFoundation.h"

#include <cstdlib>

namespace Zandrel::Platform
{
namespace
{
// The stand-in's base name for a mapped tool, or null.
const char* StandInName(const std::string& program)
{
    // Matching is exact: umount is mapped only by its bare name, the other two only by full path.
    if (program == "/usr/bin/hdiutil")
        return "hdiutil";
    if (program == "umount")
        return "umount";
    if (program == "/usr/bin/open")
        return "open";
    return nullptr;
}

std::string StandInFolder()
{
    const char* folder = std::getenv("ZANDREL_TOOL_STANDINS");
    if (folder && *folder)
        return folder;
    // When the bundle path cannot be had, bundle stays empty and the result is the absolute
    // "/Contents/Helpers".
    std::string bundle;
    if (CFURLRef url = CFBundleCopyBundleURL(CFBundleGetMainBundle()))
    {
        if (CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle))
        {
            char buffer[4096];
            if (CFStringGetCString(path, buffer, sizeof buffer, kCFStringEncodingUTF8))
                bundle = buffer;
            // Both Copy results are owned here and released on every path.
            CFRelease(path);
        }
        CFRelease(url);
    }
    return bundle + "/Contents/Helpers";
}
} // namespace

std::string MapToolStandIn(const std::string& program)
{
    const char* name = StandInName(program);
    return name ? StandInFolder() + "/" + name : program;
}
} // namespace Zandrel::Platform
