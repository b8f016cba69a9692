// SPDX-License-Identifier: Apache-2.0

// b64_decode over any text, any source length (given or NUL-terminated) and
// any output size, checked against a direct reading of the decoding rules.
#include "fuzz_support.h"

#include "devcrypt.h"

#include <optional>
#include <vector>

namespace {

constexpr int kBad = 255;

int value_of(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return kBad;
}

bool is_space(unsigned char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

// The expected result; on success *out holds the bytes. nullopt where the
// contents of the output are undefined (malformed text).
int reference(const unsigned char *s, std::size_t n, int dstlen, std::vector<unsigned char> *out)
{
    std::size_t b = 0;
    std::size_t e = n;
    while (b < e && is_space(s[b])) {
        ++b;
    }
    while (e > b && is_space(s[e - 1])) {
        --e;
    }
    std::size_t len = e - b;
    if (len == 0) {
        return 0;
    }
    if (len % 4 != 0 || static_cast<long long>(len / 4) * 3 >= dstlen) {
        return -1;
    }
    for (std::size_t g = b; g < e; g += 4) {
        int x0 = value_of(s[g]);
        int x1 = value_of(s[g + 1]);
        if (x0 == kBad || x1 == kBad) {
            return -1;
        }
        out->push_back(static_cast<unsigned char>(x0 << 2 | x1 >> 4));
        if (s[g + 2] == '=' && s[g + 3] == '=') {
            break;
        }
        int x2 = value_of(s[g + 2]);
        if (x2 == kBad) {
            return -1;
        }
        out->push_back(static_cast<unsigned char>((x1 & 15) << 4 | x2 >> 2));
        if (s[g + 3] == '=') {
            break;
        }
        int x3 = value_of(s[g + 3]);
        if (x3 == kBad) {
            return -1;
        }
        out->push_back(static_cast<unsigned char>((x2 & 3) << 6 | x3));
    }
    return static_cast<int>(out->size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    dcfuzz::Input in(data, size);
    const int dstlen = 1 + in.u16() % 3072;
    const std::uint8_t how = in.u8();
    const std::uint16_t cut = in.u16();
    auto text = in.rest();

    // Length 0..size given, or -1 with a NUL-terminated copy. With a given
    // length the copy holds exactly those characters and no terminator.
    std::size_t n = text.size();
    int srclen = -1;
    dcfuzz::Heap<char> src;
    if ((how & 3) == 0) {
        src = dcfuzz::text_of(text);
        n = std::strlen(src.get());
    } else {
        if ((how & 3) == 2) {
            n = cut % (text.size() + 1);
        }
        src = dcfuzz::copy_of<char>(text.subspan(0, n));
        srclen = static_cast<int>(n);
    }

    constexpr unsigned char kCanary = 0xA5;
    auto dst = dcfuzz::alloc(static_cast<std::size_t>(dstlen));
    std::memset(dst.get(), kCanary, static_cast<std::size_t>(dstlen));
    const int r = b64_decode(dst.get(), dstlen, src.get(), srclen);

    std::vector<unsigned char> want;
    const int expect =
        reference(reinterpret_cast<const unsigned char *>(src.get()), n, dstlen, &want);
    DC_FUZZ_CHECK(r == expect);
    if (r > 0) {
        DC_FUZZ_CHECK(r < dstlen);
        DC_FUZZ_CHECK(std::memcmp(dst.get(), want.data(), want.size()) == 0);
    }
    // Every byte at or past the result keeps its canary: no terminator, no
    // spare bytes of a wide store.
    if (r >= 0) {
        for (int i = r; i < dstlen; ++i) {
            DC_FUZZ_CHECK(dst[static_cast<std::size_t>(i)] == kCanary);
        }
    }

    // A null source is not an error: 0, nothing written.
    unsigned char one = 0x5A;
    DC_FUZZ_CHECK(b64_decode(&one, 1, nullptr, srclen) == 0);
    DC_FUZZ_CHECK(one == 0x5A);
    return 0;
}
