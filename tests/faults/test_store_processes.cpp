// SPDX-License-Identifier: Apache-2.0

// The managed pair on the file-backed store across processes: a writer that
// is killed at each of the store writes a generation makes, followed by a
// fresh process; several processes that start on a fresh store at once; a
// stored pair that no passing failure replaces with the fallback pair
// (memory running out at each allocation, sizes that cannot be served, a
// stopped writer); and what a read of an entry leaves in freed memory. Every process that uses
// the library is a forked child, so each one starts with the library's state
// as at load (the test process itself never touches the generator).
#include "alloc_fault.h"
#include "data_management.h"
#include "devcrypt.h"
#include "fault_driver.h"
#include "key_pairs.h"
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
// starts, or at the n-th rename of a written temporary over its entry; or
// where they stop it (SIGSTOP), at the n-th rename, with the entry's lock
// held.
int g_kill_before_write = 0;
int g_kill_at_rename = 0;
int g_stop_at_rename = 0;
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

// The store renames relative to its directory's descriptor.
extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    using Fn = int (*)(int, const char *, int, const char *);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat"));
    ++g_renames;
    if (g_renames == g_kill_at_rename) {
        raise(SIGKILL);
    }
    if (g_renames == g_stop_at_rename) {
        raise(SIGSTOP);
    }
    return real(from_dir, from, to_dir, to);
}

