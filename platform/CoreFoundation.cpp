/*
 * Implements a small Core Foundation subset on the filesystem. Strings, file URLs and bundles are
 * heap objects derived from one reference-counted base and handed out through the opaque reference
 * types. Create and Copy functions return new objects with a count of one, and CFRetain and
 * CFRelease move the count, deleting at zero. Constant strings and main-bundle objects live in
 * mutex-guarded maps and are marked immortal, so retain and release leave them alone. Bundles find
 * resources by joining their resource folder with the name asked for.
 */
#include "platform/CoreFoundation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

// Every object is a reference-counted base; constant strings and bundles are never freed.
struct CFObject
{
    // Virtual so that CFRelease can delete any derived object through the base pointer.
    virtual ~CFObject() = default;
    std::atomic<long> mRetainCount{1};
    bool mImmortal = false;
};

struct __CFString final : CFObject
{
    explicit __CFString(std::string text) : mText(std::move(text)) {}
    std::string mText;
};

struct __CFURL final : CFObject
{
    explicit __CFURL(std::string path) : mPath(std::move(path)) {}
    std::string mPath;
};

struct __CFBundle final : CFObject
{
    __CFBundle(std::string folder, std::string resources)
        : mFolder(std::move(folder)), mResources(std::move(resources))
    {
    }
    std::string mFolder;
    std::string mResources;
};

namespace
{
const CFObject* AsObject(CFTypeRef object)
{
    return static_cast<const CFObject*>(object);
}

template <typename T, typename... Args>
T* MakeObject(Args&&... args)
{
    // The object leaves the unique_ptr at once; from then on its only owner is the reference
    // count.
    return std::make_unique<T>(std::forward<Args>(args)...).release();
}

fs::path RunningExecutable()
{
    std::error_code error;
    // Reads the /proc link of the running process; any error yields an empty path.
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

// Bundle folder and resource folder for the process: the ".app" around Contents/MacOS/<exe>,
// else the executable's own folder.
std::pair<std::string, std::string> LocateMainBundle()
{
    // A non-empty ZANDREL_MAIN_BUNDLE wins; an empty one counts as unset.
    if (const char* overridden = std::getenv("ZANDREL_MAIN_BUNDLE"); overridden && *overridden)
    {
        const fs::path folder(overridden);
        return {folder.string(), (folder / "Contents" / "Resources").string()};
    }
    const fs::path exe = RunningExecutable();
    const fs::path macos = exe.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path app = contents.parent_path();
    // For /opt/Foo.app/Contents/MacOS/foo this gives /opt/Foo.app and
    // /opt/Foo.app/Contents/Resources; for /usr/bin/foo both folders are /usr/bin.
    if (macos.filename() == "MacOS" && contents.filename() == "Contents" && app.extension() == ".app")
        return {app.string(), (contents / "Resources").string()};
    return {macos.string(), macos.string()};
}
} // namespace

void CFRelease(CFTypeRef object)
{
    const CFObject* base = AsObject(object);
    if (!base || base->mImmortal)
        return;
    auto* mutableBase = const_cast<CFObject*>(base);
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference,
    // and the unique_ptr deletes the object as its scope closes.
    if (mutableBase->mRetainCount.fetch_sub(1) == 1)
        std::unique_ptr<CFObject> owner(mutableBase);
}

CFTypeRef CFRetain(CFTypeRef object)
{
    if (const CFObject* base = AsObject(object); base && !base->mImmortal)
        const_cast<CFObject*>(base)->mRetainCount.fetch_add(1);
    return object;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding)
{
    if (!text || encoding != kCFStringEncodingUTF8)
        return nullptr;
    return MakeObject<__CFString>(text);
}

Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex size, CFStringEncoding encoding)
{
    if (!text || !buffer || size <= 0 || encoding != kCFStringEncodingUTF8)
        return false;
    const std::string& value = text->mText;
    // The terminating zero needs room too: "abc" needs a size of at least 4.
    if (value.size() + 1 > static_cast<std::size_t>(size))
        return false;
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return true;
}

CFStringRef __CFStringMakeConstantString(const char* text)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<__CFString>> constants;
    std::lock_guard<std::mutex> lock(mutex);
    // Each distinct text gets one object, so CFSTR of equal text returns the same pointer; the map
    // owns these objects until the process exits.
    auto& slot = constants[text];
    if (!slot)
    {
        slot = std::make_unique<__CFString>(text);
        slot->mImmortal = true;
    }
    return slot.get();
}

CFBundleRef CFBundleGetMainBundle()
{
    // One object per folder, kept for the process's life, so that a bundle reference handed out
    // stays valid after ZANDREL_MAIN_BUNDLE changes.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<__CFBundle>> bundles;
    // The location is worked out again on each call, so a change of the environment variable takes
    // effect on the next call.
    auto [folder, resources] = LocateMainBundle();
    // Empty when the executable's path could not be read.
    if (folder.empty())
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = bundles[folder];
    if (!slot)
    {
        slot = std::make_unique<__CFBundle>(folder, resources);
        slot->mImmortal = true;
    }
    return slot.get();
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef name, CFStringRef type,
                                 CFStringRef subfolder)
{
    if (!bundle || !name || name->mText.empty())
        return nullptr;
    std::string fileName = name->mText;
    // With name icon, type png and subfolder img this looks for img/icon.png under the resource
    // folder; an empty type adds no dot.
    if (type && !type->mText.empty())
        fileName += "." + type->mText;
    fs::path path(bundle->mResources);
    if (subfolder && !subfolder->mText.empty())
        path /= subfolder->mText;
    path /= fileName;
    std::error_code error;
    // A filesystem error counts as no such file.
    if (!fs::is_regular_file(path, error))
        return nullptr;
    return MakeObject<__CFURL>(path.string());
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle)
{
    return bundle ? MakeObject<__CFURL>(bundle->mFolder) : nullptr;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style)
{
    if (!url || style != kCFURLPOSIXPathStyle)
        return nullptr;
    return MakeObject<__CFString>(url->mPath);
}
