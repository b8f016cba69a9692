// SPDX-License-Identifier: Apache-2.0

// The managed pair shared by several processes on one file-backed store, for
// a length of time: processes at 512 bits and one at 768 and 1024 bits each
// refresh the pair over and over, encrypt to the key handed out and decrypt
// with the managed pair; every 20 to 400 ms one of them is killed (SIGKILL)
// and started again; one allocation in 2,000 of each refresh fails. Another
// process samples the store meanwhile. The counters say what went wrong:
// wrong plaintexts, the fallback pair in the store after a good pair, and
// handed-out keys that did not decrypt in their process before its next
// refresh, apart from those of the documented rule for memory running out
// in the pair check (the refresh met a failed allocation). The length comes
// from DEVCRYPT_SOAK_SECONDS (60 by default).
#include "alloc_fault.h"
#include "devcrypt.h"
#include "key_pairs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using dctest::KeyPair;

// Counters in memory shared with every process of the soak, so that they
// survive a SIGKILL.
struct Counters {
    std::atomic<unsigned long> rounds{0};
    std::atomic<unsigned long> injected{0};          // refreshes that met a failed allocation
    std::atomic<unsigned long> fallback_out{0};      // the fallback pair handed out
    std::atomic<unsigned long> not_encrypted{0};     // the key handed out took no encryption
    std::atomic<unsigned long> not_decrypted{0};     // ... and did not decrypt
    std::atomic<unsigned long> not_decrypted_oom{0}; // of those: the refresh met a failure
    std::atomic<unsigned long> wrong_plaintext{0};
    std::atomic<unsigned long> samples{0};
    std::atomic<unsigned long> fallback_samples{0};
    std::atomic<unsigned long> fallback_after_good{0};
    std::atomic<unsigned long> kills{0};
    std::atomic<unsigned long> crashes{0};
};

Counters *g_counters = nullptr;

constexpr unsigned long kOneIn = 2000;

// The allocations until the next one that fails: geometric, one in kOneIn.
unsigned long next_failure(std::mt19937_64 &rng)
{
    std::geometric_distribution<unsigned long> d(1.0 / kOneIn);
    return d(rng) + 1;
}

// One worker: refreshes at its sizes in turn, for ever.
[[noreturn]] void worker(std::vector<int> sizes)
{
    std::mt19937_64 rng(
        static_cast<unsigned long>(getpid()) * 7919U ^
        static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    unsigned long until_failure = next_failure(rng);
    Counters &c = *g_counters;
    std::vector<char> cipher(1024);
    std::vector<char> plain(512);
    for (unsigned long round = 0;; ++round) {
        const int bits = sizes[round % sizes.size()];
        const char *pub = nullptr;
        const char *mod = nullptr;
        const dcfault::Outcome o = dcfault::with_nth_failing(
            until_failure, 1, [&] { (void)http_rsa_getPubKey(&pub, &mod, bits); });
        (void)dcfault::live_blocks();
        until_failure = o.injected ? next_failure(rng) : until_failure - o.allocations;
        if (o.injected) {
            ++c.injected;
        }
        ++c.rounds;
        if (std::strcmp(mod, l_mod) == 0) {
            ++c.fallback_out;
        }
        // A peer encrypts to the key handed out; the managed pair decrypts.
        const std::string message =
            "soak " + std::to_string(getpid()) + " " + std::to_string(round);
        std::fill(cipher.begin(), cipher.end(), '\0');
        std::fill(plain.begin(), plain.end(), '\0');
        const auto key_bits = static_cast<int>(4 * std::strlen(mod));
        if (rsa_tmp_encrypt(reinterpret_cast<const unsigned char *>(message.data()),
                            static_cast<int>(message.size()), cipher.data(), 0, mod, pub, "01", 1,
                            key_bits) != 0) {
            ++c.not_encrypted;
            continue;
        }
        if (http_rsa_decrypt(cipher.data(), plain.data(), static_cast<int>(plain.size()), 1) != 0) {
            ++c.not_decrypted;
            if (o.injected) {
                ++c.not_decrypted_oom;
            }
        } else if (message != plain.data()) {
            ++c.wrong_plaintext;
        }
    }
}

// Samples the store: the fallback pair found there after a good pair (a
// working pair other than the fallback pair) was there.
[[noreturn]] void sampler()
{
    Counters &c = *g_counters;
    std::array<char, 2100> pub{}, pri{}, mod{};
    bool good_seen = false;
    std::string checked; // the last modulus found to be of a working pair
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (http_rsa_loadKeys(pub.data(), pri.data(), mod.data(), static_cast<int>(pub.size())) !=
            0) {
            continue;
        }
        ++c.samples;
        if (std::strcmp(mod.data(), l_mod) == 0) {
            ++c.fallback_samples;
            if (good_seen) {
                ++c.fallback_after_good;
            }
        } else if (!good_seen && checked != mod.data() &&
                   dctest::pair_works({mod.data(), pub.data(), pri.data()})) {
            checked = mod.data();
            good_seen = true;
        }
    }
}

