// SPDX-License-Identifier: Apache-2.0

#include "output.h"

#include "common.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tool {

namespace {

// Temporary files being written, removed if a signal ends the process. The
// handler only reads these slots; a slot's path is complete before it is
// marked in use.
constexpr int kTempSlots = 4;
constexpr std::size_t kTempPath = 4096;
char g_temp_paths[kTempSlots][kTempPath];
volatile std::sig_atomic_t g_temp_used[kTempSlots];

// Every signal whose default action ends the process; SIGKILL and SIGSTOP
// cannot be caught.
bool ends_the_process(int sig)
{
    switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGUSR1:
    case SIGSEGV:
    case SIGUSR2:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGVTALRM:
    case SIGPROF:
    case SIGIO:
    case SIGSYS:
#ifdef SIGSTKFLT
    case SIGSTKFLT:
#endif
#ifdef SIGPWR
    case SIGPWR:
#endif
        return true;
    default:
        return sig >= SIGRTMIN && sig <= SIGRTMAX;
    }
}

extern "C" void remove_temps_on_signal(int sig)
{
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] != 0) {
            ::unlink(g_temp_paths[i]);
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void install_cleanup()
{
    struct sigaction sa {};
    sa.sa_handler = remove_temps_on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (ends_the_process(sig)) {
            sigaddset(&sa.sa_mask, sig);
        }
    }
    // Only where the default action is in place: a signal the process was
    // started to ignore (nohup, a background job) stays ignored, and a
    // handler set before (a sanitizer's) stays.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (ends_the_process(sig) && ::sigaction(sig, nullptr, &old) == 0 &&
            (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) {
            ::sigaction(sig, &sa, nullptr);
        }
    }
}

int watch_temp(const std::string &path)
{
    static bool installed = false;
    if (!installed) {
        install_cleanup();
        installed = true;
    }
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] == 0 && path.size() < kTempPath) {
            std::memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
            g_temp_used[i] = 1;
            return i;
        }
    }
    fail(path + ": too many outputs at once");
}

void unwatch_temp(const std::string &path)
{
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] != 0 && path == g_temp_paths[i]) {
            g_temp_used[i] = 0;
        }
    }
}

std::string dir_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What the kernel's fs.protected_symlinks=1 refuses, whatever the machine's
// setting: following a link in a sticky world-writable directory unless the
// caller or the directory's owner owns the link.
void refuse_protected_link(const std::string &path, const std::string &link, const struct stat &st)
{
    struct stat dir {};
    if (::stat(dir_of(link).c_str(), &dir) != 0) {
        fail_errno(path, "write");
    }
    if ((dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0 && st.st_uid != ::geteuid() &&
        st.st_uid != dir.st_uid) {
        fail(path + ": a symbolic link of another user in a sticky world-writable directory; "
                    "not followed");
    }
}

// The file a path names once symbolic links are followed; a link to a file
// that does not exist yet names that file.
std::string follow_links(const std::string &path)
{
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return p;
            }
            fail_errno(path, "write");
        }
        if (!S_ISLNK(st.st_mode)) {
            return p;
        }
        refuse_protected_link(path, p, st);
        std::vector<char> buf(static_cast<std::size_t>(st.st_size) + 2);
        const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) {
            fail_errno(path, "write");
        }
        std::string link(buf.data(), static_cast<std::size_t>(n));
        if (link.front() != '/') {
            link.insert(0, dir_of(p) + "/");
        }
        p = std::move(link);
    }
    errno = ELOOP;
    fail_errno(path, "write");
}

mode_t current_umask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

