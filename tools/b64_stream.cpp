// SPDX-License-Identifier: Apache-2.0

#include "b64_stream.h"

#include "common.h"
#include "devcrypt.h"

#include <cstddef>
#include <cstring>

namespace tool {

namespace {

// Base64 characters decoded per call: whole groups of four.
constexpr std::size_t kText = std::size_t{4} * 32 * 1024;
constexpr std::size_t kTextBytes = kText / 4 * 3;

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::uint64_t decode_base64_stream(ByteSource &in, const std::string &what,
                                   const std::function<void(std::span<const unsigned char>)> &sink,
                                   ProgressMeter &progress)
{
    // The text and its bytes may be plaintext (b64 decode): wiped buffers.
    const WipedHeap raw = wiped_heap(kText);
    const WipedHeap text_mem = wiped_heap(kText + 8); // the groups held back, and a piece
    const WipedHeap bytes = wiped_heap(kTextBytes + 8);
    char *text = text_mem.get<char>();
    const auto damaged = [&what](const char *why) { fail(what + ": damaged file: " + why); };

    // Decodes n characters (whole groups); only the last region may end in "=".
    auto decode = [&](std::size_t n, bool last) {
        const int got =
            b64_decode(bytes.get(), static_cast<int>(bytes.size()), text, static_cast<int>(n));
        std::size_t want = n / 4 * 3;
        if (last) {
            want -= static_cast<std::size_t>(text[n - 1] == '=') +
                    static_cast<std::size_t>(text[n - 2] == '=');
        }
        if (got < 0 || static_cast<std::size_t>(got) != want) {
            damaged("not one base64 text (characters outside the alphabet, or padding inside)");
        }
        sink(std::span<const unsigned char>(bytes.get(), want));
    };

    // White space and line breaks anywhere are skipped, as base64 -d does:
    // the library's decoder gets the text without them.
    std::size_t held = 0;
    std::uint64_t count = 0;
    for (;;) {
        const std::size_t n = in.read(std::span(raw.get(), raw.size()));
        count += n;
        progress.update(count);
        for (std::size_t i = 0; i < n; ++i) {
            const char c = raw.get<char>()[i];
            if (!is_space(c)) {
                text[held++] = c;
            }
        }
        if (n < raw.size()) {
            if (held % 4 != 0) {
                damaged("truncated base64 text");
            }
            if (held > 0) {
                decode(held, true);
            }
            return count;
        }
        // Keep the last group back: it may be the padded end of the text.
        std::size_t region = held / 4 * 4;
        region = region >= 4 ? region - 4 : 0;
        if (region > 0) {
            decode(region, false);
        }
        std::memmove(text, text + region, held - region);
        held -= region;
    }
}

} // namespace tool