pid_t start(const std::function<void()> &body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

// Reaps a process this soak killed; a process that ended otherwise crashed.
void reap(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
        ++g_counters->crashes;
    }
}

TEST(StoreSoak, ProcessesKilledAndMemoryFailingKeepThePairWhole)
{
    if (!dcfault::available()) {
        GTEST_SKIP() << "the allocator cannot be replaced in this build";
    }
    const char *env = std::getenv("DEVCRYPT_SOAK_SECONDS");
    const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 60;
    dctest::TempDir dir;
    ::setenv("DEVCRYPT_STORE_DIR", dir.file("store").c_str(), 1);
    void *shared =
        mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    g_counters = new (shared) Counters();

    const std::vector<std::vector<int>> sizes = {{512}, {512}, {512}, {512}, {512}, {768, 1024}};
    std::vector<pid_t> workers;
    for (const auto &s : sizes) {
        workers.push_back(start([s] { worker(s); }));
    }
    const pid_t sample = start([] { sampler(); });

    std::mt19937_64 rng(static_cast<unsigned long>(getpid()));
    std::uniform_int_distribution<int> pause_ms(20, 400);
    std::uniform_int_distribution<std::size_t> which(0, workers.size() - 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
        const std::size_t i = which(rng);
        ::kill(workers[i], SIGKILL);
        reap(workers[i]);
        ++g_counters->kills;
        const std::vector<int> s = sizes[i];
        workers[i] = start([s] { worker(s); });
    }
    for (const pid_t pid : workers) {
        ::kill(pid, SIGKILL);
        reap(pid);
    }
    ::kill(sample, SIGKILL);
    reap(sample);

    const Counters &c = *g_counters;
    std::printf("soak of %d s: %lu rounds, %lu kills, %lu crashes, %lu refreshes with a failed "
                "allocation; %lu fallback pairs handed out; keys that did not decrypt: %lu (%lu "
                "after a failed allocation in their refresh), not encrypted to: %lu; wrong "
                "plaintexts: %lu; store samples: %lu, the fallback pair in %lu, after a good "
                "pair in %lu\n",
                seconds, c.rounds.load(), c.kills.load(), c.crashes.load(), c.injected.load(),
                c.fallback_out.load(), c.not_decrypted.load(), c.not_decrypted_oom.load(),
                c.not_encrypted.load(), c.wrong_plaintext.load(), c.samples.load(),
                c.fallback_samples.load(), c.fallback_after_good.load());
    EXPECT_GT(c.rounds.load(), 0U);
    EXPECT_GT(c.samples.load(), 0U);
    EXPECT_EQ(c.crashes.load(), 0U);
    EXPECT_EQ(c.wrong_plaintext.load(), 0U);
    EXPECT_EQ(c.fallback_after_good.load(), 0U);
    EXPECT_EQ(c.not_encrypted.load(), 0U);
    EXPECT_EQ(c.not_decrypted.load() - c.not_decrypted_oom.load(), 0U)
        << "keys that did not decrypt with no failed allocation in their refresh";
    munmap(shared, sizeof(Counters));
}

} // namespace
