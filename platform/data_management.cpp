// File-backed configuration store: one file per entry id in a private
// directory. Writes go to the entry's one temporary file in the same
// directory, under an exclusive lock on it, are synced and then renamed over
// the entry, so a reader or a crash never sees a torn entry, and a temporary
// left by a writer that died is taken over by the next write of its entry.
#include "data_management.h"

#include <fcntl.h>
#include <sys/file.h>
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
// Write permission for anyone but the owner.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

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
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&) = delete;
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

// A heap buffer of fixed size, wiped before it goes: entries may hold key
// material, and a buffer that never grows leaves no copy of it behind.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t n) noexcept
        : p_(static_cast<char *>(std::calloc(1, n == 0 ? 1 : n))), n_(n)
    {
    }
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;
    ~WipedBuffer()
    {
        if (p_ != nullptr) {
            explicit_bzero(p_, n_);
            std::free(p_);
        }
    }
    char *data() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    char *p_;
    std::size_t n_;
};

// Owned by the calling user and writable by no one else: a store directory or
// entry that others could change is not trusted.
bool private_to_caller(const struct stat &st)
{
    return st.st_uid == ::geteuid() && (st.st_mode & kOthersWrite) == 0;
}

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

void make_dirs(const std::string &dir)
{
    for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) {
            return;
        }
        if (pos == std::string::npos) {
            return;
        }
    }
}

// Makes the directory and any missing parent, each with mode 0700. False
// when it cannot be made, or is not private to the caller.
bool ensure_dir(const std::string &dir)
{
    if (!is_dir(dir)) {
        make_dirs(dir);
    }
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && private_to_caller(st);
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
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !private_to_caller(st)) {
        return -1;
    }
    // Entries are replaced whole, never changed in place, so the file's size
    // is the text's length. One spare byte shows a file that grew all the
    // same; the caller's buffer is only written once the text and its NUL
    // are known to fit.
    const auto limit = static_cast<std::size_t>(size);
    const auto len = static_cast<std::size_t>(st.st_size);
    if (st.st_size < 0 || len >= limit) {
        return -1;
    }
    const WipedBuffer text(len + 1);
    if (!text) {
        return -1;
    }
    std::size_t got = 0;
    while (got < len + 1) {
        const ssize_t n = ::read(fd.get(), text.data() + got, len + 1 - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got != len) {
        return -1;
    }
    std::memcpy(buf, text.data(), len);
    buf[len] = '\0';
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

// Opens the entry's temporary file and takes the exclusive lock on it. The
// file found may be one that a writer left when it died; it is reused. Once
// the lock is held the path must still name the locked file: a writer that
// held the lock before may have renamed it over the entry meanwhile.
Fd lock_temporary(const std::string &tmp)
{
    for (;;) {
        Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
        if (!fd) {
            return fd;
        }
        int rc = 0;
        do {
            rc = ::flock(fd.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        struct stat held {};
        struct stat named {};
        if (rc != 0 || ::fstat(fd.get(), &held) != 0) {
            return Fd(-1);
        }
        if (::lstat(tmp.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            return fd;
        }
    }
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
    const std::string tmp = dir + "/." + std::to_string(id) + ".tmp";
    Fd fd = lock_temporary(tmp);
    if (!fd) {
        return -1;
    }
    // The new entry is private to its owner whatever the umask. Whatever a
    // writer that died left in the temporary goes.
    const bool written = ::fchmod(fd.get(), kFileMode) == 0 && ::ftruncate(fd.get(), 0) == 0 &&
                         write_all(fd.get(), text, static_cast<std::size_t>(len)) &&
                         ::fsync(fd.get()) == 0;
    // The rename is made while the lock is held; the lock goes with the
    // descriptor afterwards.
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        (void)::unlink(tmp.c_str());
        return -1;
    }
    if (!fd.close()) {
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
