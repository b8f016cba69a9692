/*
 * Carries bytes from a command's inputs to its outputs, along with the error, progress and hex
 * helpers around that path. Inputs are read as one joined stream, and output goes to a temporary
 * file, a spool or an open descriptor until commit() makes the result final. Failures are thrown
 * as Error, so the destructors on the way out clean up whatever was not committed. The temporary
 * paths are also kept in a fixed table shared with a signal handler, because destructors do not
 * run when a signal ends the process. Callers must call commit() after the last write, or a
 * replaced file keeps its old content.
 */
#include "tool_io.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tool {

// Throws instead of exiting, so that stack unwinding runs the destructors that close descriptors,
// remove temporary files and wipe buffers.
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
    // Saved before anything else, since building the message allocates and may change errno. With
    // a null or empty doing the text is just "path: reason".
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

void warn(const std::string &what)
{
    std::fprintf(stderr, "devcrypt: warning: %s\n", what.c_str());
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
    // From here on paths_ holds at least one name, which current_name() relies on when it calls
    // front().
    if (paths_.empty()) {
        paths_.emplace_back("-");
    }
    // Open every input once up front so that a missing file is reported
    // before any output is produced, and sum the sizes for progress.
    std::int64_t total = 0;
    for (const auto &p : paths_) {
        if (p == "-") {
            // One reader of standard input per command: a key file and the
            // data cannot both come from it.
            static bool taken = false;
            if (taken) {
                usage_error("standard input (-) is given for more than one input");
            }
            taken = true;
            total = -1;
            continue;
        }
        // stat looks at the file without opening it, so a FIFO is not touched yet. A file that
        // exists but may not be read is reported later, by open_next().
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            fail_errno(p, "read");
        }
        if (S_ISDIR(st.st_mode)) {
            fail(p + ": is a directory");
        }
        // Once total is -1 it stays -1, whatever follows. Files of 100 and 50 bytes give 150; a
        // FIFO or "-" among them gives -1, wherever it stands in the list.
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
    // own_fd_ is false for standard input, which this object did not open and so leaves open.
    if (own_fd_ && fd_ >= 0) {
        ::close(fd_);
    }
}

std::string InputStream::current_name() const
{
    return display_name(current_.empty() ? paths_.front() : current_, false);
}

// Closes the input just finished and moves on to the next path. Returns false when the list is
// used up, with fd_ at -1, so that a further call gives false again.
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
    // Set before the open, so that a failure names the input that could not be opened.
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

// Joins the inputs without a gap: with a 10-byte buffer and files of 4 and 8 bytes, the first call
// returns 4 + 6 = 10 bytes and the second the last 2. After the end, each further call returns 0.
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
        // The requested length is above zero here, so 0 means the end of this input, not of the
        // stream. Setting fd_ to -1 makes the next round open the following path.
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

WipedString read_all(const std::string &path, std::size_t max_bytes)
{
    InputStream in({path});
    WipedString data;
    const WipedHeap piece = wiped_heap(std::size_t{64} * 1024);
    for (;;) {
        const std::size_t n = in.read(std::span(piece.get(), piece.size()));
        // Checked before the piece is appended, so data does not grow past the limit. An input of
        // exactly max_bytes is accepted.
        if (data.s.size() + n > max_bytes) {
            fail(display_name(path, false) + ": input too large (at most " +
                 std::to_string(max_bytes) + " bytes)");
        }
        // Grown by doubling through a wiped buffer: no reallocation leaves a
        // copy behind.
        if (data.s.size() + n > data.s.capacity()) {
            WipedString bigger;
            // Reserved before the copy, so the assignment finds its room ready. The needed size
            // wins for the first piece, when the capacity is still tiny; later the doubling keeps
            // the number of copies low.
            bigger.s.reserve(std::max(2 * data.s.capacity(), data.s.size() + n));
            bigger.s = data.s;
            data.clear();
            std::swap(data.s, bigger.s);
        }
        data.s.append(piece.get<char>(), n);
        // A piece that is not full can only be the last one. An input that is an exact multiple of
        // 64 KiB takes one more round, which reads 0 bytes.
        if (n < piece.size()) {
            break;
        }
    }
    return data;
}

// ----------------------------------------------------------------- output

