// SPDX-License-Identifier: Apache-2.0

// Helpers shared by the test programs.
#ifndef DEVCRYPT_TEST_SUPPORT_H
#define DEVCRYPT_TEST_SUPPORT_H

#include "devcrypt.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dctest {

using Bytes = std::vector<unsigned char>;

// "0aFF" -> {0x0a, 0xff}; throws std::invalid_argument on bad input.
Bytes from_hex(std::string_view hex);
// Upper-case hex of bytes.
std::string to_hex(const unsigned char *p, std::size_t n);
inline std::string to_hex(const Bytes &b)
{
    return to_hex(b.data(), b.size());
}
inline Bytes bytes_of(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}
// True for a non-empty text of the digits 0-9 and A-F only, as the library
// writes key texts and ciphertexts.
bool upper_hex(std::string_view s);

// One case of an mbed TLS .data vector file: the description line, the
// dependency names and the call line split at ':' (quotes removed).
struct VectorCase {
    std::string description;
    std::vector<std::string> depends;
    std::string function;
    std::vector<std::string> args;
};
// Reads a .data file of the mbed TLS test tree; throws when it cannot.
std::vector<VectorCase> read_vector_file(const std::string &path);
// Path of a file in the fetched mbed TLS source's tests/suites directory.
std::string mbedtls_suite_file(const std::string &name);

// One test of a NIST CAVP response file (.rsp): the bracketed settings of
// its group ("Keylen" -> "128"), its "Name = value" lines (Key, IV, PT, ...),
// and whether the file marks it FAIL.
struct CavpCase {
    std::map<std::string, std::string> group;
    std::map<std::string, std::string> field;
    bool fail = false;
};
// Reads a CAVP response file; each test starts at its "Count" line. Throws
// when the file cannot be read.
std::vector<CavpCase> read_cavp_file(const std::string &path);

// A fresh private directory under DEVCRYPT_TEST_TMP (or /tmp), removed with
// its contents when the object goes.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view data);

// Runs a shell command; returns its exit status (-1 if it could not run or
// was killed) and appends its standard output to *out when given.
int run_command(const std::string &cmd, std::string *out = nullptr);
// Quotes a string for /bin/sh.
std::string shell_quote(const std::string &s);
// Everything a descriptor gives until end of file or an error (a child's pipe).
std::string read_fd(int fd);
// Names in a directory, sorted; listed by a host program so the result does
// not depend on directory iteration under an emulator.
std::vector<std::string> names_in(const std::string &dir);
// True when a program is on PATH.
bool have_program(const std::string &name);

// How in_child makes its child: the C library's fork(), which runs the fork
// handlers, or the bare system call, which runs none.
enum class ForkKind { Libc, Syscall };
// True when this system has the bare fork system call.
bool have_bare_fork();
// in_child's result for a child still running at its deadline (it is killed).
inline constexpr int kChildHung = -2;
struct ChildOptions {
    ForkKind kind = ForkKind::Libc;
    // 0: wait as long as the child runs.
    std::chrono::milliseconds deadline{0};
};

// Runs body in a forked child, which flushes stdio and ends with body's
// return value. Returns that exit status, 128 + the signal that ended the
// child, kChildHung, or -1 when no child could run. What body puts into its
// string comes back in *report (a child that cannot send it exits 99). A
// forked child inherits the library's process-wide state; a test that needs
// a process the library has not run in uses DCTEST_FRESH_PROCESS instead.
int in_child(const std::function<int(std::string &)> &body, std::string *report = nullptr,
             ChildOptions how = {});
// The same for a body with nothing to report.
inline int in_child(const std::function<int()> &body, ChildOptions how = {})
{
    return in_child([&body](std::string &) { return body(); }, nullptr, how);
}

// Runs the test of that full name ("Suite.Name", "Prefix/Suite.Name/Case")
// alone in a new process of this program (through the emulator of a cross
// build), with the marker that tells fresh_process it is that test's own.
// Returns the exit status (128 + signal, or -1 when it could not run) and
// puts what the process printed into *output.
int run_test_alone(const std::string &full_name, std::string *output);

// For a test that needs a process in which the library has not run: true
// when this process is one (the test is the first this program runs, or the
// process was started for it). Otherwise the test runs in a process of its
// own through run_test_alone, its outcome (passed, skipped, or failed with
// the child's output) is recorded here, and the result is false.
bool fresh_process();
// The first statement of such a test.
#define DCTEST_FRESH_PROCESS()                                                                     \
    if (!::dctest::fresh_process())                                                                \
    return

// Key texts as the library writes them: upper-case hex modulus, public and
// private exponent.
struct KeyPair {
    std::string mod;
    std::string pub;
    std::string pri;
};
// The texts form one key pair of at least 512 bits: a value taken through
// the public and then the private operation comes back. Made with mbed TLS
// alone, so the caller's library state (generator, contexts) stays as it is.
bool pair_works(const KeyPair &key);

// Case tables print as their names in test output. A test file brings this
// into the namespace of its case structs (`using dctest::PrintTo;`), where
// GoogleTest's printer finds it.
template <typename T>
requires requires(const T &t)
{
    t.name;
}
void PrintTo(const T &c, std::ostream *os)
{
    *os << c.name;
}
// Names the cases of a parameterized suite after their `name` member, the
// last argument of INSTANTIATE_TEST_SUITE_P.
inline constexpr auto case_name = [](const auto &info) { return std::string(info.param.name); };

// What an AES key or IV record holds after the bytes it is given: zeros, or
// the pattern 0xC0 + i at byte i (bytes no cipher may read or change).
enum class RecordTail { Zeros, Marked };
// An AES key or IV record: the bytes (at most 32) at its start, the tail
// after. Throws std::invalid_argument for more than 32 bytes.
aes_keybuf key_record(const Bytes &bytes, RecordTail tail = RecordTail::Zeros);
inline aes_keybuf key_record(std::string_view hex, RecordTail tail = RecordTail::Zeros)
{
    return key_record(from_hex(hex), tail);
}
// A record of 32 pseudo-random bytes.
aes_keybuf random_key_record(std::uint32_t seed);
bool same_record(const aes_keybuf &a, const aes_keybuf &b);

// Deterministic pseudo-random bytes for property tests.
Bytes pseudo_random_bytes(std::size_t n, std::uint32_t seed);

} // namespace dctest

#endif // DEVCRYPT_TEST_SUPPORT_H
