// SPDX-License-Identifier: Apache-2.0

// Base64 codec: the standard alphabet with "=" padding, no line breaks.
//
// The encoder works on whole 3-byte groups with one table lookup per 12 bits
// (two characters). The decoder reads whole 4-character groups through four
// derived tables whose entries already sit at their place in the 3 output
// bytes, ORs them and checks the out-of-alphabet bit once per run of groups;
// only a run that holds a "=" or a bad character is redone group by group with
// the exact rules.

#include "internal/devcrypt_internal.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The precondition checks. They stop the process in every build type (NDEBUG
// does not reach them) with the C library's assertion message, but name the
// function by its plain name, as callers of the C interface know it:
//   "prog: file:line: b64_encode: Assertion `expression' failed."
[[noreturn]] __attribute__((cold, noinline)) void
precondition_failed(const char *expr, const char *file, unsigned line, const char *func) noexcept
{
    std::fprintf(stderr, "%s%s%s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
                 program_invocation_short_name[0] != '\0' ? ": " : "", file, line, func, expr);
    std::fflush(stderr);
    std::abort();
}

#define DEVCRYPT_PRECONDITION(expr)                                                                \
    ((expr) ? static_cast<void>(0) : precondition_failed(#expr, __FILE__, __LINE__, __func__))

constexpr std::array<char, 64> kAlphabet = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

constexpr unsigned char kNotInAlphabet = 255;

// Character code 0..127 -> value 0..63, or 255 for everything outside the
// alphabet ("=", white space, NUL, ...). Codes 128..255 are outside too.
constexpr std::array<unsigned char, 128> kDecode = [] {
    std::array<unsigned char, 128> t{};
    t.fill(kNotInAlphabet);
    for (std::size_t v = 0; v < kAlphabet.size(); ++v) {
        t[static_cast<unsigned char>(kAlphabet[v])] = static_cast<unsigned char>(v);
    }
    return t;
}();

inline unsigned value_of(unsigned char c) noexcept
{
    return c < kDecode.size() ? kDecode[c] : kNotInAlphabet;
}

// Every 12-bit value -> its two characters, as a 16-bit word whose bytes in
// memory are the two characters in order.
constexpr std::uint16_t pair_word(char c0, char c1) noexcept
{
    const auto b0 = static_cast<std::uint16_t>(static_cast<unsigned char>(c0));
    const auto b1 = static_cast<std::uint16_t>(static_cast<unsigned char>(c1));
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::uint16_t>(b0 | (b1 << 8));
    } else {
        return static_cast<std::uint16_t>((b0 << 8) | b1);
    }
}

constexpr std::array<std::uint16_t, 4096> kEncodePairs = [] {
    std::array<std::uint16_t, 4096> t{};
    for (std::size_t v = 0; v < t.size(); ++v) {
        t[v] = pair_word(kAlphabet[v >> 6], kAlphabet[v & 63]);
    }
    return t;
}();

// Eight characters for six bytes: the 48 bits at the top of v.
inline std::uint64_t encode_six(std::uint64_t v) noexcept
{
    const std::uint64_t p0 = kEncodePairs[(v >> 52) & 0xFFFU];
    const std::uint64_t p1 = kEncodePairs[(v >> 40) & 0xFFFU];
    const std::uint64_t p2 = kEncodePairs[(v >> 28) & 0xFFFU];
    const std::uint64_t p3 = kEncodePairs[(v >> 16) & 0xFFFU];
    if constexpr (std::endian::native == std::endian::little) {
        return p0 | (p1 << 16) | (p2 << 32) | (p3 << 48);
    } else {
        return (p0 << 48) | (p1 << 32) | (p2 << 16) | p3;
    }
}

// Eight bytes read as a big-endian number.
inline std::uint64_t load_be64(const unsigned char *p) noexcept
{
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap64(v);
    }
    return v;
}

