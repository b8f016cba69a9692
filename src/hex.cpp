// SPDX-License-Identifier: Apache-2.0

// Hex and decimal text: bytes to upper-case hex digits and back, decimal text
// to an int, and an empty diagnostic hook. No state, no allocation.
#include "internal/devcrypt_internal.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

// The upper-case digit of a value from 0 to 15; 255 for any other value.
constexpr int hex_digit(int value) noexcept
{
    if (value >= 0 && value <= 9) {
        return '0' + value;
    }
    if (value >= 10 && value <= 15) {
        return 'A' + (value - 10);
    }
    return 255;
}

// The digit pair of every byte value, high digit first.
constexpr auto kHexPairs = [] {
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t b = 0; b < pairs.size(); ++b) {
        const auto v = static_cast<int>(b);
        pairs[b] = {static_cast<char>(hex_digit(v >> 4)), static_cast<char>(hex_digit(v & 15))};
    }
    return pairs;
}();

} // namespace

namespace devcrypt {

// Bytes to digits with no branch per digit: by table, each byte's two digits
// one lookup, and where every processor of the target has 16-byte vector
// registers (SSE2 on x86-64), sixteen bytes at a time.
char *write_hex(std::span<const unsigned char> bytes, char *dst) noexcept
{
    const std::size_t n = bytes.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes a round, in the compiler's vectors (SSE2 registers
    // here), each nibble v as '0' + v, and 7 more past 9.
    using Vec = unsigned char __attribute__((vector_size(16)));
    using Signed = signed char __attribute__((vector_size(16))); // SSE2 compares signed bytes
    const auto digits = [](Vec v) {
        return v + '0' + (reinterpret_cast<Vec>(reinterpret_cast<Signed>(v) > 9) & ('A' - '9' - 1));
    };
    for (; i + 16 <= n; i += 16) {
        Vec b;
        std::memcpy(&b, bytes.data() + i, sizeof b);
        const Vec high = digits(b >> 4);
        const Vec low = digits(b & 15);
        const Vec first = __builtin_shufflevector(high, low, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5,
                                                  21, 6, 22, 7, 23);
        const Vec second = __builtin_shufflevector(high, low, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28,
                                                   13, 29, 14, 30, 15, 31);
        std::memcpy(dst + 2 * i, &first, sizeof first);
        std::memcpy(dst + 2 * i + 16, &second, sizeof second);
    }
#else
    // Eight bytes a round: the loop's own work is well under a lookup.
    for (; i + 8 <= n; i += 8) {
        const auto eight = bytes.subspan(i, 8);
        char *to = dst + 2 * i;
        std::memcpy(to, kHexPairs[eight[0]].data(), 2);
        std::memcpy(to + 2, kHexPairs[eight[1]].data(), 2);
        std::memcpy(to + 4, kHexPairs[eight[2]].data(), 2);
        std::memcpy(to + 6, kHexPairs[eight[3]].data(), 2);
        std::memcpy(to + 8, kHexPairs[eight[4]].data(), 2);
        std::memcpy(to + 10, kHexPairs[eight[5]].data(), 2);
        std::memcpy(to + 12, kHexPairs[eight[6]].data(), 2);
        std::memcpy(to + 14, kHexPairs[eight[7]].data(), 2);
    }
#endif
    for (; i < n; ++i) {
        std::memcpy(dst + 2 * i, kHexPairs[bytes[i]].data(), 2);
    }
    return dst + 2 * n;
}

} // namespace devcrypt

DEVCRYPT_API int l_itohex(int value)
{
    return hex_digit(value);
}

DEVCRYPT_API int ch2hex(const unsigned char *src, char *dst, int len)
{
    if (src == nullptr || dst == nullptr) {
        return -1;
    }
    const std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
    *devcrypt::write_hex(std::span(src, n), dst) = '\0';
    return 0;
}

// Each pair goes through strtol on its own, so its leniency holds pair by
// pair: leading blanks and a sign are accepted, reading stops at the first
// non-digit, and only the low 8 bits of the value are kept.
DEVCRYPT_API int hex2ch(const char *src, unsigned char *dst)
{
    if (src == nullptr || dst == nullptr) {
        return -1;
    }
    const std::size_t pairs = std::strlen(src) / 2;
    for (std::size_t i = 0; i < pairs; ++i) {
        const char pair[3] = {src[2 * i], src[2 * i + 1], '\0'};
        const long v = std::strtol(pair, nullptr, 16);
        dst[i] = static_cast<unsigned char>(static_cast<unsigned long>(v) & 0xFFU);
    }
    return 0;
}

// Every character counts as its code minus '0'; unsigned arithmetic gives
// the 32-bit wrap without undefined behaviour.
DEVCRYPT_API int str2num(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    std::uint32_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        const auto c = static_cast<std::uint32_t>(static_cast<unsigned char>(*p));
        value = value * 10U + (c - 48U);
    }
    return static_cast<int>(value);
}

DEVCRYPT_API void printf_buff(const char * /*label*/, const void * /*buf*/, int /*len*/) {}
