// SPDX-License-Identifier: Apache-2.0

#include "test_support.h"

#include <mbedtls/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dctest {

namespace {
// Both cases of letter are accepted, so the lower-case texts of the published vectors and the
// upper-case ones to_hex writes both parse. Each range test comes before its subtraction, which
// keeps the result in 0..15: 'b' gives 1 + 10 = 11.
int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
}
} // namespace

Bytes from_hex(std::string_view hex)
{
    // Rejecting an odd length first keeps hex[2 * i + 1] below inside the view. Empty text passes
    // and gives empty Bytes.
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("odd hex length");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The shift binds tighter than the bitwise or: "2b" gives 0x20 | 0x0b = 0x2b.
        out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

std::string to_hex(const unsigned char *p, std::size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // The high half goes first, so from_hex(to_hex(b)) returns b. The element type is
        // unsigned, so both indexes stay in 0..15.
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

bool upper_hex(std::string_view s)
{
    // all_of is true for an empty range, so emptiness needs its own test.
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    });
}

// Gathers the lines up to a blank one into a block and lets flush turn each block into at most one
// case. Lines starting with '#' are dropped without ending the block they stand in.
std::vector<VectorCase> read_vector_file(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open vector file " + path);
    std::vector<VectorCase> cases;
    std::vector<std::string> block;
    auto flush = [&] {
        // Several blank lines in a row, or a blank line at the end of the file, reach flush with
        // nothing gathered.
        if (block.empty())
            return;
        VectorCase c;
        c.description = block[0];
        std::size_t i = 1;
        // rfind with position 0 is a starts-with test, and 11 is the length of "depends_on:". The
        // line "depends_on:A:B" gives the names A and B.
        if (i < block.size() && block[i].rfind("depends_on:", 0) == 0) {
            std::stringstream deps(block[i].substr(11));
            for (std::string d; std::getline(deps, d, ':');)
                c.depends.push_back(d);
            ++i;
        }
        // A block without a call line yields no case; lines after the call line are ignored.
        if (i < block.size()) {
            // Split at ':' outside quotes; a '\:' inside an argument is a colon.
            std::vector<std::string> fields;
            std::string cur;
            bool quoted = false;
            const std::string &line = block[i];
            for (std::size_t k = 0; k < line.size(); ++k) {
                char ch = line[k];
                // The character after a backslash is taken as it is, so an escaped quote does not
                // toggle quoting and an escaped colon does not split. A backslash that ends the
                // line is kept as an ordinary character.
                if (ch == '\\' && k + 1 < line.size()) {
                    cur.push_back(line[++k]);
                } else if (ch == '"') {
                    quoted = !quoted;
                } else if (ch == ':' && !quoted) {
                    fields.push_back(cur);
                    cur.clear();
                } else {
                    cur.push_back(ch);
                }
            }
            // The last field has no colon behind it. Pushing it here also means that fields is
            // never empty, which fields[0] relies on. The line f:"a:b":0 gives function f and the
            // arguments a:b and 0.
            fields.push_back(cur);
            c.function = fields[0];
            c.args.assign(fields.begin() + 1, fields.end());
            cases.push_back(std::move(c));
        }
        block.clear();
    };
    for (std::string line; std::getline(in, line);) {
        // getline removes just the newline. With a carriage return left on, a blank line of a CRLF
        // file would not be empty and two blocks would run together.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            flush();
        } else if (line[0] != '#') {
            block.push_back(line);
        }
    }
    // A last block with no blank line after it would otherwise be lost.
    flush();
    return cases;
}

std::string mbedtls_suite_file(const std::string &name)
{
    return std::string(DEVCRYPT_MBEDTLS_SOURCE_DIR) + "/tests/suites/" + name;
}

