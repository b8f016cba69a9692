// SPDX-License-Identifier: Apache-2.0

// File-backed configuration store: one file per entry id in a private
// directory. A write takes the entry's lock (waiting at most kLockWait),
// writes the text to an unnamed file in the same directory where the file
// system has them (else to the entry's named temporary), syncs it, gives it
// the temporary's name and renames it over the entry. A reader or a crash
// never sees a torn entry, and a writer killed before its rename leaves
// nothing with a name, or, without unnamed files, a temporary that the next
// writer of its entry removes first. Readers take no lock, allocate nothing
// on the heap and make nothing: a store not made yet reads as provisioned
// and empty. The store path is resolved one component at a time, and every
// symbolic link met on the way must be of the caller or root.
#include "data_management.h"

#include "path_walk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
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

// Owned by the calling user and writable by no one else: a store directory or
// entry that others could change is not trusted.
bool private_to_caller(const struct stat &st)
{
    return st.st_uid == ::geteuid() && (st.st_mode & kOthersWrite) == 0;
}

// Paths are built in the walk's fixed buffers on the stack: a read takes
// nothing from the heap, so it fails only for the store's own reasons.
using pathwalk::append;
using pathwalk::PathText;

// The store directory: $DEVCRYPT_STORE_DIR, else the per-user state
// directory. False when neither can be told.
bool store_dir(PathText &dir)
{
    dir[0] = '\0';
    const char *env = std::getenv("DEVCRYPT_STORE_DIR");
    if (env != nullptr && *env != '\0') {
        return append(dir, env);
    }
    // A relative XDG_STATE_HOME is not valid and is ignored.
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        if (!append(dir, state)) {
            return false;
        }
    } else {
        const char *home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/' || !append(dir, home) ||
            !append(dir, "/.local/state")) {
            return false;
        }
    }
    return append(dir, "/devcrypt/store");
}

enum class Found { Dir, Missing, Refused };

// Opens the store directory as an O_PATH descriptor through the shared walk
// (path_walk.h): every symbolic link met, in any component of the path or of
// a link's target, must be of the caller or root, and "." and a trailing "/"
// name the directory they follow. With make, each missing directory is made
// on the way (mode 0700); without, a missing one ends the walk: Missing.
// Refused for a link of anyone else, a chain of more than 40 links, a
// component that is neither a directory nor a link, and a store directory
// that is not private to the caller.
Found open_store(const char *path, bool make, Fd &dir)
{
    pathwalk::Options options;
    options.rule = pathwalk::LinkRule::caller_or_root;
    options.make_dirs = make;
    options.dir_mode = kDirMode;
    pathwalk::Place place;
    switch (pathwalk::walk(path, options, place)) {
    case pathwalk::Walked::ok:
        break;
    case pathwalk::Walked::missing:
        return Found::Missing;
    case pathwalk::Walked::refused_link:
    case pathwalk::Walked::failed:
        return Found::Refused;
    }
    dir = Fd(place.dir);
    if (!S_ISDIR(place.st.st_mode) || !private_to_caller(place.st)) {
        return Found::Refused;
    }
    return Found::Dir;
}

// The entry's file name: the id in decimal, so it names a file inside the
// directory whatever its value.
class EntryName {
public:
    explicit EntryName(int id)
    {
        (void)std::to_chars(text_.data(), text_.data() + text_.size() - 1, id);
    }
    const char *c_str() const noexcept { return text_.data(); }

private:
    std::array<char, 16> text_{}; // "-2147483648" and its NUL
};

// Reads from fd at offset into the n bytes at p until they are full or the
// file ends: the count read, or -1 when a read fails.
ssize_t read_at(int fd, char *p, std::size_t n, off_t offset)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Whether the file holds exactly len bytes that read without an error,
// through a block on the stack that is wiped before it goes.
bool reads_whole(int fd, std::size_t len)
{
    std::array<char, 512> block{};
    std::size_t at = 0;
    bool ok = true;
    while (ok) {
        const ssize_t n = read_at(fd, block.data(), block.size(), static_cast<off_t>(at));
        ok = n >= 0;
        if (n <= 0) {
            break;
        }
        at += static_cast<std::size_t>(n);
        ok = at <= len;
    }
    explicit_bzero(block.data(), block.size());
    return ok && at == len;
}

int empty_text(char *buf)
{
    buf[0] = '\0';
    return 0;
}

