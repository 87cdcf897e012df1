#pragma once

// Core Foundation: the subset the system calls (bundle resources, URLs, strings, release).
//
// Objects follow the Create/Copy rule: what a Create or Copy function returns is owned by the
// caller and released with CFRelease; CFBundleGetMainBundle and CFSTR return objects that are
// never released. Safe to call from any thread.
//
// The main bundle is the ".app" folder around the running executable (Contents/MacOS/...), its
// resources in Contents/Resources. An executable outside a bundle has its own folder as main
// bundle and resource folder. The environment variable ZANDREL_MAIN_BUNDLE, when set, names the
// main bundle's folder instead (tests switch bundles with it).

#include <cstdint>
#include <utility>

using Boolean = unsigned char;
using CFIndex = long;
using CFStringEncoding = std::uint32_t;
using CFTypeRef = const void*;

struct __CFString;
struct __CFURL;
struct __CFBundle;
struct __CFAllocator;
struct __CFError;
using CFStringRef = const __CFString*;
using CFURLRef = const __CFURL*;
using CFBundleRef = __CFBundle*;
using CFAllocatorRef = const __CFAllocator*;
using CFErrorRef = __CFError*;

enum CFURLPathStyle : CFIndex
{
    kCFURLPOSIXPathStyle = 0
};

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

void CFRelease(CFTypeRef object);
CFTypeRef CFRetain(CFTypeRef object);

// Returns null when text is null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
// False when the text and its terminating zero do not fit in size bytes, or for another encoding.
Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex size, CFStringEncoding encoding);
// A constant string that lives as long as the process; CFRelease ignores it.
CFStringRef __CFStringMakeConstantString(const char* text);
#define CFSTR(text) __CFStringMakeConstantString("" text "")

CFBundleRef CFBundleGetMainBundle();
// The URL of the named resource (name plus "." and type when type is given) in the bundle's
// resource folder or its subfolder; null when no such file exists.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef name, CFStringRef type,
                                 CFStringRef subfolder);
// The bundle's own folder.
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);

// Returns null for another path style.
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style);

namespace Zandrel::Platform
{
// Ours, not Core Foundation's: sole owner of one object that a Create or Copy function returned,
// released with CFRelease when the owner goes. Movable, not copyable.
template <typename Ref>
class CFOwner final
{
public:
    explicit CFOwner(Ref object = nullptr) : mObject(object) {}
    ~CFOwner() { Reset(); }
    CFOwner(CFOwner&& other) noexcept : mObject(std::exchange(other.mObject, nullptr)) {}
    CFOwner& operator=(CFOwner&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.mObject, nullptr));
        return *this;
    }
    CFOwner(const CFOwner&) = delete;
    CFOwner& operator=(const CFOwner&) = delete;

    Ref Get() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

    // Releases the object held (if any) and takes object.
    void Reset(Ref object = nullptr)
    {
        if (mObject && mObject != object)
            CFRelease(mObject);
        mObject = object;
    }

private:
    Ref mObject;
};
} // namespace Zandrel::Platform