namespace {
std::string trim(const std::string &s)
{
    const auto first = s.find_first_not_of(" \t\r");
    // Blank text has no last character to look for. Past this point at least one character is
    // kept, so last is valid and not before first.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}
} // namespace

// Walks the file with two pieces of state: the settings of the current group and the test opened
// last. A Count line opens a test, later name lines and a FAIL line go to that test, and such
// lines before the first Count are ignored.
std::vector<CavpCase> read_cavp_file(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<CavpCase> out;
    std::map<std::string, std::string> group;
    bool group_open = false;
    for (std::string line; std::getline(in, line);) {
        // Trimming also removes a carriage return, without which the closing bracket would not be
        // the last character.
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            // A run of bracketed lines starts a new group.
            if (!group_open) {
                // Clearing happens at the first line of a run, so [Keylen = 128] followed by
                // [IVlen = 96] leaves both settings, while a bracket after test lines starts from
                // an empty group.
                group.clear();
                group_open = true;
            }
            const auto eq = line.find('=');
            // In "[Keylen = 128]" the sign is at index 8 of 14 characters: substr(1, 7) is "Keylen
            // " and substr(9, 4) is " 128", both trimmed afterwards. A bracket without '=' adds no
            // setting but still belongs to the run.
            if (eq != std::string::npos) {
                group[trim(line.substr(1, eq - 1))] =
                    trim(line.substr(eq + 1, line.size() - eq - 2));
            }
            continue;
        }
        group_open = false;
        if (line == "FAIL") {
            if (!out.empty()) {
                out.back().fail = true;
            }
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string name = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (name == "Count") {
            // The settings are copied into the test, so clearing the group later does not touch
            // the tests already read.
            out.push_back(CavpCase{group, {}, false});
        } else if (!out.empty()) {
            out.back().field[name] = value;
        }
    }
    return out;
}

TempDir::TempDir()
{
    // An unset variable and an empty one both fall back to /tmp.
    const char *base = std::getenv("DEVCRYPT_TEST_TMP");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dctest-XXXXXX";
    // mkdtemp creates the last path component only, so the parent has to exist first.
    std::filesystem::create_directories(std::filesystem::path(tmpl).parent_path());
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a writable buffer that
    // ends in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // With an error_code a file system error is dropped; an exception leaving the destructor would
    // end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    // An empty file sets the fail bit of ss, as nothing is inserted, but str() still returns the
    // empty text.
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

int run_command(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    std::size_t n;
    // Output is drained even when the caller wants none, so the command does not block on a full
    // pipe while pclose waits for it.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        if (out != nullptr)
            out->append(buf, n);
    }
    int status = pclose(p);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        // A single quote cannot stand inside single quotes, so the text is closed, an escaped
        // quote added and the text reopened: it's becomes 'it'\''s'. Empty text becomes '', which
        // the shell still passes as an argument.
        if (c == '\'')
            q += "'\\''";
        else
            q.push_back(c);
    }
    return q + "'";
}

std::string read_fd(int fd)
{
    std::string got;
    char buf[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        // Appending by count keeps NUL bytes. The descriptor stays open for the caller to close.
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::string out;
    EXPECT_EQ(run_command("ls -A " + shell_quote(dir), &out), 0);
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line);
    }
    // The order ls prints depends on the locale; this sort compares bytes, so results are the same
    // under each locale.
    std::sort(names.begin(), names.end());
    return names;
}

bool have_program(const std::string &name)
{
    return run_command("command -v " + shell_quote(name) + " >/dev/null 2>&1") == 0;
}

bool have_bare_fork()
{
#ifdef SYS_fork
    return true;
#else
    return false;
#endif
}

