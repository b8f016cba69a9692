#include "tool_io.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tool {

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

// ------------------------------------------------------------------ input

InputStream::InputStream(std::vector<std::string> paths) : paths_(std::move(paths))
{
    if (paths_.empty()) {
        paths_.emplace_back("-");
    }
    // Open every input once up front so that a missing file is reported
    // before any output is produced, and sum the sizes for progress.
    std::int64_t total = 0;
    for (const auto &p : paths_) {
        if (p == "-") {
            total = -1;
            continue;
        }
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            fail_errno(p, "read");
        }
        if (S_ISDIR(st.st_mode)) {
            fail(p + ": is a directory");
        }
        if (total >= 0 && S_ISREG(st.st_mode)) {
            total += static_cast<std::int64_t>(st.st_size);
        } else {
            total = -1;
        }
    }
    total_ = total;
}

InputStream::~InputStream()
{
    if (own_fd_ && fd_ >= 0) {
        ::close(fd_);
    }
}

std::string InputStream::current_name() const
{
    return display_name(current_.empty() ? paths_.front() : current_, false);
}

bool InputStream::open_next()
{
    if (own_fd_ && fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    own_fd_ = false;
    if (next_ >= paths_.size()) {
        return false;
    }
    current_ = paths_[next_++];
    if (current_ == "-") {
        fd_ = STDIN_FILENO;
        return true;
    }
    fd_ = ::open(current_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        fail_errno(current_, "read");
    }
    own_fd_ = true;
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

std::size_t InputStream::read(std::span<unsigned char> buf)
{
    std::size_t got = 0;
    while (got < buf.size()) {
        if (fd_ < 0 && !open_next()) {
            break;
        }
        const ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno(current_name(), "read");
        }
        if (n == 0) {
            if (own_fd_) {
                ::close(fd_);
            }
            fd_ = -1;
            own_fd_ = false;
            continue;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::vector<unsigned char> read_all(const std::string &path, std::size_t max_bytes)
{
    InputStream in({path});
    std::vector<unsigned char> data;
    std::vector<unsigned char> piece(std::size_t{64} * 1024);
    for (;;) {
        const std::size_t n = in.read(piece);
        if (data.size() + n > max_bytes) {
            fail(display_name(path, false) + ": input too large (at most " +
                 std::to_string(max_bytes) + " bytes)");
        }
        data.insert(data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < piece.size()) {
            break;
        }
    }
    mbedtls_platform_zeroize(piece.data(), piece.size());
    return data;
}

// ----------------------------------------------------------------- output

namespace {

// The temporary file being written, removed if a signal ends the process.
char g_temp_path[4096];

extern "C" void remove_temp_on_signal(int sig)
{
    if (g_temp_path[0] != '\0') {
        ::unlink(g_temp_path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void watch_temp(const std::string &path)
{
    if (path.size() >= sizeof g_temp_path) {
        return;
    }
    std::memcpy(g_temp_path, path.c_str(), path.size() + 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        std::signal(sig, remove_temp_on_signal);
    }
}

void unwatch_temp()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        std::signal(sig, SIG_DFL);
    }
    g_temp_path[0] = '\0';
}

} // namespace

Output::Output(std::string path, bool private_file) : path_(std::move(path))
{
    if (path_ == "-") {
        fd_ = STDOUT_FILENO;
        return;
    }
    // A device, pipe or socket (/dev/null, a FIFO) is written in place: it
    // cannot be replaced by renaming, and must not be.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            fail(path_ + ": is a directory");
        }
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            fail_errno(path_, "write");
        }
        direct_ = true;
        return;
    }
    const auto slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (base.empty()) {
        fail(path_ + ": not a file name");
    }
    std::string templ =
        (slash == std::string::npos ? std::string() : dir) + "." + base + ".devcrypt-XXXXXX";
    fd_ = ::mkstemp(templ.data());
    if (fd_ < 0) {
        fail_errno(path_, "create");
    }
    temp_ = templ;
    watch_temp(temp_);
    if (!private_file) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(fd_, 0666 & ~mask);
    }
}

Output::~Output()
{
    if (direct_ && fd_ >= 0) {
        ::close(fd_);
    }
    if (!temp_.empty() && !committed_) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::unlink(temp_.c_str());
        unwatch_temp();
    }
}

