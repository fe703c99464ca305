// What the index keeps of each name besides its text, a summary of the
// bytes it holds, and the bit helpers that building, scanning and ranking
// share; inline, as each runs in a loop over the names.

#pragma once

#include <QtGlobal>

#include <array>

namespace suggestion {

// Which bit of a name's summary stands for a byte: the small letters, the
// digits and the space have one each, so that a query of one of them is
// decided by the summary alone; every other byte shares one of the rest.
inline constexpr int first_byte_shift = 56;
inline constexpr std::array<quint64, 256> byte_bits = [] {
    std::array<quint64, 256> bits{};
    for (int b = 0; b < 256; ++b) {
        int bit = 37 + b % (first_byte_shift - 37);
        if (b >= 'a' && b <= 'z')
            bit = b - 'a';
        else if (b >= '0' && b <= '9')
            bit = 26 + (b - '0');
        else if (b == ' ')
            bit = 36;
        bits[b] = quint64(1) << bit;
    }
    return bits;
}();

constexpr bool has_own_bit(unsigned char b)
{
    return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == ' ';
}

// std::popcount() without the POPCNT instruction, which a generic x86-64
// build may not use: the compiler would call a library function instead.
inline int bit_count(quint64 bits)
{
    bits -= (bits >> 1) & 0x5555555555555555ULL;
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return int((bits * 0x0101010101010101ULL) >> 56);
}

inline void prefetch(const void *address)
{
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    Q_UNUSED(address);
#endif
}

} // namespace suggestion
