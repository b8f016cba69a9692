// Plumbing of the devcrypt command: errors, inputs read piece by piece,
// outputs that appear under their final name only when complete, progress
// and hex text.
#ifndef DEVCRYPT_TOOL_IO_H
#define DEVCRYPT_TOOL_IO_H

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
// One line "devcrypt: warning: what" on standard error.
void warn(const std::string &what);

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

// Reads a whole (small) input into memory, wiped when it goes (on a failure
// part way too); fails above max_bytes.
WipedString read_all(const std::string &path, std::size_t max_bytes);

// How an output file is made.
struct OutputMode {
    // A new file holds plaintext or a private key: created 0600 instead of
    // following the umask.
    bool secret = false;
    // Nothing reaches standard output, a FIFO or a device before commit():
    // the data waits in an unlinked temporary file (for output that must not
    // be seen before it is verified).
    bool hold = false;
    // An existing file is refused instead of replaced.
    bool no_replace = false;
};

// An output file. For a path other than "-" the data goes to a temporary
// file (mode 0600) beside the file it replaces, which commit() syncs and
// renames into place; when the object goes without commit() the temporary
// file is removed, and a signal that ends the process removes it too. A
// symbolic link is followed: its target is replaced, the link stays. The new
// file takes the replaced file's permission bits, and its owner and group
// where the process may set them. "-" is standard output; an existing FIFO or
// device is written in place.
class Output {
public:
    explicit Output(std::string path, OutputMode mode = {});
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output();

    void write(std::span<const unsigned char> data);
    void write(std::string_view text);
    // Ends a one-line text result with a newline when the output is a
    // terminal; files keep exactly the format.
    void end_text_line();
    void commit();

private:
    void open_direct(int fd);
    void open_temp(const std::string &dir, const std::string &base);
    void write_fd(int fd, std::span<const unsigned char> data);

    std::string path_;   // as given, for messages
    std::string target_; // the file replaced (the end of any symbolic links)
    std::string temp_;
    int fd_ = -1;     // where write() goes
    int direct_ = -1; // standard output, a FIFO or a device
    bool own_direct_ = false;
    bool held_ = false; // fd_ is an unlinked spool for direct_
    std::string spool_dir_;
    bool replacing_ = false;
    bool committed_ = false;
    bool terminal_ = false;
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A progress line on standard error for long jobs: shown only when standard
// error is a terminal, --quiet is not given and the input is over 64 MiB (or
// of unknown size and past 64 MiB). finish() ends it at 100 %.
class Progress {
public:
    Progress(const char *label, std::int64_t total);
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    ~Progress();
    void update(std::uint64_t done);
    void finish();

    static void set_quiet(bool quiet) noexcept;

private:
    void draw(std::uint64_t done);
    const char *label_;
    std::int64_t total_;
    bool tty_;
    bool shown_ = false;
    std::uint64_t done_ = 0;
    std::uint64_t last_ms_ = 0;
};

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
std::string without_space(std::string_view text);

} // namespace tool

#endif // DEVCRYPT_TOOL_IO_H
