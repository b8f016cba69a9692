// SPDX-License-Identifier: Apache-2.0

#include "output.h"

#include "common.h"
#include "path_walk.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tool {

namespace {

// Temporary files being written, removed if a signal ends the process: the
// descriptor of each one's directory and its name there. The handler only
// reads these slots; a slot is complete before it is marked in use.
constexpr int kTempSlots = 4;
struct TempSlot {
    int dir;
    char name[NAME_MAX + 1];
};
TempSlot g_temps[kTempSlots];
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
            ::unlinkat(g_temps[i].dir, g_temps[i].name, 0);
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

} // namespace

SignalsHeld::SignalsHeld()
{
    sigset_t held;
    sigemptyset(&held);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (ends_the_process(sig)) {
            sigaddset(&held, sig);
        }
    }
    if (::sigprocmask(SIG_BLOCK, &held, &before_) != 0) {
        fail_errno("the signal mask", "set");
    }
}

SignalsHeld::~SignalsHeld()
{
    // A signal that came meanwhile is delivered here.
    (void)::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

namespace {

int watch_temp(int dir, const std::string &name, const std::string &path)
{
    static bool installed = false;
    if (!installed) {
        install_cleanup();
        installed = true;
    }
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] == 0 && name.size() <= NAME_MAX) {
            g_temps[i].dir = dir;
            std::memcpy(g_temps[i].name, name.c_str(), name.size() + 1);
            g_temp_used[i] = 1;
            return i;
        }
    }
    fail(path + ": too many outputs at once");
}

void unwatch_temp(int &slot)
{
    if (slot >= 0) {
        g_temp_used[slot] = 0;
        slot = -1;
    }
}

// The descriptor that -o names: "-", /dev/stdout, /dev/stderr, /dev/fd/N or
// /proc/self/fd/N; -1 for any other path.
int named_descriptor(const std::string &path)
{
    if (path == "-" || path == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (path == "/dev/stderr") {
        return STDERR_FILENO;
    }
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(prefix) || path.size() == prefix.size()) {
            continue;
        }
        const char *first = path.data() + prefix.size();
        const char *last = path.data() + path.size();
        int fd = -1;
        const auto [end, ec] = std::from_chars(first, last, fd);
        if (ec == std::errc() && end == last && *first >= '0' && *first <= '9') {
            return fd;
        }
    }
    return -1;
}

// The files the outputs of this process write: an existing file by device
// and inode, a new one by its directory's and its name there. Two outputs
// of one file would lose one of them.
struct OutputFile {
    const void *owner;
    dev_t dev;
    ino_t ino;
    std::string name; // in the directory dev, ino; empty for an existing file
    std::string path;
    bool in_place; // a regular file written in place as the command reads
};
std::vector<OutputFile> g_outputs;

void forget_output(const void *owner)
{
    std::erase_if(g_outputs, [owner](const OutputFile &f) { return f.owner == owner; });
}

// A name for the temporary beside name: ".NAME.devcrypt-XXXXXX", within
// NAME_MAX (a long name is shortened for it).
std::string temp_name(const std::string &name)
{
    static constexpr std::string_view kTag = ".devcrypt-";
    static constexpr std::size_t kRandom = 6;
    static constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::size_t room = NAME_MAX - 1 - kTag.size() - kRandom;
    std::string t(1, '.');
    t.append(name, 0, room);
    t += kTag;
    std::array<unsigned char, kRandom> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(kRandom)) {
        // No random bytes yet: the clock and the process, which O_EXCL and
        // a retry make enough.
        struct timespec ts {};
        (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
        auto v = static_cast<std::uint64_t>(ts.tv_nsec) ^
                 (static_cast<std::uint64_t>(::getpid()) << 32U);
        for (auto &b : bytes) {
            v = v * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(v >> 56U);
        }
    }
    for (const unsigned char b : bytes) {
        t += kChars[b % kChars.size()];
    }
    return t;
}

mode_t current_umask()
{
    // The mask can be read only by setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

void check_stream_input(int fd, const std::string &name)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    for (const OutputFile &f : g_outputs) {
        if (f.in_place && f.name.empty() && f.dev == st.st_dev && f.ino == st.st_ino) {
            fail(display_name(name, false) + ": the same file as the output " +
                 display_name(f.path, true) + ", which would be read while it is written");
        }
    }
}

Output::Output(std::string path, OutputMode mode) : path_(std::move(path)), mode_in_(mode)
{
    held_ = mode.hold;
    const int fd = named_descriptor(path_);
    if (fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            fail(display_name(path_, true) + ": descriptor " + std::to_string(fd) +
                 (flags < 0 ? " is not open" : " is not open for writing"));
        }
        open_direct(fd);
        return;
    }
    open_path();
}

