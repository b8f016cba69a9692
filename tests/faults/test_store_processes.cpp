// SPDX-License-Identifier: Apache-2.0

// The managed pair on the file-backed store across processes: a writer that
// is killed at each of the store writes a generation makes, followed by a
// fresh process; several processes that start on a fresh store at once; and
// what a read of an entry leaves in freed memory. Every process that uses
// the library is a forked child, so each one starts with the library's state
// as at load (the test process itself never touches the generator).
#include "alloc_fault.h"
#include "data_management.h"
#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Where the store's writes end the process: before the n-th entry write
// starts, or at the n-th rename of a written temporary over its entry.
int g_kill_before_write = 0;
int g_kill_at_rename = 0;
int g_writes = 0;
int g_renames = 0;

} // namespace

// Both are defined in the test program, so they take the place of the store
// stand-in's and the C library's for every library the program loads.
extern "C" int set_config_data_temp(int id, const char *text, int len)
{
    using Fn = int (*)(int, const char *, int);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "set_config_data_temp"));
    if (++g_writes == g_kill_before_write) {
        raise(SIGKILL);
    }
    return real(id, text, len);
}

extern "C" int rename(const char *from, const char *to)
{
    using Fn = int (*)(const char *, const char *);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
    if (++g_renames == g_kill_at_rename) {
        raise(SIGKILL);
    }
    return real(from, to);
}

namespace {

using dctest::TempDir;

using dctest::KeyPair;

KeyPair stored_texts()
{
    std::array<char, 1100> pub{}, pri{}, mod{};
    if (http_rsa_loadKeys(pub.data(), pri.data(), mod.data(), static_cast<int>(pub.size())) != 0) {
        return {"", "<unreadable>", ""};
    }
    return {mod.data(), pub.data(), pri.data()};
}

// Made with mbed TLS alone, so the test process's own library state stays
// as at load.
using dctest::pair_works;

using dctest::names_in;

const std::vector<std::string> kEntries = {"419", "420", "421"};

using dctest::in_child;

class StoreProcess : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("DEVCRYPT_STORE_DIR", dir().c_str(), 1); }
    std::string dir() const { return tmp_.file("store"); }
    TempDir tmp_;
};

// ------------------------------------------------------------- killed writer

enum class Start { EmptyStore, StoredPair };
enum class Kill { BeforeWrite, AtRename };

struct KillCase {
    Start start;
    int bits; // of the killed process's http_rsa_getPubKey
    Kill kill;
    int n;
};

void PrintTo(const KillCase &c, std::ostream *os)
{
    *os << (c.start == Start::EmptyStore ? "empty store, " : "stored pair, ") << c.bits
        << " bits, killed " << (c.kill == Kill::BeforeWrite ? "before write " : "at rename ")
        << c.n;
}

class StoreKilledWriter : public StoreProcess, public ::testing::WithParamInterface<KillCase> {};

// The killed process generates a pair and is killed at one of its three
// store writes. A fresh process then gets a working pair, the one the store
// holds, and never the store's texts of two pairs; once it has written each
// entry, no temporary file of a killed writer is left.
TEST_P(StoreKilledWriter, NextProcessGetsAWorkingPair)
{
    const KillCase &c = GetParam();
    if (c.start == Start::StoredPair) {
        ASSERT_EQ(http_rsa_saveKeys(l_pub, l_pri, l_mod), 0);
    }
    const int killed = in_child([&](std::string &) {
        g_writes = 0;
        g_renames = 0;
        (c.kill == Kill::BeforeWrite ? g_kill_before_write : g_kill_at_rename) = c.n;
        const char *pub = nullptr;
        const char *mod = nullptr;
        (void)http_rsa_getPubKey(&pub, &mod, c.bits);
        return 0;
    });
    ASSERT_EQ(killed, 128 + SIGKILL) << "the writer was not killed at its write " << c.n;

    std::string report;
    const int rc = in_child(
        [](std::string &out) {
            const char *pub = nullptr;
            const char *mod = nullptr;
            const char *pri = nullptr;
            (void)http_rsa_getPubKey(&pub, &mod, 512);
            (void)http_rsa_getAllKey(&pub, &mod, &pri, 512);
            const KeyPair current{mod, pub, pri};
            const KeyPair stored = stored_texts();
            std::array<char, 600> hex{};
            std::array<char, 200> back{};
            const bool round_trip =
                http_rsa_encrypt("after a killed writer", hex.data(), 0, 1) == 0 &&
                http_rsa_decrypt(hex.data(), back.data(), 200, 1) == 0 &&
                std::string(back.data()) == "after a killed writer";
            // The pair may be a new one or, when the store's entries could
            // not be read whole, the fallback pair, which is then stored.
            out =
                std::string(round_trip ? "round-trip" : "NO-ROUND-TRIP") +
                (pair_works(current) ? " pair" : " NOT-A-PAIR") +
                (stored.mod == current.mod && stored.pri == current.pri && stored.pub == current.pub
                     ? " stored"
                     : " NOT-STORED");
            // One more write of every entry.
            return http_rsa_saveKeys(pub, pri, mod) == 0 ? 0 : 1;
        },
        &report);
    ASSERT_EQ(rc, 0) << report;
    EXPECT_EQ(report, "round-trip pair stored");
    EXPECT_EQ(names_in(dir()), kEntries);
}

