// SPDX-License-Identifier: Apache-2.0

#include "common.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace tool {

// Failures travel as a thrown Error, so the stack unwinds and the owners of keys and buffers on
// the way run their destructors. That is why code in these sources fails through here and does not
// exit directly.
void fail(std::string what)
{
    throw Error{kExitFailure, std::move(what)};
}

void usage_error(std::string what)
{
    throw Error{kExitUsage, std::move(what)};
}

void fail_errno(const std::string &path, const char *doing)
{
    // Saved before anything else: building the message allocates memory, which may change errno. A
    // null or empty doing leaves out the middle part, giving "path: reason".
    const int err = errno;
    std::string msg = path;
    if (doing != nullptr && *doing != '\0') {
        msg += ": cannot ";
        msg += doing;
    }
    msg += ": ";
    msg += std::strerror(err);
    fail(std::move(msg));
}

std::string display_name(const std::string &path, bool output)
{
    if (path == "-") {
        return output ? "standard output" : "standard input";
    }
    return path;
}

// -------------------------------------------------------------------- hex

std::string_view trim(std::string_view text)
{
    const char *ws = " \t\n\v\f\r";
    const auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) {
        return {};
    }
    const auto e = text.find_last_not_of(ws);
    // Both positions are inclusive, hence the + 1: for " ab \n", b is 1 and e is 2, so 2
    // characters are kept. The result is a view into the caller's text and must not outlive it.
    return text.substr(b, e - b + 1);
}

SecretText without_space(std::string_view text)
{
    SecretText out;
    // The result is at most as long as the input, so this one reservation covers every append and
    // no outgrown buffer with key digits is left behind.
    out.reserve(text.size());
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            out += c;
        }
    }
    return out;
}

// Empty text passes, so a caller that needs digits must check the length itself. The cast keeps
// bytes above 0x7F from reaching isxdigit as negative values, which would be undefined.
bool is_hex_text(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::vector<unsigned char> parse_hex(std::string_view text, const std::string &what)
{
    WipedString copy;
    copy.s = without_space(text);
    if (!is_hex_text(copy.s)) {
        usage_error(what + ": not hexadecimal text");
    }
    // Checked before the buffer is sized: the division by 2 would round an odd count down, leaving
    // the last digit without a byte.
    if (copy.s.size() % 2 != 0) {
        usage_error(what + ": odd number of hex digits");
    }
    std::vector<unsigned char> out(copy.s.size() / 2);
    const int rc = hex2ch(copy.s.c_str(), out.data());
    if (rc != 0) {
        usage_error(what + ": not hexadecimal text");
    }
    return out;
}

void parse_hex_key(std::string_view text, const std::string &what, std::span<unsigned char, 16> out)
{
    WipedString copy;
    copy.s = without_space(text);
    // A text of as many characters as the key has bytes: most likely the
    // key itself as text, which is given as its hex digits.
    if (copy.s.size() == out.size()) {
        usage_error(what + ": " + std::to_string(out.size()) + " characters where " +
                    std::to_string(2 * out.size()) + " hex digits are expected; a " +
                    std::to_string(out.size()) +
                    "-character text key is given as its hex (printf %s KEY | devcrypt hex "
                    "encode), on the command line or in a key file line 'key = HEX'");
    }
    if (!is_hex_text(copy.s)) {
        usage_error(what + ": not hexadecimal text");
    }
    // hex2ch is not told how large out is, so the length must be settled before the call: 32
    // digits fill the 16 bytes exactly.
    if (copy.s.size() != 2 * out.size()) {
        usage_error(what + ": expected 32 hex digits (16 bytes)");
    }
    if (hex2ch(copy.s.c_str(), out.data()) != 0) {
        usage_error(what + ": not hexadecimal text");
    }
}

std::string to_upper_hex(std::span<const unsigned char> bytes)
{
    // One character more than the digits is allotted and dropped again after the call: 2 bytes
    // take 5 characters, of which 4 are returned.
    std::string s(bytes.size() * 2 + 1, '\0');
    if (ch2hex(bytes.data(), s.data(), static_cast<int>(bytes.size())) != 0) {
        fail("hex encoding failed");
    }
    s.pop_back();
    return s;
}

WipedHeap wiped_heap(std::size_t n)
{
    WipedHeap block = WipedHeap::alloc(n);
    if (!block) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace tool
