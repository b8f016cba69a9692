// Base64 codec: the standard alphabet with "=" padding, no line breaks.
//
// The encoder works on whole 3-byte groups with one table lookup per 12 bits
// (two characters). The decoder reads whole 4-character groups through four
// derived tables whose entries already sit at their place in the 3 output
// bytes, ORs them and checks the out-of-alphabet bit once per run of groups;
// only a run that holds a "=" or a bad character is redone group by group with
// the exact rules.

// The precondition checks stop the process in every build type.
#undef NDEBUG
#include <cassert>

#include "internal/devcrypt_internal.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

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

// Every 12-bit value -> its two characters.
constexpr std::array<std::array<char, 2>, 4096> kEncodePairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (std::size_t v = 0; v < t.size(); ++v) {
        t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    }
    return t;
}();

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

inline std::uint32_t group_word(const unsigned char *s) noexcept
{
    return kDecodeAt[0][s[0]] | kDecodeAt[1][s[1]] | kDecodeAt[2][s[2]] | kDecodeAt[3][s[3]];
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

constexpr std::size_t kRun = 4; // groups checked together on the fast path

} // namespace

DEVCRYPT_API int b64_encode(char *dst, int dstlen, const unsigned char *src, int srclen)
{
    assert(dst != NULL && dstlen > 0 && srclen >= 0); // NOLINT(modernize-use-nullptr)
    if (src == nullptr) {
        return 0;
    }
    const auto n = static_cast<std::uint32_t>(srclen);
    const std::uint64_t need = 4 * std::uint64_t{(n + 2) / 3};
    if (static_cast<std::uint64_t>(dstlen) <= need) {
        return -1;
    }

    const unsigned char *in = src;
    char *out = dst;
    for (std::uint32_t left = n / 3; left != 0; --left) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, kEncodePairs[v >> 12].data(), 2);
        std::memcpy(out + 2, kEncodePairs[v & 0xFFFU].data(), 2);
        in += 3;
        out += 4;
    }
    switch (n % 3) {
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
    assert(dst != NULL && dstlen > 0); // NOLINT(modernize-use-nullptr)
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
    // Fast path: runs of kRun groups with at least one group behind them, so
    // the fourth byte of each 32-bit store lands where the next group writes.
    while (g + kRun < groups) {
        const unsigned char *s = text + 4 * g;
        std::array<std::uint32_t, kRun> w{};
        std::uint32_t bad = 0;
        for (std::size_t i = 0; i < kRun; ++i) {
            w[i] = group_word(s + 4 * i);
            bad |= w[i];
        }
        if ((bad & kBad) != 0) {
            break; // a "=" or a bad character: finish group by group
        }
        for (std::size_t i = 0; i < kRun; ++i) {
            std::memcpy(out + 3 * i, &w[i], sizeof w[i]);
        }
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