std::vector<KillCase> kill_cases()
{
    std::vector<KillCase> cases;
    for (const Kill kill : {Kill::BeforeWrite, Kill::AtRename}) {
        for (int n = 1; n <= 3; ++n) {
            // A fresh store: the killed process generates its first pair.
            cases.push_back({Start::EmptyStore, 512, kill, n});
            // A stored pair: a 1024-bit request replaces it.
            cases.push_back({Start::StoredPair, 1024, kill, n});
        }
    }
    return cases;
}

std::string kill_name(const ::testing::TestParamInfo<KillCase> &info)
{
    const KillCase &c = info.param;
    return std::string(c.start == Start::EmptyStore ? "EmptyStore512" : "StoredPair1024") +
           (c.kill == Kill::BeforeWrite ? "_BeforeWrite" : "_AtRename") + std::to_string(c.n);
}

INSTANTIATE_TEST_SUITE_P(EachWrite, StoreKilledWriter, ::testing::ValuesIn(kill_cases()),
                         kill_name);

// ------------------------------------------------------ processes at once

struct Crowd {
    const char *name;
    int processes;
    int rounds;
};

// One line from a pipe, without its line end; what came when it closed early.
std::string read_line(int fd)
{
    std::string line;
    char ch = 0;
    while (read(fd, &ch, 1) == 1 && ch != '\n') {
        line.push_back(ch);
    }
    return line;
}

void PrintTo(const Crowd &c, std::ostream *os)
{
    *os << c.processes << " processes, " << c.rounds << " rounds";
}

constexpr int kMaxCrowd = 8;

// One of the crowd: waits for the start, asks for the public key, reports its
// modulus text, waits again, asks again and reports again. Both waits end
// when the test process closes its end of the pipe.
[[noreturn]] void crowd_member(int go, int again, int res)
{
    char b = 0;
    const char *pub = nullptr;
    const char *mod = nullptr;
    bool sent = true;
    for (const int wait : {go, again}) {
        // The test process closes its end: end of file, no byte.
        const ssize_t woke = read(wait, &b, 1);
        (void)http_rsa_getPubKey(&pub, &mod, 512);
        const auto len = static_cast<ssize_t>(std::strlen(mod));
        sent = sent && woke == 0 && write(res, mod, static_cast<std::size_t>(len)) == len &&
               write(res, "\n", 1) == 1;
    }
    _exit(sent ? 0 : 1);
}

class StoreCrowd : public StoreProcess, public ::testing::WithParamInterface<Crowd> {};

// N processes call http_rsa_getPubKey(512) at the same moment on a fresh
// store. Afterwards the store holds one working pair, and every process that
// asks again gets that pair. Repeated on a new store each round.
TEST_P(StoreCrowd, StoreEndsWithOnePairThatEveryoneGets)
{
    const Crowd &c = GetParam();
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Nothing that a child holds at its exit is on the heap: memcheck
        // follows the forked children and counts what they leave.
        std::array<char, 512> store{};
        ASSERT_LT(static_cast<std::size_t>(std::snprintf(store.data(), store.size(), "%s/store%d",
                                                         tmp_.path().c_str(), round)),
                  store.size());
        ::setenv("DEVCRYPT_STORE_DIR", store.data(), 1);
        int go[2];
        int again[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(again), 0);
        ASSERT_LE(c.processes, kMaxCrowd);
        std::array<pid_t, kMaxCrowd> pids{};
        std::array<int, kMaxCrowd> results{};
        std::fflush(nullptr);
        for (std::size_t i = 0; i < static_cast<std::size_t>(c.processes); ++i) {
            int res[2];
            ASSERT_EQ(pipe(res), 0);
            pids[i] = fork();
            ASSERT_GE(pids[i], 0);
            if (pids[i] == 0) {
                close(go[1]);
                close(again[1]);
                close(res[0]);
                crowd_member(go[0], again[0], res[1]);
            }
            close(res[1]);
            results[i] = res[0];
        }
        close(go[0]);
        close(again[0]);
        close(go[1]); // everyone starts
        const auto n = static_cast<std::size_t>(c.processes);
        // Every first call is over once each child has sent its first line.
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(read_line(results[i]).size(), 128U) << "process " << i;
        }
        const KeyPair stored = stored_texts();
        EXPECT_EQ(stored.mod.size(), 128U);
        EXPECT_TRUE(pair_works(stored)) << "the store mixes two pairs";
        close(again[1]); // everyone asks again
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(read_line(results[i]), stored.mod) << "process " << i << " asked again";
            close(results[i]);
            int status = 0;
            ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << i;
        }
        EXPECT_EQ(stored_texts().mod, stored.mod);
        EXPECT_EQ(names_in(store.data()), kEntries);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoreCrowd,
                         ::testing::Values(Crowd{"Two", 2, 12}, Crowd{"Eight", 8, 6}),
                         dctest::case_name);