// Decoding tables. The 24 bits of a group n = x0<<18 | x1<<12 | x2<<6 | x3 are
// kept in a 32-bit word laid out so that its first three bytes in memory are
// the three output bytes; the fourth byte carries kBad for a character outside
// the alphabet. kDecodeAt[i][c] is the contribution of character c in place i.
constexpr std::uint32_t word_of(std::uint32_t n) noexcept
{
    if constexpr (std::endian::native == std::endian::little) {
        return ((n >> 16) & 0xFFU) | (n & 0xFF00U) | ((n & 0xFFU) << 16);
    } else {
        return n << 8;
    }
}

constexpr std::uint32_t kBad = std::endian::native == std::endian::little ? 0x01000000U : 0x01U;

constexpr std::array<std::array<std::uint32_t, 256>, 4> kDecodeAt = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::size_t place = 0; place < 4; ++place) {
        const unsigned shift = 18 - 6 * static_cast<unsigned>(place);
        for (std::size_t c = 0; c < 256; ++c) {
            const unsigned v = c < kDecode.size() ? kDecode[c] : kNotInAlphabet;
            t[place][c] = v == kNotInAlphabet ? kBad : word_of(std::uint32_t{v} << shift);
        }
    }
    return t;
}();

inline bool is_white(unsigned char c) noexcept
{
    return c == ' ' || (c >= 9 && c <= 13);
}

// The character at position i (0..7, memory order) of eight loaded at once.
inline unsigned char char_at(std::uint64_t eight, unsigned i) noexcept
{
    const unsigned shift = std::endian::native == std::endian::little ? 8 * i : 56 - 8 * i;
    return static_cast<unsigned char>(eight >> shift);
}

// The word of the group that starts at position `at` of eight characters.
inline std::uint32_t group_word_of(std::uint64_t eight, unsigned at) noexcept
{
    return kDecodeAt[0][char_at(eight, at)] | kDecodeAt[1][char_at(eight, at + 1)] |
           kDecodeAt[2][char_at(eight, at + 2)] | kDecodeAt[3][char_at(eight, at + 3)];
}

// One group by the exact rules. Returns the bytes written (3, or 1 or 2 when
// the group ends the text with "==" or "="), or -1 for a character outside
// the alphabet; *end is set when the group ends decoding.
int decode_group(const unsigned char *s, unsigned char *out, bool *end) noexcept
{
    const unsigned x0 = value_of(s[0]);
    const unsigned x1 = value_of(s[1]);
    if (x0 == kNotInAlphabet || x1 == kNotInAlphabet) {
        return -1;
    }
    out[0] = static_cast<unsigned char>((x0 << 2) | (x1 >> 4));
    if (s[2] == '=' && s[3] == '=') {
        *end = true;
        return 1;
    }
    const unsigned x2 = value_of(s[2]);
    if (x2 == kNotInAlphabet) {
        return -1;
    }
    out[1] = static_cast<unsigned char>(((x1 & 15) << 4) | (x2 >> 2));
    if (s[3] == '=') {
        *end = true;
        return 2;
    }
    const unsigned x3 = value_of(s[3]);
    if (x3 == kNotInAlphabet) {
        return -1;
    }
    out[2] = static_cast<unsigned char>(((x2 & 3) << 6) | x3);
    return 3;
}

constexpr std::size_t kRun = 8; // groups checked together on the fast path

// Six output bytes of two groups as the first six bytes of a 64-bit word.
inline std::uint64_t join_groups(std::uint32_t a, std::uint32_t b) noexcept
{
    if constexpr (std::endian::native == std::endian::little) {
        return std::uint64_t{a} | (std::uint64_t{b} << 24);
    } else {
        return (std::uint64_t{a} << 32) | (std::uint64_t{b} << 8);
    }
}

} // namespace

