// SPDX-License-Identifier: Apache-2.0

// File-backed configuration store: one file per entry id in a private
// directory. A write takes the entry's lock (waiting at most kLockWait),
// writes the text to an unnamed file in the same directory where the file
// system has them (else to the entry's named temporary), syncs it, gives it
// the temporary's name and renames it over the entry. A reader or a crash
// never sees a torn entry, and a writer killed before its rename leaves
// nothing with a name, or, without unnamed files, a temporary that the next
// writer of its entry removes first. Readers take no lock.
#include "data_management.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#define DM_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// Write permission for anyone but the owner.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
// How long a writer waits for its entry's lock before the write fails: a
// writer that was stopped while it held the lock does not block the others
// for ever.
constexpr std::chrono::seconds kLockWait{5};
// Retries of a lock that is held, from the first to the longest pause.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{50};
// Links a store path may lead through before it names the directory.
constexpr int kMaxLinks = 40;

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
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            if (fd_ >= 0) {
                (void)::close(fd_);
            }
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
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

// A store path that is a symbolic link is used only when the link belongs to
// the caller or to root: whoever owns it decides, and may later change, which
// directory holds the pair. So does the owner of each further link that it
// leads through. False for a link of anyone else, or a chain that does not
// end.
bool links_trusted(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back(); // a trailing '/' would make lstat follow the link
    }
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return true; // not a link: the directory checks decide
        }
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            return false;
        }
        std::array<char, PATH_MAX> target{};
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
            return false;
        }
        std::string next(target.data(), static_cast<std::size_t>(n));
        if (next.front() != '/') {
            const std::size_t slash = path.rfind('/');
            next.insert(0, slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
        }
        path = std::move(next);
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
    }
    return false;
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
// when it cannot be made, is not private to the caller, or is reached
// through a link of another user.
bool ensure_dir(const std::string &dir)
{
    if (!links_trusted(dir)) {
        return false;
    }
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
    // Opened without blocking, so that a FIFO in the entry's place cannot
    // hold the reader; anything but a regular file is refused below.
    const Fd fd(
        ::open(entry_path(dir, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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

// The entry's lock: an exclusive flock on the entry's lock file, which its
// holder removes before it lets go, so a store at rest holds no lock files.
// One that a killed writer left is taken over by the next writer.
class EntryLock {
public:
    explicit EntryLock(std::string path) noexcept : path_(std::move(path)) {}
    EntryLock(const EntryLock &) = delete;
    EntryLock &operator=(const EntryLock &) = delete;
    ~EntryLock()
    {
        if (fd_) {
            (void)::unlink(path_.c_str());
        }
    }

    // Takes the lock, waiting at most kLockWait for a writer that holds it.
    // Once the lock is held the path must still name the locked file: the
    // writer that held it before may have removed it meanwhile.
    bool take()
    {
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        for (;;) {
            Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
            if (!fd || !wait_for(fd, deadline)) {
                return false;
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd.get(), &held) != 0) {
                return false;
            }
            if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                named.st_ino == held.st_ino) {
                fd_ = std::move(fd);
                return true;
            }
        }
    }

private:
    static bool wait_for(const Fd &fd, std::chrono::steady_clock::time_point deadline)
    {
        auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstPause);
        for (;;) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
                return true;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::min(pause, deadline - now));
            pause = std::min<std::chrono::steady_clock::duration>(2 * pause, kLongestPause);
        }
    }

    std::string path_;
    Fd fd_{-1};
};

// Fills a new file with the text: private to its owner whatever the umask,
// written in full and synced.
bool fill(const Fd &fd, const char *text, int len)
{
    return ::fchmod(fd.get(), kFileMode) == 0 &&
           write_all(fd.get(), text, static_cast<std::size_t>(len)) && ::fsync(fd.get()) == 0;
}

enum class Written { Yes, No, Unsupported };

// Writes the text to an unnamed file in the directory and then links it as
// the temporary tmp, so that a writer killed before the link leaves nothing
// with a name. Unsupported where the file system has no unnamed files or
// /proc cannot name the open file.
Written write_unnamed(const std::string &dir, const std::string &tmp, const char *text, int len)
{
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode));
    if (!fd) {
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? Written::Unsupported
                                                                         : Written::No;
    }
    if (!fill(fd, text, len)) {
        return Written::No;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return errno == ENOENT ? Written::Unsupported : Written::No;
    }
    return fd.close() ? Written::Yes : Written::No;
}

// Writes the text to the named temporary tmp, which no longer exists.
Written write_named(const std::string &tmp, const char *text, int len)
{
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    return fd && fill(fd, text, len) && fd.close() ? Written::Yes : Written::No;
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
    const std::string name = std::to_string(id);
    const std::string path = dir + "/" + name;
    const std::string tmp = dir + "/." + name + ".tmp";
    EntryLock lock(dir + "/." + name + ".lock");
    if (!lock.take()) {
        return -1;
    }
    // A temporary that a writer killed before its rename left behind goes
    // first: it may hold a text that never reached the store.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    Written written = write_unnamed(dir, tmp, text, len);
    if (written == Written::Unsupported) {
        written = write_named(tmp, text, len);
    }
    // The rename is made while the lock is held.
    if (written != Written::Yes || ::rename(tmp.c_str(), path.c_str()) != 0) {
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
