// SPDX-License-Identifier: Apache-2.0

// The "name = HEX" text form of the devcrypt command's key files, for AES and
// RSA keys.
#ifndef DEVCRYPT_TOOL_KEY_FILE_H
#define DEVCRYPT_TOOL_KEY_FILE_H

#include "common.h"

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tool {

// Key files are small: a longer input is not one.
inline constexpr std::size_t kKeyFileMax = std::size_t{64} * 1024;

// A file of "name = value" lines (blank lines and lines starting with # are
// skipped); "-" is standard input. Every fault, a name not in names
// included, is a usage error (exit 2) that names the file and the line. The
// values are wiped when the object goes.
class KeyFile {
public:
    // (read_key_files.cpp)
    KeyFile(const std::string &path, std::initializer_list<const char *> names);
    // The same for a text already read from path.
    KeyFile(const std::string &path, std::string_view text,
            std::initializer_list<const char *> names);
    KeyFile(const KeyFile &) = delete;
    KeyFile &operator=(const KeyFile &) = delete;
    // True when the file has a line for name.
    bool has(const std::string &name) const { return values_.count(name) != 0; }
    // The value of name; a missing line is a usage error.
    const SecretText &value(const std::string &name) const;
    // The value of name as an AES-128 key or IV: 32 hex digits into out.
    void key16(const std::string &name, std::span<unsigned char, 16> out) const;
    // "FILE:LINE" of name's line (or of the end of the file when missing).
    std::string where(const std::string &name) const;

private:
    struct Line {
        WipedString value;
        int number = 0;
    };
    std::string path_;
    int lines_ = 0;
    std::map<std::string, Line> values_;
};

} // namespace tool

#endif // DEVCRYPT_TOOL_KEY_FILE_H