void Output::write(std::span<const unsigned char> data)
{
    const unsigned char *p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno(display_name(path_, true), "write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Output::write(std::string_view text)
{
    write(std::span(reinterpret_cast<const unsigned char *>(text.data()), text.size()));
}

void Output::commit()
{
    if (direct_) {
        const int fd = fd_;
        fd_ = -1;
        committed_ = true;
        if (::close(fd) != 0) {
            fail_errno(path_, "write");
        }
        return;
    }
    if (temp_.empty()) {
        committed_ = true;
        return;
    }
    if (::close(fd_) != 0) {
        fd_ = -1;
        fail_errno(path_, "write");
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        fail_errno(path_, "create");
    }
    committed_ = true;
    unwatch_temp();
}

// --------------------------------------------------------------- progress

namespace {
constexpr std::uint64_t kProgressFloor = 64ULL * 1024 * 1024;

std::uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
} // namespace

Progress::Progress(const char *label, std::int64_t total)
    : label_(label), total_(total), tty_(::isatty(STDERR_FILENO) == 1)
{
    if (total_ >= 0 && static_cast<std::uint64_t>(total_) <= kProgressFloor) {
        tty_ = false;
    }
}

Progress::~Progress()
{
    if (shown_) {
        std::fputc('\n', stderr);
    }
}

void Progress::update(std::uint64_t done)
{
    if (!tty_ || done <= kProgressFloor) {
        return;
    }
    const std::uint64_t t = now_ms();
    if (shown_ && t - last_ms_ < 200) {
        return;
    }
    last_ms_ = t;
    shown_ = true;
    const unsigned long long mib = done >> 20;
    if (total_ > 0) {
        const auto pct = static_cast<unsigned>(done * 100 / static_cast<std::uint64_t>(total_));
        std::fprintf(stderr, "\rdevcrypt: %s: %3u%% (%llu of %llu MiB)", label_, pct, mib,
                     static_cast<unsigned long long>(total_) >> 20);
    } else {
        std::fprintf(stderr, "\rdevcrypt: %s: %llu MiB", label_, mib);
    }
    std::fflush(stderr);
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
    return text.substr(b, e - b + 1);
}

namespace {
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
} // namespace

bool is_hex_text(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

std::vector<unsigned char> parse_hex(std::string_view text, const char *what)
{
    text = trim(text);
    if (!is_hex_text(text)) {
        usage_error(std::string(what) + ": not hexadecimal text");
    }
    if (text.size() % 2 != 0) {
        usage_error(std::string(what) + ": odd number of hex digits");
    }
    std::vector<unsigned char> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] =
            static_cast<unsigned char>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
    }
    return out;
}

std::string to_upper_hex(std::span<const unsigned char> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 15];
    }
    return s;
}

void wipe_string(std::string &s) noexcept
{
    if (!s.empty()) {
        mbedtls_platform_zeroize(s.data(), s.size());
    }
    s.clear();
}

// --------------------------------------------------------------- key file

KeyFile::KeyFile(const std::string &path) : path_(path)
{
    auto data = read_all(path, std::size_t{64} * 1024);
    std::string text(data.begin(), data.end());
    mbedtls_platform_zeroize(data.data(), data.size());
    std::size_t pos = 0;
    int line_no = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        ++line_no;
        const std::string_view line = trim(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            wipe_string(text);
            fail(display_name(path, false) + ": line " + std::to_string(line_no) +
                 ": expected name = value");
        }
        values_[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    wipe_string(text);
}

KeyFile::~KeyFile()
{
    for (auto &kv : values_) {
        wipe_string(kv.second);
    }
}

const std::string *KeyFile::get(const std::string &name) const
{
    const auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- AES key

AesKeyOptions::~AesKeyOptions()
{
    wipe_string(key_hex);
    wipe_string(iv_hex);
}

namespace {
void fill_record(aes_keybuf &rec, std::string_view hex, const char *what)
{
    auto bytes = parse_hex(hex, what);
    if (bytes.size() != 16) {
        mbedtls_platform_zeroize(bytes.data(), bytes.size());
        usage_error(std::string(what) + ": expected 32 hex digits (16 bytes)");
    }
    std::memcpy(rec.buf, bytes.data(), 16);
    mbedtls_platform_zeroize(bytes.data(), bytes.size());
}
} // namespace

AesKeyPair::AesKeyPair(AesKeyOptions &opts)
{
    const int sources = (opts.key_hex.empty() && opts.iv_hex.empty() ? 0 : 1) +
                        (opts.key_file.empty() ? 0 : 1) + (opts.default_key ? 1 : 0);
    if (sources == 0) {
        usage_error("no key given: use --key HEX --iv HEX, --key-file FILE or --default-key");
    }
    if (sources > 1) {
        usage_error("give only one of --key/--iv, --key-file and --default-key");
    }
    if (opts.default_key) {
        if (aes_genKey() != 0 || aes_getKey(&key_, &iv_) != 0) {
            fail("cannot install the default key");
        }
        aes_free_KeyandIv();
        return;
    }
    if (!opts.key_file.empty()) {
        const KeyFile file(opts.key_file);
        const std::string *k = file.get("key");
        const std::string *v = file.get("iv");
        if (k == nullptr || v == nullptr) {
            usage_error(opts.key_file + ": needs the lines key = HEX and iv = HEX");
        }
        fill_record(key_, *k, (opts.key_file + ": key").c_str());
        fill_record(iv_, *v, (opts.key_file + ": iv").c_str());
        return;
    }
    if (opts.key_hex.empty() || opts.iv_hex.empty()) {
        usage_error("--key and --iv go together");
    }
    fill_record(key_, opts.key_hex, "--key");
    fill_record(iv_, opts.iv_hex, "--iv");
}

AesKeyPair::~AesKeyPair()
{
    mbedtls_platform_zeroize(&key_, sizeof key_);
    mbedtls_platform_zeroize(&iv_, sizeof iv_);
}

} // namespace tool
