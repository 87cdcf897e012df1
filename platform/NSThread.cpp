/*
 * Gives the thread and string classes their behaviour. A string is built only from well-formed
 * UTF-8. setName cuts the name to the system's 15-byte limit on a character boundary before
 * passing it to pthread naming, so the cut never splits a sequence.
 */
#include "platform/NSThread.h"

#include <pthread.h>

namespace
{
// The platform's 16-byte thread-name limit, less the terminating zero.
constexpr std::size_t MaxThreadNameBytes = 15;

// Length of the UTF-8 sequence that starts with lead, 0 when lead cannot start one.
std::size_t SequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    // C0 and C1 are left out because they could only start overlong two-byte forms; F5 and above
    // would lead past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

bool IsValidUtf8(const unsigned char* text, std::size_t length)
{
    std::size_t i = 0;
    while (i < length)
    {
        const unsigned char lead = text[i];
        const std::size_t size = SequenceLength(lead);
        if (size == 0 || i + size > length)
            return false;
        for (std::size_t k = 1; k < size; ++k)
        {
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
        }
        const unsigned char second = size > 1 ? text[i + 1] : 0;
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
            (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
            return false; // overlong forms, surrogates, beyond U+10FFFF
        i += size;
    }
    return true;
}

// The longest prefix of at most max bytes that ends on a character boundary.
std::string CutAtCharacter(const std::string& text, std::size_t max)
{
    if (text.size() <= max)
        return text;
    std::size_t end = max;
    // text[end] is the first byte left out, and while it continues a sequence the cut moves back.
    // With 14 ASCII bytes followed by a two-byte character and max 15, the cut lands inside that
    // character and the result is the first 14 bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}
} // namespace

std::unique_ptr<NSString> NSString::initWithBytes(const void* bytes, std::size_t length,
                                                  NSStringEncoding encoding)
{
    if (encoding != NSUTF8StringEncoding || (bytes == nullptr && length != 0))
        return nullptr;
    const auto* text = static_cast<const unsigned char*>(bytes);
    if (!IsValidUtf8(text, length))
        return nullptr;
    return std::unique_ptr<NSString>(new NSString(std::string(reinterpret_cast<const char*>(text), length)));
}

NSThread* NSThread::currentThread()
{
    // thread_local gives each thread its own object, destroyed when that thread ends.
    thread_local NSThread current;
    return &current;
}

void NSThread::setName(const NSString* name)
{
    const std::string text = name != nullptr ? CutAtCharacter(name->UTF8String(), MaxThreadNameBytes) : "";
    pthread_setname_np(pthread_self(), text.c_str());
}

std::string NSThread::name() const
{
    // Zeroed so the result is always terminated; a failing call gives an empty name.
    char buffer[MaxThreadNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0)
        return {};
    return buffer;
}
