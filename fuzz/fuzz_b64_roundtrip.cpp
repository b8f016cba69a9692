// SPDX-License-Identifier: Apache-2.0

// Differential: b64_decode of b64_encode gives the bytes back, with the
// length given or as NUL-terminated text, with white space around it; the
// encoder's text is exactly 4 * ceil(n / 3) alphabet characters and needs a
// buffer one larger than that.
#include "fuzz_support.h"

#include "devcrypt.h"

#include <string>

namespace {

constexpr std::size_t kMaxLen = 3000;

bool in_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    dcfuzz::Input in(data, size);
    const std::uint8_t ws = in.u8();
    auto bytes = in.bytes(kMaxLen);
    const std::size_t n = bytes.size();
    auto src = dcfuzz::copy_of(bytes);
    const std::size_t chars = 4 * ((n + 2) / 3);

    auto small = dcfuzz::alloc<char>(chars);
    if (chars > 0) {
        DC_FUZZ_CHECK(
            b64_encode(small.get(), static_cast<int>(chars), src.get(), static_cast<int>(n)) == -1);
    }
    auto text = dcfuzz::alloc<char>(chars + 1);
    const int r =
        b64_encode(text.get(), static_cast<int>(chars + 1), src.get(), static_cast<int>(n));
    DC_FUZZ_CHECK(r == static_cast<int>(chars));
    DC_FUZZ_CHECK(text[chars] == '\0');
    std::size_t pads = 0;
    for (std::size_t i = 0; i < chars; ++i) {
        if (text[i] == '=') {
            ++pads;
            DC_FUZZ_CHECK(i + 2 >= chars);
        } else {
            DC_FUZZ_CHECK(in_alphabet(text[i]) && pads == 0);
        }
    }
    DC_FUZZ_CHECK(pads == (3 - n % 3) % 3);

    // Decoding needs more than three bytes per group. The room behind the n
    // bytes (one to three bytes) keeps its canary.
    constexpr unsigned char kCanary = 0xA5;
    const std::size_t room = chars / 4 * 3 + 1;
    auto back = dcfuzz::alloc(room);
    const auto canary_intact = [&] {
        for (std::size_t i = n; i < room; ++i) {
            if (back[i] != kCanary) {
                return false;
            }
        }
        return true;
    };
    std::memset(back.get(), kCanary, room);
    DC_FUZZ_CHECK(b64_decode(back.get(), static_cast<int>(room), text.get(), r) ==
                  static_cast<int>(n));
    DC_FUZZ_CHECK(n == 0 || std::memcmp(back.get(), src.get(), n) == 0);
    DC_FUZZ_CHECK(canary_intact());
    std::memset(back.get(), kCanary, room);
    DC_FUZZ_CHECK(b64_decode(back.get(), static_cast<int>(room), text.get(), -1) ==
                  static_cast<int>(n));
    DC_FUZZ_CHECK(n == 0 || std::memcmp(back.get(), src.get(), n) == 0);
    DC_FUZZ_CHECK(canary_intact());
    if (chars > 0) {
        DC_FUZZ_CHECK(b64_decode(back.get(), static_cast<int>(room - 1), text.get(), r) == -1);
    }

    // Leading and trailing white space is ignored.
    static const char kSpace[] = " \t\n\v\f\r";
    std::string padded(static_cast<std::size_t>(ws & 3), kSpace[ws % 6]);
    padded.append(text.get(), chars);
    padded.append(static_cast<std::size_t>(ws >> 6), kSpace[(ws >> 3) % 6]);
    auto spaced = dcfuzz::copy_of<char>(
        std::span(reinterpret_cast<const std::uint8_t *>(padded.data()), padded.size()));
    std::memset(back.get(), kCanary, room);
    DC_FUZZ_CHECK(b64_decode(back.get(), static_cast<int>(room), spaced.get(),
                             static_cast<int>(padded.size())) == static_cast<int>(n));
    DC_FUZZ_CHECK(n == 0 || std::memcmp(back.get(), src.get(), n) == 0);
    DC_FUZZ_CHECK(canary_intact());
    return 0;
}