// Takes the file st (or, with a name, the new file of that name in the
// directory st) for this output: refused when another output has it.
void Output::claim(const struct stat &st, const std::string &name_in_dir)
{
    for (const OutputFile &f : g_outputs) {
        if (f.dev == st.st_dev && f.ino == st.st_ino && f.name == name_in_dir) {
            fail(display_name(path_, true) + ": the same file as the output " +
                 display_name(f.path, true) + "; give each output a file of its own");
        }
    }
    const bool in_place = name_in_dir.empty() && direct_ >= 0 && !held_ && S_ISREG(st.st_mode);
    g_outputs.push_back({this, st.st_dev, st.st_ino, name_in_dir, path_, in_place});
}

void Output::open_path()
{
    pathwalk::Options options;
    options.rule = pathwalk::LinkRule::protected_symlinks;
    options.last_is_entry = true;
    pathwalk::Place place;
    switch (pathwalk::walk(path_.c_str(), options, place)) {
    case pathwalk::Walked::ok:
        break;
    case pathwalk::Walked::missing:
        errno = ENOENT;
        fail_errno(path_, "create");
    case pathwalk::Walked::refused_link:
        fail(path_ + ": a symbolic link of another user in a sticky world-writable directory; "
                     "not followed");
    case pathwalk::Walked::failed:
        fail_errno(path_, "write");
    }
    dir_ = place.dir;
    name_ = place.name;
    struct stat dir {};
    if (::fstat(dir_, &dir) != 0) {
        fail_errno(path_, "write");
    }
    if (name_.empty() || (place.exists && S_ISDIR(place.st.st_mode))) {
        fail(path_ + ": is a directory");
    }
    if (!place.exists) {
        mode_ = mode_in_.secret ? 0600 : 0666 & ~current_umask();
        claim(dir, name_);
        open_temp(name_);
        return;
    }
    const struct stat &st = place.st;
    if (mode_in_.no_replace) {
        fail(path_ + ": exists; --force replaces it");
    }
    // What the kernel's protected_regular and protected_fifos refuse: in a
    // sticky world-writable directory, a file of another user who does not
    // own the directory either.
    if ((dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0 && st.st_uid != ::geteuid() &&
        st.st_uid != dir.st_uid) {
        fail(path_ + ": belongs to another user in a sticky world-writable directory; not "
                     "written");
    }
    if (!S_ISREG(st.st_mode)) {
        // A FIFO or device cannot be replaced by renaming, and must not be:
        // it is written in place, once the descriptor shows it is the file
        // judged here.
        const int fd = ::openat(dir_, name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
        if (fd < 0) {
            fail_errno(path_, "write");
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            ::close(fd);
            fail(path_ + ": replaced while it was opened; not written");
        }
        own_direct_ = true;
        open_direct(fd);
        return;
    }
    if (::faccessat(dir_, name_.c_str(), W_OK, AT_EACCESS) != 0) {
        fail_errno(path_, "write");
    }
    claim(st, "");
    replacing_ = true;
    mode_ = st.st_mode & 07777;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
    open_temp(name_);
}

void Output::open_temp(const std::string &base)
{
    for (int tries = 0; fd_ < 0; ++tries) {
        std::string name = temp_name(base);
        // Mode 0600 from the start; never through a link or over a file.
        fd_ = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600);
        if (fd_ >= 0) {
            temp_ = std::move(name);
        } else if (errno != EEXIST || tries == 100) {
            fail_errno(path_, "create");
        }
    }
    slot_ = watch_temp(dir_, temp_, path_);
}

void Output::open_direct(int fd)
{
    direct_ = fd;
    terminal_ = ::isatty(fd) == 1;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        claim(st, "");
    }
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
    forget_output(this);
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
        ::unlinkat(dir_, temp_.c_str(), 0);
        unwatch_temp(slot_);
    }
    if (dir_ >= 0) {
        ::close(dir_);
    }
}

// Loops because write may take less than it is given, as pipes do, or be interrupted by a signal.
// The message names the holding file when the spool is being filled, and the output itself when
// commit() copies the spool out.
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

// Goes to the temporary file, the spool or the destination, whichever fd_ is. Do not call it after
// commit(), which closes the first two.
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
    // An output that may not replace a file is not renamed over one that
    // appeared meanwhile.
    const bool renamed =
        mode_in_.no_replace
            ? ::renameat2(dir_, temp_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE) == 0 ||
                  ((errno == EINVAL || errno == ENOSYS) &&
                   ::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) == 0)
            : ::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) == 0;
    if (!renamed) {
        if (errno == EEXIST) {
            fail(path_ + ": exists; --force replaces it");
        }
        fail_errno(path_, "create");
    }
    committed_ = true;
    unwatch_temp(slot_);
    // The rename itself reaches the disk with the directory.
    const int dir = ::openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

} // namespace tool
