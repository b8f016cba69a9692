// SPDX-License-Identifier: Apache-2.0

// The devcrypt command's base64 stream over any text, stretched so that its
// buffer boundaries fall anywhere: it must agree with one decoding of the
// whole text without white space, where "=" may end only the last group, and
// fail only with a message naming its input.
#include "tool_buffers.h"

#include "b64_stream.h"
#include "devcrypt.h"

#include <new>
#include <optional>

namespace {

bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The whole text decoded at once; nothing when it is not one base64 text.
std::optional<std::vector<unsigned char>> reference(const std::vector<unsigned char> &text)
{
    std::vector<char> chars;
    for (const unsigned char c : text) {
        if (!is_space(c)) {
            chars.push_back(static_cast<char>(c));
        }
    }
    const std::size_t n = chars.size();
    if (n % 4 != 0) {
        return std::nullopt;
    }
    if (n == 0) {
        return std::vector<unsigned char>{};
    }
    std::vector<unsigned char> out(n / 4 * 3 + 8);
    const int got =
        b64_decode(out.data(), static_cast<int>(out.size()), chars.data(), static_cast<int>(n));
    const std::size_t want = n / 4 * 3 - static_cast<std::size_t>(chars[n - 1] == '=') -
                             static_cast<std::size_t>(chars[n - 2] == '=');
    if (got < 0 || static_cast<std::size_t>(got) != want) {
        return std::nullopt;
    }
    out.resize(want);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static constexpr char kFills[] = {' ', '\n', '\t', '\r', '\v', '\f'};
    dcfuzz::Input in(data, size);
    const std::uint8_t sel = in.u8();
    const std::size_t lead = (sel & 1) != 0 ? std::size_t{in.u16()} * 4 : 0;
    const char fill = kFills[(sel >> 1 & 7) % sizeof kFills];
    const std::size_t times = 1 + (sel >> 4);
    const std::vector<unsigned char> text = dcfuzz::stretched(in.rest(), lead, fill, times);
    const auto expected = reference(text);
    try {
        dcfuzz::MemorySource source(text);
        dcfuzz::VectorSink sink;
        dcfuzz::CheckedMeter meter(text.size());
        const std::uint64_t read = tool::decode_base64_stream(
            source, "input", [&sink](std::span<const unsigned char> b) { sink.write(b); }, meter);
        DC_FUZZ_CHECK(read == text.size());
        DC_FUZZ_CHECK(expected.has_value());
        DC_FUZZ_CHECK(sink.bytes == *expected);
    } catch (const tool::Error &e) {
        dcfuzz::check_input_failure(e);
        DC_FUZZ_CHECK(!expected.has_value());
    } catch (const std::bad_alloc &) {
    }
    return 0;
}