namespace {

// Temporary files being written, removed if a signal ends the process. The
// handler only reads these slots; a slot's path is complete before it is
// marked in use.
constexpr int kTempSlots = 4;
constexpr std::size_t kTempPath = 4096;
// Fixed arrays, because a signal handler must not allocate memory or touch a std::string that may
// be half changed.
char g_temp_paths[kTempSlots][kTempPath];
volatile std::sig_atomic_t g_temp_used[kTempSlots];
constexpr std::array kCleanupSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Restores the default action and raises the signal again, so that the process ends by that signal
// and its parent sees the true cause. Only calls that are allowed in a signal handler are made
// here.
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

// Installs the handlers on first use, then records the path in a free slot. The path must fit with
// its terminating zero, so 4095 characters is the longest accepted.
int watch_temp(const std::string &path)
{
    static bool installed = false;
    if (!installed) {
        struct sigaction sa {};
        sa.sa_handler = remove_temps_on_signal;
        sigemptyset(&sa.sa_mask);
        for (int sig : kCleanupSignals) {
            // Blocks the other cleanup signals while the handler runs, so that a second one cannot
            // interrupt the removal.
            sigaddset(&sa.sa_mask, sig);
        }
        // A signal the process was started to ignore (nohup, a background
        // job) stays ignored.
        for (int sig : kCleanupSignals) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
                ::sigaction(sig, &sa, nullptr);
            }
        }
        installed = true;
    }
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] == 0 && path.size() < kTempPath) {
            // The copy comes before the mark: the handler looks only at marked slots and so does
            // not see a half-written path.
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

// The directory part of a path: "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string dir_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names once symbolic links are followed; a link to a file
// that does not exist yet names that file.
std::string follow_links(const std::string &path)
{
    std::string p = path;
    // The bound ends a loop of links that point at each other, which is then reported as ELOOP.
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
        // readlink adds no terminating zero, so the length comes from its result. For a 5-byte
        // link the buffer has 7 bytes, of which readlink may fill 6.
        std::vector<char> buf(static_cast<std::size_t>(st.st_size) + 2);
        const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) {
            fail_errno(path, "write");
        }
        std::string link(buf.data(), static_cast<std::size_t>(n));
        // A relative link counts from the directory of the link, not from the working directory:
        // /a/l pointing to b/c becomes /a/b/c.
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
    // umask can only be read by setting it, so the old value is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

Output::Output(std::string path, OutputMode mode) : path_(std::move(path))
{
    // Must be set before open_direct(), which decides by it whether to create a spool.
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
        // Renaming over a file needs write permission on the directory only, so without this check
        // a read-only file would be replaced. AT_EACCESS tests the effective user, as an open
        // would.
        if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
            fail_errno(path_, "write");
        }
        replacing_ = true;
        // Permission bits with set-user-ID, set-group-ID and sticky; commit() applies them to the
        // new file.
        mode_ = st.st_mode & 07777;
        uid_ = st.st_uid;
        gid_ = st.st_gid;
    } else {
        // An ordinary new file gets what a plain create would give: with umask 022, 0666 becomes
        // 0644.
        mode_ = mode.secret ? 0600 : 0666 & ~current_umask();
    }
    const auto slash = target_.rfind('/');
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // Reached for a path that ends in a slash and does not exist, such as "new/".
    if (base.empty()) {
        fail(path_ + ": not a file name");
    }
    // The temporary file lies in the target's own directory because rename cannot cross file
    // systems. For out/key.bin it is out/.key.bin.devcrypt- with six characters chosen by
    // mkostemp.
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

// Sets direct_, by which commit() tells this kind of output from a temporary file. Without hold,
// writes go straight to fd; with hold, fd_ is a spool whose name is removed at once, so that its
// data vanishes with the last descriptor however the process ends.
void Output::open_direct(int fd)
{
    direct_ = fd;
    terminal_ = ::isatty(fd) == 1;
    if (!held_) {
        fd_ = fd;
        return;
    }
    const char *tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, as is an unset one.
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

// Repeats until all is written, since write may take only part of the data, as on a pipe. An
// interrupted call is tried again.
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
    // terminal_ is set only by open_direct(), so it stays false for regular files.
    if (terminal_) {
        write(std::string_view("\n"));
    }
}

// Makes the output final. Direct output is at most copied from its spool and closed; a temporary
// file gets its owner and mode, is synced, closed and renamed, in that order.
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
            // Cleared before the close, so that the destructor does not close the same number
            // again when the close fails and throws.
            own_direct_ = false;
            if (::close(direct_) != 0) {
                fail_errno(path_, "write");
            }
        }
        return;
    }
    // Owner and group first: fchown may clear the set-id bits.
    mode_t mode = mode_;
    // Giving a file to another user normally needs privilege. When that fails the set-id bits are
    // dropped, as they would now act for a different owner, and the group alone is tried.
    if (replacing_ && ::fchown(fd_, uid_, gid_) != 0) {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        // The owner value -1 leaves the owner unchanged. If the group fails too, its bits are
        // replaced by those of others: 0664 becomes 0644.
        if (::fchown(fd_, static_cast<uid_t>(-1), gid_) != 0) {
            // Another group than the replaced file's: it gets no more than
            // others had.
            mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | ((mode & S_IRWXO) << 3);
        }
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an incomplete file.
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) {
        fail_errno(path_, "write");
    }
    const int fd = fd_;
    // Forgotten before the close, so that the destructor only removes the file and does not close
    // the descriptor twice.
    fd_ = -1;
    if (::close(fd) != 0) {
        fail_errno(path_, "write");
    }
    // Replaces the target in one step: other processes see either the old file or the complete new
    // one.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        fail_errno(path_, "create");
    }
    committed_ = true;
    // Only after the rename: a signal in between finds the temporary name already gone, while the
    // reverse order could leave the file behind.
    unwatch_temp(temp_);
    // The rename itself reaches the disk with the directory.
    const int dir = ::open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is ignored, since the new file already stands under its name.
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