DEVCRYPT_API int b64_encode(char *dst, int dstlen, const unsigned char *src, int srclen)
{
    // The expression text names NULL, as devcrypt.h states the precondition:
    // the assertion's message shows it as written there.
    // NOLINTNEXTLINE(modernize-use-nullptr)
    DEVCRYPT_PRECONDITION(dst != NULL && dstlen > 0 && srclen >= 0);
    if (src == nullptr) {
        return 0;
    }
    const auto n = static_cast<std::uint32_t>(srclen);
    const std::uint64_t need = 4 * std::uint64_t{(n + 2) / 3};
    if (static_cast<std::uint64_t>(dstlen) <= need) {
        return -1;
    }

    const unsigned char *in = src;
    const unsigned char *const end = src + n;
    char *out = dst;
    // Twelve bytes to sixteen characters per step, reading eight bytes at a
    // time (so at least fourteen must be left).
    while (end - in >= 14) {
        const std::uint64_t w0 = encode_six(load_be64(in));
        const std::uint64_t w1 = encode_six(load_be64(in + 6));
        std::memcpy(out, &w0, sizeof w0);
        std::memcpy(out + 8, &w1, sizeof w1);
        in += 12;
        out += 16;
    }
    while (end - in >= 3) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, &kEncodePairs[v >> 12], 2);
        std::memcpy(out + 2, &kEncodePairs[v & 0xFFFU], 2);
        in += 3;
        out += 4;
    }
    switch (end - in) {
    case 1:
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[(in[0] & 3) << 4];
        out[2] = '=';
        out[3] = '=';
        out += 4;
        break;
    case 2:
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
        out[2] = kAlphabet[(in[1] & 15) << 2];
        out[3] = '=';
        out += 4;
        break;
    default:
        break;
    }
    *out = '\0';
    return static_cast<int>(out - dst);
}

DEVCRYPT_API int b64_decode(unsigned char *dst, int dstlen, const char *src, int srclen)
{
    DEVCRYPT_PRECONDITION(dst != NULL && dstlen > 0); // NOLINT(modernize-use-nullptr)
    if (src == nullptr) {
        return 0;
    }
    const auto *text = reinterpret_cast<const unsigned char *>(src);
    std::size_t len = srclen < 0 ? std::strlen(src) : static_cast<std::size_t>(srclen);
    while (len != 0 && is_white(text[0])) {
        ++text;
        --len;
    }
    while (len != 0 && is_white(text[len - 1])) {
        --len;
    }
    if (len % 4 != 0) {
        return -1;
    }
    const std::size_t groups = len / 4;
    if (groups * 3 >= static_cast<std::size_t>(dstlen)) {
        return -1;
    }

    unsigned char *out = dst;
    std::size_t g = 0;
    // Fast path: runs of kRun groups. Each pair of groups is stored as one
    // 64-bit word whose two spare bytes land where the next pair writes; the
    // last pair of a run stores its six bytes only, so nothing is written
    // past the run's own bytes.
    while (g + kRun <= groups) {
        const unsigned char *s = text + 4 * g;
        std::array<std::uint32_t, kRun> w{};
        std::uint32_t bad = 0;
        for (std::size_t i = 0; i < kRun; i += 2) {
            std::uint64_t eight = 0;
            std::memcpy(&eight, s + 4 * i, sizeof eight);
            w[i] = group_word_of(eight, 0);
            w[i + 1] = group_word_of(eight, 4);
            bad |= w[i] | w[i + 1];
        }
        if ((bad & kBad) != 0) {
            break; // a "=" or a bad character: finish group by group
        }
        for (std::size_t i = 0; i + 2 < kRun; i += 2) {
            const std::uint64_t two = join_groups(w[i], w[i + 1]);
            std::memcpy(out + 3 * i, &two, sizeof two);
        }
        const std::uint64_t last = join_groups(w[kRun - 2], w[kRun - 1]);
        std::memcpy(out + 3 * (kRun - 2), &last, 6);
        out += 3 * kRun;
        g += kRun;
    }
    for (; g < groups; ++g) {
        bool end = false;
        const int got = decode_group(text + 4 * g, out, &end);
        if (got < 0) {
            return -1;
        }
        out += got;
        if (end) {
            break;
        }
    }
    return static_cast<int>(out - dst);
}
