// Plumbing of the devcrypt command: errors, inputs read piece by piece,
// outputs that appear under their final name only when complete, progress,
// hex and key options.
#ifndef DEVCRYPT_TOOL_IO_H
#define DEVCRYPT_TOOL_IO_H

#include "devcrypt.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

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
// "path: strerror(errno)".
[[noreturn]] void fail_errno(const std::string &path, const char *doing);

// The name of a path in messages ("standard input" / "standard output" for -).
std::string display_name(const std::string &path, bool output);

// The inputs of a command, read one after the other as one stream. "-" is
// standard input; an empty list means standard input.
class InputStream {
public:
    explicit InputStream(std::vector<std::string> paths);
    InputStream(const InputStream &) = delete;
    InputStream &operator=(const InputStream &) = delete;
    ~InputStream();

    // Fills buf as far as the stream allows; returns the number of bytes
    // read, less than buf.size() only at the end of the stream.
    std::size_t read(std::span<unsigned char> buf);
    // Sum of the sizes of the inputs when all are regular files, else -1.
    std::int64_t total_size() const { return total_; }
    // The name of the input being read, for messages.
    std::string current_name() const;

private:
    bool open_next();
    std::vector<std::string> paths_;
    std::size_t next_ = 0;
    int fd_ = -1;
    bool own_fd_ = false;
    std::string current_;
    std::int64_t total_ = -1;
};

// Reads a whole (small) input into memory; fails above max_bytes.
std::vector<unsigned char> read_all(const std::string &path, std::size_t max_bytes);

// An output file. For a path other than "-" the data goes to a temporary
// file beside it, which commit() renames into place; when the object goes
// without commit() the temporary file is removed, so a failed command never
// leaves a partial output under the final name. "-" is standard output; an
// existing path that is not a regular file (/dev/null, a FIFO) is written in
// place.
class Output {
public:
    // private_file: create the file with mode 0600 (key files) instead of
    // following the umask.
    explicit Output(std::string path, bool private_file = false);
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output();

    void write(std::span<const unsigned char> data);
    void write(std::string_view text);
    void commit();

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool direct_ = false; // not a regular file: written in place
    bool committed_ = false;
};

// A progress line on standard error for long jobs: shown only when standard
// error is a terminal and the input is over 64 MiB (or of unknown size and
// past 64 MiB).
class Progress {
public:
    Progress(const char *label, std::int64_t total);
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    ~Progress();
    void update(std::uint64_t done);

private:
    const char *label_;
    std::int64_t total_;
    bool tty_;
    bool shown_ = false;
    std::uint64_t last_ms_ = 0;
};

// Strict hex text: an even number of digits 0-9, a-f, A-F, nothing else
// (surrounding white space is dropped). what names the value in messages;
// the value itself is never echoed.
std::vector<unsigned char> parse_hex(std::string_view text, const char *what);
bool is_hex_text(std::string_view text);
std::string to_upper_hex(std::span<const unsigned char> bytes);
// Drops white space at both ends.
std::string_view trim(std::string_view text);

// A file of "name = value" lines (blank lines and lines starting with # are
// skipped). The values are wiped when the object goes.
class KeyFile {
public:
    explicit KeyFile(const std::string &path);
    KeyFile(const KeyFile &) = delete;
    KeyFile &operator=(const KeyFile &) = delete;
    ~KeyFile();
    // The value of name, or nullptr.
    const std::string *get(const std::string &name) const;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::map<std::string, std::string> values_;
};

// Wipes a string's characters (for key texts held in std::string).
void wipe_string(std::string &s) noexcept;

// The AES-128 key and IV of a command, from --key/--iv, --key-file or
// --default-key. Both records are wiped when the object goes.
struct AesKeyOptions {
    std::string key_hex;
    std::string iv_hex;
    std::string key_file;
    bool default_key = false;
    ~AesKeyOptions();
};
class AesKeyPair {
public:
    explicit AesKeyPair(AesKeyOptions &opts);
    AesKeyPair(const AesKeyPair &) = delete;
    AesKeyPair &operator=(const AesKeyPair &) = delete;
    ~AesKeyPair();
    const aes_keybuf &key() const { return key_; }
    const aes_keybuf &iv() const { return iv_; }

private:
    aes_keybuf key_{};
    aes_keybuf iv_{};
};

} // namespace tool

#endif // DEVCRYPT_TOOL_IO_H
