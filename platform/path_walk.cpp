// SPDX-License-Identifier: Apache-2.0

#include "path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace pathwalk {

namespace {

// Links a path may lead through, as the kernel allows.
constexpr int kMaxLinks = 40;

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(-1); }
    void reset(int fd) noexcept
    {
        if (fd_ >= 0) {
            const int saved = errno;
            (void)::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    int get() const noexcept { return fd_; }
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

bool link_followed(LinkRule rule, const struct stat &link, const struct stat &dir)
{
    const uid_t me = ::geteuid();
    if (link.st_uid == me) {
        return true;
    }
    if (rule == LinkRule::caller_or_root) {
        return link.st_uid == 0;
    }
    const bool sticky_world_writable = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !sticky_world_writable || link.st_uid == dir.st_uid;
}

Walked failed(int err)
{
    errno = err;
    return Walked::failed;
}

} // namespace

bool append(PathText &path, std::string_view text)
{
    const std::size_t used = std::strlen(path.data());
    if (used + text.size() >= path.size()) {
        return false;
    }
    std::memcpy(path.data() + used, text.data(), text.size());
    path.at(used + text.size()) = '\0';
    return true;
}

Walked walk(const char *path, const Options &options, Place &place)
{
    PathText rest{};
    if (path == nullptr || *path == '\0') {
        return failed(ENOENT);
    }
    if (!append(rest, path)) {
        return failed(ENAMETOOLONG);
    }
    bool at_root = rest[0] == '/';
    Fd cur(at_root ? -1 : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at_root && !cur) {
        return Walked::failed;
    }
    std::size_t pos = 0;
    int links = 0;
    for (;;) {
        while (rest.at(pos) == '/') {
            ++pos;
        }
        if (rest.at(pos) == '\0') {
            // The path names the directory reached.
            if (at_root) {
                cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            }
            if (!cur || ::fstat(cur.get(), &place.st) != 0) {
                return Walked::failed;
            }
            place.name[0] = '\0';
            place.exists = true;
            place.dir = cur.release();
            return Walked::ok;
        }
        const std::size_t len = std::strcspn(&rest.at(pos), "/");
        // The component after a '/': the whole text is its absolute name.
        std::array<char, NAME_MAX + 2> name{'/'};
        if (len >= name.size() - 1) {
            return failed(ENAMETOOLONG);
        }
        std::memcpy(&name.at(1), &rest.at(pos), len);
        pos += len;
        if (std::strcmp(name.data(), "/.") == 0) {
            continue;
        }
        const bool last =
            rest.at(pos) == '\0' && options.last_is_entry && std::strcmp(name.data(), "/..") != 0;
        const int at = at_root ? AT_FDCWD : cur.get();
        const char *component = at_root ? name.data() : &name.at(1);
        Fd next(::openat(at, component, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT && !last) {
            if (!options.make_dirs) {
                return Walked::missing;
            }
            if (::mkdirat(at, component, options.dir_mode) != 0 && errno != EEXIST) {
                return Walked::failed;
            }
            next.reset(::openat(at, component, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        struct stat st {};
        if (!next && !(last && errno == ENOENT)) {
            return Walked::failed;
        }
        if (next && ::fstat(next.get(), &st) != 0) {
            return Walked::failed;
        }
        if (next && S_ISLNK(st.st_mode)) {
            struct stat dir {};
            if (at_root ? ::stat("/", &dir) != 0 : ::fstat(cur.get(), &dir) != 0) {
                return Walked::failed;
            }
            if (!link_followed(options.rule, st, dir)) {
                return Walked::refused_link;
            }
            if (++links > kMaxLinks) {
                return failed(ELOOP);
            }
            // The link's target, then what is left of the path.
            PathText target{};
            const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
            if (n < 0) {
                return Walked::failed;
            }
            if (n == 0 || static_cast<std::size_t>(n) >= target.size()) {
                return failed(n == 0 ? ENOENT : ENAMETOOLONG);
            }
            target.at(static_cast<std::size_t>(n)) = '\0';
            if (!append(target, &rest.at(pos))) {
                return failed(ENAMETOOLONG);
            }
            rest = target;
            pos = 0;
            if (rest[0] == '/') {
                at_root = true;
                cur.reset(-1);
            }
            continue;
        }
        if (last) {
            // The entry: missing, or anything that is not a link.
            if (at_root) {
                cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!cur) {
                    return Walked::failed;
                }
            }
            std::memcpy(place.name, &name.at(1), len + 1);
            place.exists = static_cast<bool>(next);
            place.st = st;
            place.dir = cur.release();
            return Walked::ok;
        }
        if (!S_ISDIR(st.st_mode)) {
            return failed(ENOTDIR);
        }
        cur.reset(next.release());
        at_root = false;
    }
}

} // namespace pathwalk