int read_entry(int id, char *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return -1;
    }
    PathText path{};
    Fd dir(-1);
    if (!store_dir(path)) {
        return -1;
    }
    switch (open_store(path.data(), false, dir)) {
    case Found::Dir:
        break;
    case Found::Missing:
        // A store not made yet: the first write makes it.
        return provisioned(id) ? empty_text(buf) : -1;
    case Found::Refused:
        return -1;
    }
    // Opened without blocking, so that a FIFO in the entry's place cannot
    // hold the reader; anything but a regular file is refused below.
    const Fd fd(
        ::openat(dir.get(), EntryName(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        return errno == ENOENT && provisioned(id) ? empty_text(buf) : -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !private_to_caller(st)) {
        return -1;
    }
    // Entries are replaced whole, never changed in place, so the file's size
    // is the text's length. The text is first read through a block on the
    // stack, to know that it reads whole and has that length; only then is
    // the caller's buffer written, once the text and its NUL are known to fit.
    const auto limit = static_cast<std::size_t>(size);
    const auto len = static_cast<std::size_t>(st.st_size);
    if (st.st_size < 0 || len >= limit || !reads_whole(fd.get(), len)) {
        return -1;
    }
    // One spare byte shows a file that changed in place since (the store
    // never does that): what was read of it is wiped.
    const ssize_t got = read_at(fd.get(), buf, len + 1, 0);
    if (got != static_cast<ssize_t>(len)) {
        explicit_bzero(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
        return -1;
    }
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

// The entry's lock: an exclusive flock on the entry's lock file in the store
// directory, which its holder removes before it lets go, so a store at rest
// holds no lock files. One that a killed writer left is taken over by the
// next writer.
class EntryLock {
public:
    EntryLock(int dir, std::string name) noexcept : dir_(dir), name_(std::move(name)) {}
    EntryLock(const EntryLock &) = delete;
    EntryLock &operator=(const EntryLock &) = delete;
    ~EntryLock()
    {
        if (fd_) {
            const int err = errno; // a failed write's cause stays for its caller
            (void)::unlinkat(dir_, name_.c_str(), 0);
            errno = err;
        }
    }

    // Takes the lock, waiting at most kLockWait for a writer that holds it.
    // Once the lock is held the name must still be the locked file: the
    // writer that held it before may have removed it meanwhile.
    bool take()
    {
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        for (;;) {
            Fd fd(::openat(dir_, name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                           kFileMode));
            if (!fd || !wait_for(fd, deadline)) {
                return false;
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd.get(), &held) != 0) {
                return false;
            }
            if (::fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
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

    int dir_;
    std::string name_;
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
Written write_unnamed(int dir, const std::string &tmp, const char *text, int len)
{
    Fd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode));
    if (!fd) {
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? Written::Unsupported
                                                                         : Written::No;
    }
    if (!fill(fd, text, len)) {
        return Written::No;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return errno == ENOENT ? Written::Unsupported : Written::No;
    }
    return fd.close() ? Written::Yes : Written::No;
}

// Writes the text to the named temporary tmp, which no longer exists.
Written write_named(int dir, const std::string &tmp, const char *text, int len)
{
    Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                   kFileMode));
    return fd && fill(fd, text, len) && fd.close() ? Written::Yes : Written::No;
}

// Everything a write does in the store is done relative to the descriptor
// of the directory the walk checked, never by its path again: a directory
// renamed or swapped meanwhile takes nothing of the write.
int write_entry(int id, const char *text, int len)
{
    if (text == nullptr || len < 0) {
        return -1;
    }
    PathText where{};
    Fd checked(-1);
    if (!store_dir(where) || open_store(where.data(), true, checked) != Found::Dir) {
        return -1;
    }
    const int dir = checked.get();
    const std::string name = std::to_string(id);
    const std::string tmp = "." + name + ".tmp";
    EntryLock lock(dir, "." + name + ".lock");
    if (!lock.take()) {
        return -1;
    }
    // A temporary that a writer killed before its rename left behind goes
    // first: it may hold a text that never reached the store.
    if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) {
        return -1;
    }
    Written written = write_unnamed(dir, tmp, text, len);
    if (written == Written::Unsupported) {
        written = write_named(dir, tmp, text, len);
    }
    // The rename is made while the lock is held.
    if (written != Written::Yes || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        // errno stays the failed call's, for the caller's message.
        const int err = errno;
        (void)::unlinkat(dir, tmp.c_str(), 0);
        errno = err;
        return -1;
    }
    // Make the rename itself durable; the entry is already replaced, so a
    // directory that cannot be synced does not fail the write.
    const Fd dfd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) {
        (void)::fsync(dfd.get());
    }
    return 0;
}

} // namespace

DM_API int get_config_data(int id, char *buf, int size)
{
    return read_entry(id, buf, size);
}

DM_API int set_config_data_temp(int id, const char *text, int len)
{
    try {
        return write_entry(id, text, len);
    } catch (...) {
        return -1;
    }
}
