// SPDX-License-Identifier: Apache-2.0

// Hex and decimal text: bytes to upper-case hex digits and back, decimal text
// to an int, and an empty diagnostic hook. No state, no allocation.
#include "internal/devcrypt_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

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

} // namespace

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
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned b = src[i];
        dst[2 * i] = static_cast<char>(hex_digit(static_cast<int>(b >> 4)));
        dst[2 * i + 1] = static_cast<char>(hex_digit(static_cast<int>(b & 15U)));
    }
    dst[2 * n] = '\0';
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
