#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Zandrel
{

// Texts that should not stand readable in the program file (the TLS set-up's log texts, the
// built-in certificates and the updater's built-in server) are kept XOR-enciphered with an
// xorshift32 key stream and deciphered when used. This hides them from a look at the binary; it is
// not a secret against a reader of the code. scripts/gen_trusted_certificates.py applies the same
// stream to the certificate data.
class KeyStream final
{
public:
    constexpr explicit KeyStream(uint32_t seed) : mState(seed * 0x9E3779B1u + 0x7F4A7C15u)
    {
        if (mState == 0)
            mState = 1;
    }

    constexpr unsigned char Next()
    {
        mState ^= mState << 13;
        mState ^= mState >> 17;
        mState ^= mState << 5;
        return static_cast<unsigned char>(mState >> 24);
    }

private:
    uint32_t mState;
};

// A text enciphered at compile time: declare it constexpr so that only the enciphered bytes are
// in the program, e.g. constexpr auto kText = HideText("...", 7); then kText.Reveal().
template <size_t N>
struct HiddenText
{
    std::array<unsigned char, N> bytes{};
    uint32_t seed = 0;

    std::string Reveal() const;
};

template <size_t N>
constexpr HiddenText<N - 1> HideText(const char (&text)[N], uint32_t seed)
{
    HiddenText<N - 1> hidden;
    hidden.seed = seed;
    KeyStream keys(seed);
    for (size_t index = 0; index + 1 < N; ++index)
        hidden.bytes[index] =
            static_cast<unsigned char>(static_cast<unsigned char>(text[index]) ^ keys.Next());
    return hidden;
}

// Deciphers size bytes enciphered with the stream of seed.
std::string RevealBytes(const unsigned char* bytes, size_t size, uint32_t seed);

template <size_t N>
std::string HiddenText<N>::Reveal() const
{
    return RevealBytes(bytes.data(), N, seed);
}

} // namespace Zandrel
