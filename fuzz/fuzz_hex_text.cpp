// SPDX-License-Identifier: Apache-2.0

// hex2ch and str2num over any text, ch2hex / l_itohex over any bytes and
// values, each checked against the conversion rules; ch2hex then hex2ch must
// give the bytes back.
#include "fuzz_support.h"

#include "devcrypt.h"

#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    dcfuzz::Input in(data, size);
    const int value = static_cast<int>(in.u32());
    auto text = in.rest();
    auto src = dcfuzz::text_of(text);
    const std::size_t len = std::strlen(src.get());

    // hex2ch writes exactly len / 2 bytes: an exact-size output buffer.
    auto out = dcfuzz::alloc(len / 2);
    DC_FUZZ_CHECK(hex2ch(src.get(), out.get()) == 0);
    for (std::size_t i = 0; i < len / 2; ++i) {
        const char pair[3] = {src[2 * i], src[2 * i + 1], '\0'};
        const long v = std::strtol(pair, nullptr, 16);
        DC_FUZZ_CHECK(out[i] == static_cast<unsigned char>(v & 0xFF));
    }
    DC_FUZZ_CHECK(hex2ch(nullptr, out.get()) == -1);
    DC_FUZZ_CHECK(hex2ch(src.get(), nullptr) == -1);

    // str2num: value * 10 + (code - 48) for every character, wrapping.
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < len; ++i) {
        acc = acc * 10U + (static_cast<std::uint32_t>(static_cast<unsigned char>(src[i])) - 48U);
    }
    DC_FUZZ_CHECK(str2num(src.get()) == static_cast<int>(acc));
    DC_FUZZ_CHECK(str2num(nullptr) == 0);

    // ch2hex of the raw input: 2n upper-case digits and a NUL, and back.
    auto bytes = dcfuzz::copy_of(text);
    auto hex = dcfuzz::alloc<char>(2 * text.size() + 1);
    DC_FUZZ_CHECK(ch2hex(bytes.get(), hex.get(), static_cast<int>(text.size())) == 0);
    DC_FUZZ_CHECK(std::strlen(hex.get()) == 2 * text.size());
    for (std::size_t i = 0; i < 2 * text.size(); ++i) {
        const char c = hex[i];
        DC_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    }
    auto back = dcfuzz::alloc(text.size());
    DC_FUZZ_CHECK(hex2ch(hex.get(), back.get()) == 0);
    DC_FUZZ_CHECK(text.empty() || std::memcmp(back.get(), bytes.get(), text.size()) == 0);

    // l_itohex: a digit for 0..15, 255 for anything else.
    const int digit = l_itohex(value);
    if (value >= 0 && value <= 9) {
        DC_FUZZ_CHECK(digit == '0' + value);
    } else if (value >= 10 && value <= 15) {
        DC_FUZZ_CHECK(digit == 'A' + value - 10);
    } else {
        DC_FUZZ_CHECK(digit == 255);
    }
    return 0;
}