Output::Output(std::string path, OutputMode mode) : path_(std::move(path))
{
    held_ = mode.hold;
    if (path_ == "-") {
        open_direct(STDOUT_FILENO);
        return;
    }
    target_ = follow_links(path_);
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            fail(path_ + ": is a directory");
        }
        if (mode.no_replace) {
            fail(path_ + ": exists; --force replaces it");
        }
        // What the kernel's protected_regular and protected_fifos refuse: in
        // a sticky world-writable directory, a file of another user who does
        // not own the directory either.
        struct stat dir {};
        if (::stat(dir_of(target_).c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
            (dir.st_mode & S_IWOTH) != 0 && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid) {
            fail(path_ + ": belongs to another user in a sticky world-writable directory; not "
                         "written");
        }
        if (!S_ISREG(st.st_mode)) {
            // A FIFO or device cannot be replaced by renaming, and must not be.
            const int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) {
                fail_errno(path_, "write");
            }
            own_direct_ = true;
            open_direct(fd);
            return;
        }
        if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
            fail_errno(path_, "write");
        }
        replacing_ = true;
        mode_ = st.st_mode & 07777;
        uid_ = st.st_uid;
        gid_ = st.st_gid;
    } else {
        mode_ = mode.secret ? 0600 : 0666 & ~current_umask();
    }
    const auto slash = target_.rfind('/');
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (base.empty()) {
        fail(path_ + ": not a file name");
    }
    open_temp(slash == std::string::npos ? std::string() : target_.substr(0, slash + 1),
              "." + base + ".devcrypt-XXXXXX");
}

void Output::open_temp(const std::string &dir, const std::string &base)
{
    std::string templ = dir + base;
    fd_ = ::mkostemp(templ.data(), O_CLOEXEC); // mode 0600 from the start
    if (fd_ < 0) {
        fail_errno(path_, "create");
    }
    temp_ = templ;
    watch_temp(temp_);
}

void Output::open_direct(int fd)
{
    direct_ = fd;
    terminal_ = ::isatty(fd) == 1;
    if (!held_) {
        fd_ = fd;
        return;
    }
    const char *tmp = std::getenv("TMPDIR");
    spool_dir_ = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    std::string templ = spool_dir_ + "/devcrypt-hold-XXXXXX";
    fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ < 0) {
        fail_errno("the holding file in " + spool_dir_, "create");
    }
    ::unlink(templ.c_str());
}

Output::~Output()
{
    if (own_direct_ && direct_ >= 0) {
        ::close(direct_);
    }
    if (held_ && fd_ >= 0 && !committed_) {
        ::close(fd_);
    }
    if (!temp_.empty() && !committed_) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::unlink(temp_.c_str());
        unwatch_temp(temp_);
    }
}

void Output::write_fd(int fd, std::span<const unsigned char> data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Held output waits in a file of TMPDIR until it may be seen.
            fail_errno(fd == fd_ && held_ && direct_ >= 0
                           ? "the holding file in " + spool_dir_ + " (TMPDIR)"
                           : display_name(path_, true),
                       "write");
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

void Output::write(std::span<const unsigned char> data)
{
    write_fd(fd_, data);
}

void Output::write(std::string_view text)
{
    write(std::span(reinterpret_cast<const unsigned char *>(text.data()), text.size()));
}

void Output::end_text_line()
{
    if (terminal_) {
        write(std::string_view("\n"));
    }
}

void Output::commit()
{
    if (direct_ >= 0) {
        if (held_) {
            // Copy the spool to its destination now that it may be seen.
            if (::lseek(fd_, 0, SEEK_SET) != 0) {
                fail_errno(display_name(path_, true), "write");
            }
            const WipedHeap buf = wiped_heap(std::size_t{64} * 1024);
            for (;;) {
                const ssize_t n = ::read(fd_, buf.get(), buf.size());
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    fail_errno(display_name(path_, true), "write");
                }
                if (n == 0) {
                    break;
                }
                write_fd(direct_, std::span(buf.get(), static_cast<std::size_t>(n)));
            }
            ::close(fd_);
            fd_ = -1;
        }
        committed_ = true;
        if (own_direct_) {
            own_direct_ = false;
            if (::close(direct_) != 0) {
                fail_errno(path_, "write");
            }
        }
        return;
    }
    // Owner and group first: fchown may clear the set-id bits.
    mode_t mode = mode_;
    if (replacing_ && ::fchown(fd_, uid_, gid_) != 0) {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        if (::fchown(fd_, static_cast<uid_t>(-1), gid_) != 0) {
            // Another group than the replaced file's: it gets no more than
            // others had.
            mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | ((mode & S_IRWXO) << 3);
        }
    }
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) {
        fail_errno(path_, "write");
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        fail_errno(path_, "write");
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        fail_errno(path_, "create");
    }
    committed_ = true;
    unwatch_temp(temp_);
    // The rename itself reaches the disk with the directory.
    const int dir = ::open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

} // namespace tool