// ---------------------------------------------------------- freed memory

std::string g_secret;
bool g_found = false;

void look_for_secret(const void *block, std::size_t size)
{
    // The text's pieces of kPiece characters that start at multiples of
    // kPiece: any run of 2 * kPiece - 1 characters of it holds one of them,
    // wherever it starts. Pieces this long occur only in the text.
    constexpr std::size_t kPiece = 16;
    for (std::size_t at = 0; at + kPiece <= g_secret.size() && size >= kPiece; at += kPiece) {
        if (memmem(block, size, g_secret.data() + at, kPiece) != nullptr) {
            g_found = true;
            return;
        }
    }
}

// A read of a long entry leaves no part of its text in memory it frees.
TEST_F(StoreProcess, ReadLeavesNoTextInFreedMemory)
{
    if (!dcfault::available()) {
        GTEST_SKIP() << "the allocator cannot be watched in this build";
    }
    // Made in place, so no earlier copy of the text lies in freed memory.
    g_secret.clear();
    g_secret.reserve(3100);
    for (int i = 0; g_secret.size() < 3000; ++i) {
        g_secret += "C0FFEE" + std::to_string(i * 7919);
    }
    ASSERT_EQ(set_config_data_temp(420, g_secret.data(), static_cast<int>(g_secret.size())), 0);
    std::vector<char> buf(4096, '\0');
    g_found = false;
    dcfault::watch_frees(look_for_secret);
    const int rc = get_config_data(420, buf.data(), static_cast<int>(buf.size()));
    dcfault::watch_frees(nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf.data()), g_secret);
    EXPECT_FALSE(g_found) << "part of the entry's text is left in freed memory";
}

// ------------------------------------------------- reads without the heap

enum class Layout { Entry, NeverWritten, MissingStore, OwnLink, DefaultDirectory };

struct HeapFreeRead {
    const char *name;
    Layout layout;
    int id;
    std::string text; // what the read gives
};

void PrintTo(const HeapFreeRead &c, std::ostream *os)
{
    *os << c.name;
}

class StoreReadWithoutHeap : public StoreProcess,
                             public ::testing::WithParamInterface<HeapFreeRead> {};

// A read takes nothing from the heap: with every allocation failing it gives
// the entry's text all the same, so that it fails only for the store's own
// reasons.
TEST_P(StoreReadWithoutHeap, ReadsWithEveryAllocationFailing)
{
    const HeapFreeRead &c = GetParam();
    if (!dcfault::available()) {
        GTEST_SKIP() << "the allocator cannot be replaced in this build";
    }
    const std::string real = tmp_.file("real");
    switch (c.layout) {
    case Layout::Entry:
    case Layout::NeverWritten:
        ASSERT_EQ(set_config_data_temp(420, "ABCD", 4), 0);
        break;
    case Layout::MissingStore:
        ::setenv("DEVCRYPT_STORE_DIR", tmp_.file("missing/store").c_str(), 1);
        break;
    case Layout::OwnLink:
        ::setenv("DEVCRYPT_STORE_DIR", real.c_str(), 1);
        ASSERT_EQ(set_config_data_temp(c.id, c.text.data(), static_cast<int>(c.text.size())), 0);
        ASSERT_EQ(::symlink(real.c_str(), dir().c_str()), 0);
        ::setenv("DEVCRYPT_STORE_DIR", (dir() + "/.").c_str(), 1);
        break;
    case Layout::DefaultDirectory:
        ::unsetenv("DEVCRYPT_STORE_DIR");
        ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", tmp_.file("home").c_str(), 1);
        ASSERT_EQ(set_config_data_temp(c.id, c.text.data(), static_cast<int>(c.text.size())), 0);
        break;
    }
    if (c.layout == Layout::Entry) {
        ASSERT_EQ(set_config_data_temp(c.id, c.text.data(), static_cast<int>(c.text.size())), 0);
    }
    std::vector<char> buf(c.text.size() + 1, '#');
    const int size = static_cast<int>(buf.size());
    int rc = -1;
    const dcfault::Outcome o = dcfault::with_nth_failing(
        1, ULONG_MAX, [&] { rc = get_config_data(c.id, buf.data(), size); });
    EXPECT_EQ(o.allocations, 0U) << "the read asked the heap for memory";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf.data()), c.text);
}

const HeapFreeRead kHeapFreeReads[] = {
    {"WrittenEntry", Layout::Entry, 421, std::string(1024, 'E')},
    {"EmptyEntry", Layout::Entry, 419, ""},
    {"NeverWrittenEntry", Layout::NeverWritten, 421, ""},
    {"MissingStore", Layout::MissingStore, 420, ""},
    {"ThroughOwnLink", Layout::OwnLink, 420, "ABCDEF"},
    {"DefaultDirectory", Layout::DefaultDirectory, 419, "010001"},
};

INSTANTIATE_TEST_SUITE_P(Layouts, StoreReadWithoutHeap, ::testing::ValuesIn(kHeapFreeReads),
                         dctest::case_name);

} // namespace