// --------------------------------------------------------------- progress

namespace {
constexpr std::uint64_t kProgressFloor = 64ULL * 1024 * 1024;
bool g_quiet = false;

std::uint64_t now_ms()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so the intervals in update()
    // stay right.
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
} // namespace

// Call it before a Progress is made: the constructor reads the flag once, and a later change does
// not reach existing objects.
void Progress::set_quiet(bool quiet) noexcept
{
    g_quiet = quiet;
}

Progress::Progress(const char *label, std::int64_t total)
    : label_(label), total_(total), tty_(!g_quiet && ::isatty(STDERR_FILENO) == 1)
{
    // A negative total means unknown size and must not be cast to unsigned; update() then applies
    // the floor to the bytes done.
    if (total_ >= 0 && static_cast<std::uint64_t>(total_) <= kProgressFloor) {
        tty_ = false;
    }
}

Progress::~Progress()
{
    // Still set only if finish() was not reached, as on a failure; the newline keeps the error
    // message off the progress line.
    if (shown_) {
        std::fputc('\n', stderr);
    }
}

void Progress::draw(std::uint64_t done)
{
    shown_ = true;
    const unsigned long long mib = done >> 20;
    if (total_ > 0) {
        // With 96 of 128 MiB done this gives 75. The test above also keeps a total of 0 from being
        // divided by.
        const auto pct = static_cast<unsigned>(done * 100 / static_cast<std::uint64_t>(total_));
        std::fprintf(stderr, "\rdevcrypt: %s: %3u%% (%llu of %llu MiB)", label_, pct, mib,
                     static_cast<unsigned long long>(total_) >> 20);
    } else {
        std::fprintf(stderr, "\rdevcrypt: %s: %llu MiB", label_, mib);
    }
    std::fflush(stderr);
}

// Takes the running total, not the size of the last piece. done_ is kept even when nothing is
// drawn, because finish() needs it if the size is unknown.
void Progress::update(std::uint64_t done)
{
    done_ = done;
    if (!tty_ || done <= kProgressFloor) {
        return;
    }
    const std::uint64_t t = now_ms();
    // At most one redraw in 200 ms; the first one is not delayed.
    if (shown_ && t - last_ms_ < 200) {
        return;
    }
    last_ms_ = t;
    draw(done);
}

void Progress::finish()
{
    if (shown_) {
        draw(total_ > 0 ? static_cast<std::uint64_t>(total_) : done_);
        std::fputc('\n', stderr);
        shown_ = false;
    }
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
    // The result is a view into the caller's text, which must outlive it. For "  ab " b is 2 and e
    // is 3, so 2 characters remain.
    return text.substr(b, e - b + 1);
}

std::string without_space(std::string_view text)
{
    std::string out;
    // Room for the whole text up front, so that appending does not reallocate and leave part of a
    // key in freed memory.
    out.reserve(text.size());
    for (const char c : text) {
        // The cast is needed because isspace is undefined for negative char values other than EOF.
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            out += c;
        }
    }
    return out;
}

bool is_hex_text(std::string_view text)
{
    // Empty text passes, so callers that need digits must check the length themselves.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::vector<unsigned char> parse_hex(std::string_view text, const std::string &what)
{
    WipedString copy;
    copy.s = without_space(text);
    if (!is_hex_text(copy.s)) {
        usage_error(what + ": not hexadecimal text");
    }
    if (copy.s.size() % 2 != 0) {
        usage_error(what + ": odd number of hex digits");
    }
    // hex2ch is given no length, so the buffer must have its full size first: "0a 1F" leaves 4
    // digits and makes 2 bytes.
    std::vector<unsigned char> out(copy.s.size() / 2);
    const int rc = hex2ch(copy.s.c_str(), out.data());
    if (rc != 0) {
        usage_error(what + ": not hexadecimal text");
    }
    return out;
}

void parse_hex_key(std::string_view text, const std::string &what, std::span<unsigned char, 16> out)
{
    WipedString copy;
    copy.s = without_space(text);
    if (!is_hex_text(copy.s)) {
        usage_error(what + ": not hexadecimal text");
    }
    // Counted after white space is dropped. It must come before hex2ch, which would otherwise
    // write past the 16 bytes of out for a longer text.
    if (copy.s.size() != 2 * out.size()) {
        usage_error(what + ": expected 32 hex digits (16 bytes)");
    }
    if (hex2ch(copy.s.c_str(), out.data()) != 0) {
        usage_error(what + ": not hexadecimal text");
    }
}

std::string to_upper_hex(std::span<const unsigned char> bytes)
{
    // One character more than the digits, which pop_back drops again: 3 bytes make a string of 7
    // and a result of 6.
    std::string s(bytes.size() * 2 + 1, '\0');
    if (ch2hex(bytes.data(), s.data(), static_cast<int>(bytes.size())) != 0) {
        fail("hex encoding failed");
    }
    s.pop_back();
    return s;
}

WipedHeap wiped_heap(std::size_t n)
{
    WipedHeap block = WipedHeap::alloc(n);
    // Turns an empty block into an exception, so callers can use the result without testing it.
    if (!block) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace tool
