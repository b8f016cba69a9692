// SPDX-License-Identifier: Apache-2.0

// What every part of the devcrypt command uses: exit codes and errors, names
// in messages, the library's owners, and hex text.
#ifndef DEVCRYPT_TOOL_COMMON_H
#define DEVCRYPT_TOOL_COMMON_H

#include "devcrypt.h"
#include "internal/owners.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// The library's owners: contexts, heap blocks and secrets are held in them,
// so that every way out wipes and frees them.
using devcrypt::RsaKeyPtr;
using devcrypt::Scoped;
using devcrypt::SecretText;
using devcrypt::Wiped;
using devcrypt::WipedBytes;
using devcrypt::WipedHeap;
using devcrypt::WipedString;
// A zero-filled heap block of n bytes, wiped when it goes; std::bad_alloc
// when there is no memory.
WipedHeap wiped_heap(std::size_t n);

// Exit codes of the command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A failure that ends the command: printed as one line "devcrypt: what" on
// standard error, then the process exits with code. The text never holds key
// material or plaintext.
struct Error {
    int code;
    std::string what;
};
[[noreturn]] void fail(std::string what);
[[noreturn]] void usage_error(std::string what);
// "path: cannot doing: strerror(errno)".
[[noreturn]] void fail_errno(const std::string &path, const char *doing);
// One line "devcrypt: warning: what" on standard error (main.cpp).
void warn(const std::string &what);

// The name of a path in messages ("standard input" / "standard output" for -).
std::string display_name(const std::string &path, bool output);

// Hex text: an even number of digits 0-9, a-f, A-F, with white space and
// line breaks anywhere skipped (as xxd -r -p does); decoded by the library's
// hex2ch.
// what names the value in messages; the value itself is never echoed.
std::vector<unsigned char> parse_hex(std::string_view text, const std::string &what);
// The same for an AES-128 key or IV: exactly 32 hex digits into out, with no
// copy left behind.
void parse_hex_key(std::string_view text, const std::string &what,
                   std::span<unsigned char, 16> out);
bool is_hex_text(std::string_view text);
// Upper-case hex text of bytes, by the library's ch2hex.
std::string to_upper_hex(std::span<const unsigned char> bytes);
// Drops white space at both ends.
std::string_view trim(std::string_view text);
// The text without any white space or line break.
SecretText without_space(std::string_view text);

} // namespace tool

#endif // DEVCRYPT_TOOL_COMMON_H