namespace {

using dctest::PrintTo;
using dctest::TempDir;

using dctest::KeyPair;

KeyPair stored_texts()
{
    std::array<char, 2100> pub{}, pri{}, mod{};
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

// ------------------------------------------------------ the stored pair stays

bool same_pair(const KeyPair &a, const KeyPair &b)
{
    return a.mod == b.mod && a.pub == b.pub && a.pri == b.pri;
}

// What is wrong after http_rsa_getPubKey handed out pub and mod over the
// stored pair `earlier` (empty when all is well): the key handed out must be
// the current pair, which http_rsa_decrypt uses, and the store must hold the
// earlier pair or the whole new pair that the call made current, never the
// fallback pair and never texts of two pairs.
std::string check_after_get_pub_key(const KeyPair &earlier, const char *pub, const char *mod)
{
    const char *cur_pub = nullptr;
    const char *cur_mod = nullptr;
    const char *cur_pri = nullptr;
    (void)http_rsa_getAllKey(&cur_pub, &cur_mod, &cur_pri, 512);
    if (cur_pub != pub || cur_mod != mod) {
        return "the key handed out is not the current pair";
    }
    const KeyPair current{cur_mod, cur_pub, cur_pri};
    const KeyPair stored = stored_texts();
    const bool kept = same_pair(stored, earlier);
    const bool made = same_pair(stored, current) && !same_pair(current, dctest::fallback_pair());
    if (!kept && !made) {
        return std::string("the store holds ") + (same_pair(stored, dctest::fallback_pair())
                                                      ? "the fallback pair"
                                                      : "neither the earlier nor the current "
                                                        "pair: mod " +
                                                            stored.mod.substr(0, 16));
    }
    // A peer encrypts to the key it was given; the managed decryption opens
    // it. The public operation does not read the private exponent.
    const std::string message = "to the key handed out";
    const auto bits = static_cast<int>(4 * std::strlen(mod));
    std::vector<char> cipher(static_cast<std::size_t>(bits / 4) + 1, '\0');
    std::vector<char> back(static_cast<std::size_t>(bits / 8) + 1, '\0');
    if (rsa_tmp_encrypt(reinterpret_cast<const unsigned char *>(message.data()),
                        static_cast<int>(message.size()), cipher.data(), 0, mod, pub, "01", 1,
                        bits) != 0 ||
        http_rsa_decrypt(cipher.data(), back.data(), static_cast<int>(back.size()), 1) != 0 ||
        message != back.data()) {
        return "http_rsa_decrypt does not open what was encrypted to the key handed out";
    }
    return {};
}

// In a fresh process, http_rsa_getPubKey(bits) over the stored pair
// `earlier` hands out the fallback pair, and check_after_get_pub_key finds
// nothing wrong; what is wrong otherwise.
std::string fallback_handed_out(const KeyPair &earlier, int bits)
{
    std::string report;
    const int rc = in_child(
        [bits, &earlier](std::string &out) {
            const char *pub = nullptr;
            const char *mod = nullptr;
            if (http_rsa_getPubKey(&pub, &mod, bits) != 0 || pub != l_pub || mod != l_mod) {
                out = "not the fallback pair handed out";
                return 1;
            }
            out = check_after_get_pub_key(earlier, pub, mod);
            return out.empty() ? 0 : 1;
        },
        &report);
    return rc == 0 || !report.empty() ? report : "the process ended with " + std::to_string(rc);
}

class StoredPairStays : public StoreProcess {
protected:
    // A pair that the library generated and wrote, in a process of its own.
    void SetUp() override
    {
        StoreProcess::SetUp();
        ASSERT_EQ(in_child([] {
                      const char *pub = nullptr;
                      const char *mod = nullptr;
                      return http_rsa_getPubKey(&pub, &mod, 512) == 0 && mod != l_mod ? 0 : 1;
                  }),
                  0);
        earlier_ = stored_texts();
        ASSERT_EQ(earlier_.mod.size(), 128U);
        ASSERT_TRUE(pair_works(earlier_));
    }
    KeyPair earlier_;
};

struct SweepCase {
    const char *name;
    int bits;
};

// Entropy that is the same in every attempt: each attempt's key generation
// then makes the same allocations in the same order, so that the sweep
// fails each of them in turn, those after the generation included.
int fixed_entropy(void *, unsigned char *out, std::size_t len)
{
    std::memset(out, 0x5A, len);
    return 0;
}

class StoredPairOutOfMemory : public StoredPairStays,
                              public ::testing::WithParamInterface<SweepCase> {};

// Each allocation of one http_rsa_getPubKey call fails in turn, the
// library's own and the store's (the real stand-in's), each attempt in a
// fresh process over the same stored pair.
TEST_P(StoredPairOutOfMemory, EachAllocationFailingInTurn)
{
    const int bits = GetParam().bits;
    const KeyPair &earlier = earlier_;
    dcfault::Case c;
    c.name = GetParam().name;
    c.fresh_process = true;
    // The pairs the call keeps for the life of the process, two blocks each:
    // the stored texts, a new pair, and another process's pair read back.
    c.may_keep = 6;
#ifdef DEVCRYPT_TEST_CROSS
    // Each attempt generates a key under the emulator: from the 300th
    // allocation on, only every (n / 64)-th.
    c.every_up_to = 300;
#endif
    c.attempt = [bits, &earlier](dcfault::Attempt &a) {
        ASSERT_EQ(http_rsa_saveKeys(earlier.pub.c_str(), earlier.pri.c_str(), earlier.mod.c_str()),
                  0);
        // The generator seeded as a caller may seed it, before counting.
        mbedtls_ctr_drbg_init(&ctr_drbg);
        ASSERT_EQ(mbedtls_ctr_drbg_seed(&ctr_drbg, fixed_entropy, nullptr, nullptr, 0), 0);
        alreadyInit = 1;
        rsa_rng_init();
        const char *pub = nullptr;
        const char *mod = nullptr;
        int r = -5;
        a.run([&] { r = http_rsa_getPubKey(&pub, &mod, bits); });
        ASSERT_EQ(r, 0);
        ASSERT_TRUE(pub != nullptr && mod != nullptr);
        EXPECT_EQ(check_after_get_pub_key(earlier, pub, mod), "")
            << "allocation " << a.nth() << " failing" << (a.injected() ? "" : " (clean run)");
        if (!a.injected()) {
            // The clean run: the stored pair reused at 512 bits, a new one
            // stored at 1024.
            EXPECT_EQ(std::string(mod) == earlier.mod, bits == 512);
            EXPECT_EQ(std::strlen(mod), static_cast<std::size_t>(bits / 4));
        }
    };
    dcfault::sweep(c);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoredPairOutOfMemory,
                         ::testing::Values(SweepCase{"GetPubKey512", 512},
                                           SweepCase{"GetPubKey1024", 1024}),
                         dctest::case_name);

class StoredPairBadSize : public StoredPairStays, public ::testing::WithParamInterface<int> {};

// Sizes the stored texts do not fit, or that no pair can have: the call
// hands out the fallback pair and makes it current, and the stored pair
// stays as it was.
TEST_P(StoredPairBadSize, GetPubKeyLeavesTheStoredPair)
{
    EXPECT_EQ(fallback_handed_out(earlier_, GetParam()), "");
    EXPECT_TRUE(same_pair(stored_texts(), earlier_));
    EXPECT_EQ(names_in(dir()), kEntries);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoredPairBadSize,
                         ::testing::Values(1, 64, 100, 127, 128, 130, 136, 513, 516, 1020, 1023,
                                           1025, 4097),
                         [](const auto &info) { return "Bits" + std::to_string(info.param); });

// A 1024-bit request stores a 1024-bit pair; a later process's 512-bit
// request finds no 512-bit pair there and makes and stores one, as on an
// empty store, against which rsa_verify then checks.
TEST_F(StoreProcess, A512RequestAfterA1024PairStoresA512Pair)
{
    ASSERT_EQ(in_child([] {
                  const char *pub = nullptr;
                  const char *mod = nullptr;
                  return http_rsa_getPubKey(&pub, &mod, 1024) == 0 && std::strlen(mod) == 256 ? 0
                                                                                              : 1;
              }),
              0);
    const KeyPair wide = stored_texts();
    ASSERT_EQ(wide.mod.size(), 256U);

    std::string report;
    const int rc = in_child(
        [&wide](std::string &out) {
            const char *pub = nullptr;
            const char *mod = nullptr;
            (void)http_rsa_getPubKey(&pub, &mod, 512);
            if (mod == l_mod || std::strlen(mod) != 128) {
                out = mod == l_mod ? "the fallback pair" : "not a 512-bit pair";
                return 1;
            }
            out = check_after_get_pub_key(wide, pub, mod);
            return out.empty() ? 0 : 1;
        },
        &report);
    ASSERT_EQ(rc, 0) << report;
    const KeyPair made = stored_texts();
    EXPECT_EQ(made.mod.size(), 128U);
    EXPECT_TRUE(pair_works(made));

    // Signed in the child too, so that this process's library state stays
    // as at load.
    EXPECT_EQ(in_child([&made] {
                  const dctest::Bytes digest = dctest::sha256("signed after the 1024-bit pair");
                  const dctest::Bytes sig = dctest::sign_with_mbedtls(made, digest);
                  return rsa_verify(digest.data(), sig.data());
              }),
              1);
    EXPECT_TRUE(same_pair(stored_texts(), made));
}

// Forks a writer that writes text to entry id and stops at its rename, with
// the entry's lock held. Its pid once it has stopped; -1 when it ended.
pid_t stopped_writer(int id, const std::string &text)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        g_renames = 0;
        g_stop_at_rename = 1;
        ::_exit(set_config_data_temp(id, text.data(), static_cast<int>(text.size())) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status) ? pid : -1;
}

class StoredPairStoppedWriter : public StoredPairStays,
                                public ::testing::WithParamInterface<int> {};

// Another writer is stopped while it holds one entry's lock (it writes the
// text the entry holds). A 1024-bit request's write of its new pair fails
// there after 5 s: the store keeps the earlier pair whole, entries written
// before get their texts back, and the fallback pair is current and handed
// out, not written.
TEST_P(StoredPairStoppedWriter, NewPairsWriteFailsAndTheStoredPairStays)
{
    const int id = GetParam();
    const std::string held = id == 419 ? earlier_.pub : id == 420 ? earlier_.pri : earlier_.mod;
    const pid_t writer = stopped_writer(id, held);
    ASSERT_GT(writer, 0);
    EXPECT_EQ(fallback_handed_out(earlier_, 1024), "");
    EXPECT_TRUE(same_pair(stored_texts(), earlier_));
    int status = 0;
    ASSERT_EQ(::kill(writer, SIGCONT), 0);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(same_pair(stored_texts(), earlier_));
}

INSTANTIATE_TEST_SUITE_P(Entries, StoredPairStoppedWriter, ::testing::Values(419, 421),
                         [](const auto &info) { return "Entry" + std::to_string(info.param); });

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
