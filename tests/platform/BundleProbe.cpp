// Prints the main bundle's folder and the path of its "InstallHelper-Info.plist" (or "none"),
// so that a test can run it from inside a bundle laid out on disk.
#include "platform/CoreFoundation.h"

#include <cstdio>

namespace
{
void PrintPath(CFURLRef url)
{
    char buffer[1024] = "none";
    if (url)
    {
        const CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
        CFStringGetCString(path, buffer, sizeof buffer, kCFStringEncodingUTF8);
        CFRelease(path);
        CFRelease(url);
    }
    std::printf("%s\n", buffer);
}
} // namespace

int main()
{
    const CFBundleRef bundle = CFBundleGetMainBundle();
    PrintPath(CFBundleCopyBundleURL(bundle));
    PrintPath(CFBundleCopyResourceURL(bundle, CFSTR("InstallHelper-Info.plist"), nullptr, nullptr));
    return 0;
}
