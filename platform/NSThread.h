#pragma once

#include <cstddef>
#include <memory>
#include <string>

// The system's string and thread classes, reduced to what thread naming uses.

enum NSStringEncoding : unsigned long
{
    NSUTF8StringEncoding = 4,
};

class NSString final
{
public:
    // Null when bytes are not valid in encoding (only UTF-8 is known here).
    static std::unique_ptr<NSString> initWithBytes(const void* bytes, std::size_t length,
                                                   NSStringEncoding encoding);

    const char* UTF8String() const { return mText.c_str(); }

private:
    explicit NSString(std::string text) : mText(std::move(text)) {}

    std::string mText;
};

// One per thread; currentThread's object belongs to the calling thread and lives as long as it.
class NSThread final
{
public:
    static NSThread* currentThread();

    // Names the thread; null clears the name. The system keeps at most 15 bytes: a longer name is cut
    // at a character boundary, never refused.
    void setName(const NSString* name);
    std::string name() const;

    NSThread() = default;
    NSThread(const NSThread&) = delete;
    NSThread& operator=(const NSThread&) = delete;
};
