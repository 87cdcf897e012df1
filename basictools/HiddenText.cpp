/*
 * XOR with a KeyStream of the same seed undoes HideText, since both draw the identical byte
 * sequence.
 */
#include "basictools/HiddenText.h"

namespace Zandrel
{

std::string RevealBytes(const unsigned char* bytes, size_t size, uint32_t seed)
{
    std::string text(size, '\0');
    KeyStream keys(seed);
    for (size_t index = 0; index < size; ++index)
        text[index] = static_cast<char>(bytes[index] ^ keys.Next());
    return text;
}

} // namespace Zandrel
