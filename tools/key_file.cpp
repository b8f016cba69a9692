// SPDX-License-Identifier: Apache-2.0

#include "key_file.h"

#include <algorithm>
#include <utility>

namespace tool {

// --------------------------------------------------------------- key file

KeyFile::KeyFile(const std::string &path, std::string_view text,
                 std::initializer_list<const char *> names)
    : path_(display_name(path, false))
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        // Blank and comment lines count too, so that the numbers in messages match the file.
        ++lines_;
        const std::string_view line = trim(text.substr(pos, end - pos));
        // Moved on before the skip below, or continue would read the same line forever. After a
        // last line without a newline, pos is text.size() + 1, which ends the loop.
        pos = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto eq = line.find('=');
        const std::string at = path_ + ":" + std::to_string(lines_) + ": ";
        if (eq == std::string_view::npos) {
            usage_error(at + "expected name = value");
        }
        const std::string name(trim(line.substr(0, eq)));
        if (std::none_of(names.begin(), names.end(),
                         [&name](const char *known) { return name == known; })) {
            std::string known;
            for (const char *n : names) {
                known += (known.empty() ? "" : ", ") + std::string(n);
            }
            std::string msg = at;
            msg.append("'").append(name).append("' is not a line of this key file (");
            msg.append(known).append(")");
            usage_error(std::move(msg));
        }
        // Without this check emplace would silently keep the first value and drop the second.
        if (const auto seen = values_.find(name); seen != values_.end()) {
            std::string msg = at;
            msg += "a second '" + name + "' line (the first is line ";
            msg += std::to_string(seen->second.number) + ")";
            usage_error(std::move(msg));
        }
        Line value;
        // Only the first '=' splits the line: "a = b=c" gives the name a and the value "b=c". An
        // empty value is stored as it is.
        value.value.s = trim(line.substr(eq + 1));
        value.number = lines_;
        values_.emplace(name, std::move(value));
    }
}

std::string KeyFile::where(const std::string &name) const
{
    const auto it = values_.find(name);
    // A missing name gets the number after the last line read: FILE:6 for a file of 5 lines.
    return path_ + ":" + std::to_string(it == values_.end() ? lines_ + 1 : it->second.number);
}

const SecretText &KeyFile::value(const std::string &name) const
{
    const auto it = values_.find(name);
    if (it == values_.end()) {
        usage_error(where(name) + ": end of file without a line '" + name + " = HEX'");
    }
    // Relies on usage_error not returning, as it must not be end(). The reference points into
    // values_ and lasts no longer than this object.
    return it->second.value.s;
}

void KeyFile::key16(const std::string &name, std::span<unsigned char, 16> out) const
{
    // The second argument starts the error message with the place and the name, as in "FILE:3:
    // iv".
    parse_hex_key(value(name), where(name) + ": " + name, out);
}

} // namespace tool
