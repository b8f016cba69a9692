// File-backed configuration store: one file per entry id in a private
// directory. Writes go to a temporary file in the same directory, are synced
// and then renamed over the entry, so a reader or a crash never sees a torn
// entry.
#include "data_management.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#define DM_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kChunk = 512;

// Entries that exist in a provisioned store before anything is written.
constexpr std::array<int, 3> kProvisioned = {419, 420, 421};

bool provisioned(int id)
{
    return std::ranges::find(kProvisioned, id) != kProvisioned.end();
}

// A file descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Wipes a string's characters before it goes: entries may hold key material.
class WipedString {
public:
    WipedString() = default;
    WipedString(const WipedString &) = delete;
    WipedString &operator=(const WipedString &) = delete;
    ~WipedString() { explicit_bzero(s_.data(), s_.size()); }
    std::string &get() noexcept { return s_; }

private:
    std::string s_;
};

// The store directory: $DEVCRYPT_STORE_DIR, else the per-user state
// directory. False when neither can be told.
bool store_dir(std::string &dir)
{
    const char *env = std::getenv("DEVCRYPT_STORE_DIR");
    if (env != nullptr && *env != '\0') {
        dir = env;
        return true;
    }
    // A relative XDG_STATE_HOME is not valid and is ignored.
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        dir = state;
    } else {
        const char *home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            return false;
        }
        dir = std::string(home) + "/.local/state";
    }
    dir += "/devcrypt/store";
    return true;
}

bool is_dir(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the directory and any missing parent, each with mode 0700.
bool ensure_dir(const std::string &dir)
{
    if (is_dir(dir)) {
        return true;
    }
    for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) {
            return false;
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    return is_dir(dir);
}

// The entry's file: the id in decimal, so it names a file inside the
// directory whatever its value.
std::string entry_path(const std::string &dir, int id)
{
    return dir + "/" + std::to_string(id);
}

int read_entry(int id, char *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return -1;
    }
    std::string dir;
    if (!store_dir(dir) || !ensure_dir(dir)) {
        return -1;
    }
    const Fd fd(::open(entry_path(dir, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT && provisioned(id)) {
            buf[0] = '\0';
            return 0;
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    // Read the whole entry first: the caller's buffer is only written once
    // the text and its NUL are known to fit.
    const auto limit = static_cast<std::size_t>(size);
    WipedString text;
    std::array<char, kChunk> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            explicit_bzero(chunk.data(), chunk.size());
            return -1;
        }
        if (n == 0) {
            break;
        }
        text.get().append(chunk.data(), static_cast<std::size_t>(n));
        if (text.get().size() >= limit) {
            explicit_bzero(chunk.data(), chunk.size());
            return -1;
        }
    }
    explicit_bzero(chunk.data(), chunk.size());
    std::memcpy(buf, text.get().data(), text.get().size());
    buf[text.get().size()] = '\0';
    return 0;
}

bool write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int write_entry(int id, const char *text, int len)
{
    if (text == nullptr || len < 0) {
        return -1;
    }
    std::string dir;
    if (!store_dir(dir) || !ensure_dir(dir)) {
        return -1;
    }
    const std::string path = entry_path(dir, id);
    std::string tmp = dir + "/." + std::to_string(id) + ".XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    // The new entry is private to its owner whatever the umask.
    const bool written = ::fchmod(fd.get(), kFileMode) == 0 &&
                         write_all(fd.get(), text, static_cast<std::size_t>(len)) &&
                         ::fsync(fd.get()) == 0;
    if (!fd.close() || !written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        (void)::unlink(tmp.c_str());
        return -1;
    }
    // Make the rename itself durable; the entry is already replaced, so a
    // directory that cannot be synced does not fail the write.
    const Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) {
        (void)::fsync(dfd.get());
    }
    return 0;
}

} // namespace

DM_API int get_config_data(int id, char *buf, int size)
{
    try {
        return read_entry(id, buf, size);
    } catch (...) {
        return -1;
    }
}

DM_API int set_config_data_temp(int id, const char *text, int len)
{
    try {
        return write_entry(id, text, len);
    } catch (...) {
        return -1;
    }
}