namespace {

pid_t make_child(ForkKind kind)
{
    if (kind == ForkKind::Libc) {
        return ::fork();
    }
#ifdef SYS_fork
    // The raw call returns 0 in the child and the process id in the parent just as fork() does, so
    // in_child handles both kinds alike.
    return static_cast<pid_t>(::syscall(SYS_fork));
#else
    // Mimics a failed fork, which makes in_child close its pipe and return -1.
    errno = ENOSYS;
    return -1;
#endif
}

// Waits for the child; kills it when it is still running at `until`.
// Returns its status as in_child does.
int reap(pid_t pid, std::optional<std::chrono::steady_clock::time_point> until)
{
    int status = 0;
    for (;;) {
        // With a deadline the call must not block: it returns 0 while the child runs, and the loop
        // polls about once a millisecond. Without one it sleeps until the child ends.
        const pid_t got = ::waitpid(pid, &status, until ? WNOHANG : 0);
        if (got == pid) {
            // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        }
        if (got < 0 && errno != EINTR) {
            return -1;
        }
        // The deadline is tested after waitpid, so a child that has already ended reports its real
        // status even when time is up. The wait after the kill collects the child, which would
        // otherwise stay a zombie.
        if (until && std::chrono::steady_clock::now() > *until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return kChildHung;
        }
        if (got == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Reads fd until end of file; false when `until` passes first.
bool read_until(int fd, std::optional<std::chrono::steady_clock::time_point> until,
                std::string *got)
{
    char buf[512];
    for (;;) {
        if (until) {
            // The remaining time is computed anew in each round, so interruptions and partial
            // reads do not extend the deadline. The cast cuts fractions: less than one millisecond
            // left counts as none.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) {
                return false;
            }
            if (ready <= 0) {
                continue;
            }
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a read error other than EINTR both end the reading as complete.
        if (n <= 0) {
            return true;
        }
        got->append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace

int in_child(const std::function<int(std::string &)> &body, std::string *report, ChildOptions how)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    // The child inherits a copy of unwritten stdio buffers and flushes them itself, so text left
    // here would be printed twice.
    std::fflush(nullptr);
    const pid_t pid = make_child(how.kind);
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        const int rc = body(out);
        std::fflush(nullptr);
        // An empty report writes 0 bytes, which equals its size and counts as sent.
        const bool sent = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        // _exit skips the exit handlers and static destructors inherited from the parent, and does
        // not flush stdio, hence the flush above.
        _exit(sent ? rc : 99);
    }
    // While the parent holds a write end, read_until would never see end of file.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    std::optional<std::chrono::steady_clock::time_point> until;
    if (how.deadline.count() > 0) {
        until = std::chrono::steady_clock::now() + how.deadline;
    }
    std::string got;
    // The report is read before the child is reaped. A child with more text than the pipe holds
    // blocks in write, and waiting for its exit first would never finish.
    const bool complete = read_until(fds[0], until, &got);
    close(fds[0]);
    if (!complete) {
        ::kill(pid, SIGKILL);
    }
    // Needed after a kill as well, to collect the child. The value may then be 137, so the result
    // below is chosen by complete and not by rc.
    const int rc = reap(pid, until);
    if (!complete) {
        return kChildHung;
    }
    if (report != nullptr) {
        *report = got;
    }
    return rc;
}

namespace {

// Names the test a process of run_test_alone was started for.
constexpr const char *kFreshMarker = "DCTEST_FRESH_PROCESS";

// Counts the tests this process has started, over every --gtest_repeat
// iteration: the first is the only one that meets the library untouched.
class StartCounter : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo &) override { ++started; }
    int started = 0;
};

StartCounter &start_counter()
{
    // GoogleTest owns and deletes the listeners it is given.
    static StartCounter *const counter = [] {
        // Append hands the listener to GoogleTest; the static pointer just keeps access to its
        // count.
        auto *c = new StartCounter;
        testing::UnitTest::GetInstance()->listeners().Append(c);
        return c;
    }();
    return *counter;
}
// Registered while the program loads, before the first test starts.
const bool counter_registered = (start_counter(), true);

// This program's own file. Under a user-mode emulator /proc/self/exe may
// name the emulator instead of the program it runs; the name the program was
// started with is used then.
std::string self_path()
{
    std::array<char, 4096> buf{};
    // readlink adds no NUL, so the text is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    std::string self = n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : "";
    const std::string base = std::filesystem::path(self).filename().string();
    if (self.empty() || base.rfind("qemu-", 0) == 0) {
        std::error_code ec;
        self = std::filesystem::absolute(program_invocation_name, ec).string();
    }
    return self;
}

// The emulator of a cross build, one word per element.
std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
    std::string_view list = DEVCRYPT_TEST_EMULATOR;
    while (!list.empty()) {
        const auto bar = list.find('|');
        // Without a further bar, substr(0, npos) takes the rest and the list is emptied, which
        // ends the loop. An empty list gives no words, and the program is then started directly.
        words.emplace_back(list.substr(0, bar));
        list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
    }
    return words;
}

// Outside a running test there is no test info and the name is empty.
std::string current_test_name()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? std::string()
                           : std::string(info->test_suite_name()) + "." + info->name();
}

void record_skip(const std::string &why)
{
    // GTEST_SKIP returns from the enclosing function without a value, so it cannot stand in
    // fresh_process, which returns bool.
    GTEST_SKIP() << why;
}

} // namespace

int run_test_alone(const std::string &full_name, std::string *output)
{
    std::vector<std::string> args = emulator_words();
    args.push_back(self_path());
    // One run of that test only, whatever GTEST_* variables the caller has.
    args.push_back("--gtest_filter=" + full_name);
    args.emplace_back("--gtest_repeat=1");
    args.emplace_back("--gtest_shuffle=0");
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not change from here until the spawn; env
    // and envp below are tied in the same way.
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env;
    const std::string marker = std::string(kFreshMarker) + "=";
    for (char **e = environ; *e != nullptr; ++e) {
        // An inherited marker is dropped, so that the new process finds just the one added below
        // and not the name of an outer test.
        if (std::string_view(*e).rfind(marker, 0) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back(marker + full_name);
    std::vector<char *> envp;
    for (auto &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int fds[2];
    // Both pipe ends close when the new program starts. The dup2 copies do not carry the flag, so
    // its standard output and error stay connected.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::fflush(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Held open here, this end would keep read_until waiting after the child has gone.
    close(fds[1]);
    std::string got;
    if (spawned == 0) {
        read_until(fds[0], std::nullopt, &got);
    }
    close(fds[0]);
    if (output != nullptr) {
        *output = got;
    }
    return spawned == 0 ? reap(pid, std::nullopt) : -1;
}

bool fresh_process()
{
    const std::string name = current_test_name();
    const char *marker = std::getenv(kFreshMarker);
    // The start event of the current test has already been counted, so 1 means that no other test
    // ran before it. A marker naming another test does not count.
    if ((marker != nullptr && name == marker) || start_counter().started == 1) {
        return true;
    }
    std::string out;
    const int rc = run_test_alone(name, &out);
    // A skipped test exits 0, and so does a filter that matches no test. Hence the printed result
    // line is searched for as well as the status.
    if (rc == 0 && out.find("[  SKIPPED ] " + name) != std::string::npos) {
        // The reason follows this word and its newline, 8 characters in all; without it the whole
        // output becomes the reason.
        const auto from = out.find("Skipped\n");
        record_skip("in a process of its own: " +
                    (from == std::string::npos ? out : out.substr(from + 8)));
    } else if (rc != 0 || out.find("[       OK ] " + name) == std::string::npos) {
        ADD_FAILURE() << "in a process of its own (exit status " << rc << "):\n" << out;
    }
    return false;
}

bool same_record(const aes_keybuf &a, const aes_keybuf &b)
{
    // Compares the whole buffer, including the bytes behind a 16-byte key or IV.
    return std::memcmp(a.buf, b.buf, sizeof a.buf) == 0;
}

aes_keybuf key_record(const Bytes &bytes, RecordTail tail)
{
    aes_keybuf r{};
    if (bytes.size() > sizeof r.buf) {
        throw std::invalid_argument("a key record holds 32 bytes");
    }
    std::copy(bytes.begin(), bytes.end(), r.buf);
    if (tail == RecordTail::Marked) {
        // After 16 given bytes the tail runs from 0xD0 at byte 16 to 0xDF at byte 31.
        for (std::size_t i = bytes.size(); i < sizeof r.buf; ++i) {
            r.buf[i] = static_cast<unsigned char>(0xC0 + i);
        }
    }
    return r;
}

aes_keybuf random_key_record(std::uint32_t seed)
{
    return key_record(pseudo_random_bytes(sizeof(aes_keybuf::buf), seed));
}

bool pair_works(const KeyPair &key)
{
    mbedtls_rsa_context ctx;
    mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    bool ok = mbedtls_mpi_read_string(&ctx.N, 16, key.mod.c_str()) == 0 &&
              mbedtls_mpi_read_string(&ctx.E, 16, key.pub.c_str()) == 0 &&
              mbedtls_mpi_read_string(&ctx.D, 16, key.pri.c_str()) == 0 &&
              mbedtls_mpi_lset(&ctx.P, 1) == 0 && mbedtls_mpi_lset(&ctx.Q, 1) == 0;
    // The RSA calls below read and write exactly ctx.len bytes, so the length must follow from N
    // before the buffers are sized.
    ctx.len = mbedtls_mpi_size(&ctx.N);
    // A first byte of 0 makes the value smaller than N, whose top byte is not zero; the RSA
    // operation requires that. m is empty when N could not be read.
    std::vector<unsigned char> m(ctx.len, 0x33), c(ctx.len), back(ctx.len);
    if (!m.empty()) {
        m[0] = 0;
    }
    // 64 bytes are the 512 bits asked for. The chain stops at the first failure, so no operation
    // runs on a key that did not parse. The null generator means that no random bytes are drawn.
    ok = ok && ctx.len >= 64 && mbedtls_rsa_public(&ctx, m.data(), c.data()) == 0 &&
         mbedtls_rsa_private(&ctx, nullptr, nullptr, c.data(), back.data()) == 0 && back == m;
    mbedtls_rsa_free(&ctx);
    return ok;
}

Bytes pseudo_random_bytes(std::size_t n, std::uint32_t seed)
{
    // The standard fixes the output of mt19937, so a seed gives the same bytes on each platform. A
    // shorter request with the same seed is a prefix of a longer one.
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<unsigned char>(gen() & 0xff);
    return b;
}

} // namespace dctest
