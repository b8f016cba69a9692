// SPDX-License-Identifier: Apache-2.0

// The shared generator: when the entropy sources fail at seeding time or at
// a forked child's reseed (the system's getrandom is made to fail through an
// interposed syscall()), and what alreadyInit asks of the library.
#include "devcrypt.h"
#include "internal/owners.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {
bool g_fail_getrandom = false;
int g_getrandom_calls = 0;
} // namespace

// Interposes the C library's syscall() for the crypto library's entropy poll:
// getrandom fails with EIO while g_fail_getrandom is set; everything else
// goes to the real syscall().
extern "C" long syscall(long number, ...)
{
    // syscall() takes up to six register-sized arguments after the number.
    std::array<long, 6> a{};
    va_list ap;
    va_start(ap, number);
    for (auto &x : a) {
        x = va_arg(ap, long); // NOLINT(clang-analyzer-valist.Uninitialized): started above
    }
    va_end(ap);
    if (number == SYS_getrandom) {
        ++g_getrandom_calls;
        if (g_fail_getrandom) {
            errno = EIO;
            return -1;
        }
    }
    using Fn = long (*)(long, ...);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

struct Loaded {
    mbedtls_rsa_context *ctx = rsa_key_new();
    Loaded()
    {
        EXPECT_EQ(rsa_initial_key(RSA_FALLBACK_MOD_TEXT, "010001", RSA_FALLBACK_PRI_TEXT, ctx), 0);
    }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    ~Loaded() { rsa_key_free(ctx); }
};

TEST(RsaSeed, WorkingEntropySeedsThroughGetrandom)
{
    DCTEST_FRESH_PROCESS();
    ASSERT_EQ(alreadyInit, 0);
    mbedtls_rsa_context *k = rsa_key_generate(512);
    EXPECT_NE(k, nullptr);
    EXPECT_GT(g_getrandom_calls, 0); // the interposer sees the entropy poll
    rsa_key_free(k);
}

// A failed seeding is not reported and not retried by the library, but the
// generator must not draw from its unseeded state.
TEST(RsaSeed, FailedSeedingGivesNoRandomness)
{
    DCTEST_FRESH_PROCESS();
    ASSERT_EQ(alreadyInit, 0);
    g_fail_getrandom = true;
    Loaded key;
    ASSERT_NE(key.ctx, nullptr);
    EXPECT_EQ(alreadyInit, 1);
    EXPECT_GT(g_getrandom_calls, 0);

    std::array<unsigned char, 16> r{};
    EXPECT_NE(mbedtls_ctr_drbg_random(&ctr_drbg, r.data(), r.size()), 0);
    EXPECT_EQ(rsa_key_generate(512), nullptr);

    const auto *in = reinterpret_cast<const unsigned char *>("secret");
    std::array<char, 300> hex{};
    EXPECT_EQ(rsa_tmp_encrypt_bypart(in, 6, hex.data(), 0, key.ctx, 1, 512), -1);
    EXPECT_STREQ(hex.data(), "");
    // Raw encryption takes no randomness; its decryption blinds, so fails.
    ASSERT_EQ(rsa_tmp_encrypt_bypart(in, 6, hex.data(), 0, key.ctx, 0, 512), 0);
    std::array<char, 100> out{};
    EXPECT_EQ(rsa_tmp_decrypt_bypart(hex.data(), 128, out.data(), 100, key.ctx, 0, 512), -1);
    EXPECT_STREQ(out.data(), "");

    // Once the entropy source works again, draws gather fresh entropy. (A
    // fresh context: the crypto library keeps the blinding values that the
    // failed draw left in the first one.)
    g_fail_getrandom = false;
    Loaded again;
    EXPECT_EQ(rsa_tmp_decrypt_bypart(hex.data(), 128, out.data(), 100, again.ctx, 0, 512), 0);
    EXPECT_STREQ(out.data(), "secret");
    mbedtls_rsa_context *k = rsa_key_generate(512);
    EXPECT_NE(k, nullptr);
    rsa_key_free(k);
}

std::string pkcs1_hex(mbedtls_rsa_context *ctx)
{
    const auto *in = reinterpret_cast<const unsigned char *>("secret");
    std::array<char, 129> hex{};
    return rsa_tmp_encrypt_bypart(in, 6, hex.data(), 0, ctx, 1, 512) == 0 ? hex.data() : "failed";
}

// A forked child whose reseed fails draws nothing: every operation that needs
// randomness fails, and none gives bytes of the parent's stream. Once the
// entropy source works again the child's draws are its own.
TEST(RsaSeed, FailedReseedInChildDrawsNothing)
{
    // The child's reseed polls the source that seeded the generator: that
    // must be the library's own seeding, not a caller's left by another test.
    DCTEST_FRESH_PROCESS();
    Loaded key;
    ASSERT_NE(pkcs1_hex(key.ctx), "failed");
    std::string child;
    const int rc = dctest::in_child(
        [&](std::string &out) {
            g_fail_getrandom = true;
            const bool refused = rsa_key_generate(512) == nullptr && pkcs1_hex(key.ctx) == "failed";
            g_fail_getrandom = false;
            out = refused ? pkcs1_hex(key.ctx) : "drew while its reseed failed";
            return 0;
        },
        &child);
    ASSERT_EQ(rc, 0);
    const std::string parent = pkcs1_hex(key.ctx);
    EXPECT_EQ(child.size(), 128U) << child;
    EXPECT_NE(child, parent);
}

// A caller that seeded ctr_drbg over the exported collector, perhaps in a
// parent that then forked: the library's first seeding check polls the
// collector again. While that fails nothing is drawn from the stream the
// caller seeded (a sibling may share it); once the source works again, draws
// gather fresh entropy first.
TEST(RsaSeed, CallerSeededOverTheCollectorIsReseededFirst)
{
    DCTEST_FRESH_PROCESS();
    ASSERT_EQ(alreadyInit, 0);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctr_drbg);
    ASSERT_EQ(mbedtls_ctr_drbg_seed(&ctr_drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
    alreadyInit = 1;
    const int seeding_polls = g_getrandom_calls;

    g_fail_getrandom = true;
    Loaded key;
    ASSERT_NE(key.ctx, nullptr);
    EXPECT_GT(g_getrandom_calls, seeding_polls) << "the first seeding check did not reseed";
    EXPECT_EQ(rsa_key_generate(512), nullptr);
    EXPECT_EQ(pkcs1_hex(key.ctx), "failed");

    g_fail_getrandom = false;
    EXPECT_EQ(pkcs1_hex(key.ctx).size(), 128U);
    const devcrypt::RsaKeyPtr k(rsa_key_generate(512));
    EXPECT_NE(k, nullptr);
}

// Entropy for a caller's own seeding: the same bytes every time, so that the
// generator's stream can be told from any other. The library never polls it.
int g_fixed_entropy_calls = 0;
int fixed_entropy(void *, unsigned char *out, std::size_t len)
{
    ++g_fixed_entropy_calls;
    std::memset(out, 0x42, len);
    return 0;
}

std::array<unsigned char, 32> first_bytes(mbedtls_ctr_drbg_context *drbg)
{
    std::array<unsigned char, 32> r{};
    EXPECT_EQ(mbedtls_ctr_drbg_random(drbg, r.data(), r.size()), 0);
    return r;
}

// The stream a generator seeded from fixed_entropy starts with.
std::array<unsigned char, 32> fixed_stream()
{
    mbedtls_ctr_drbg_context own;
    mbedtls_ctr_drbg_init(&own);
    EXPECT_EQ(mbedtls_ctr_drbg_seed(&own, fixed_entropy, nullptr, nullptr, 0), 0);
    const auto r = first_bytes(&own);
    mbedtls_ctr_drbg_free(&own);
    return r;
}

void seed_as_caller()
{
    mbedtls_ctr_drbg_free(&ctr_drbg);
    mbedtls_ctr_drbg_init(&ctr_drbg);
    ASSERT_EQ(mbedtls_ctr_drbg_seed(&ctr_drbg, fixed_entropy, nullptr, nullptr, 0), 0);
    alreadyInit = 1;
}

// A caller that seeded ctr_drbg itself and set alreadyInit keeps its state.
TEST(RsaSeed, CallerSeededGeneratorIsKept)
{
    DCTEST_FRESH_PROCESS();
    ASSERT_EQ(alreadyInit, 0);
    seed_as_caller();
    g_fixed_entropy_calls = 0;
    const devcrypt::RsaKeyPtr k(rsa_key_new());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(alreadyInit, 1);
    EXPECT_TRUE(ctr_drbg.f_entropy == fixed_entropy);
    EXPECT_EQ(g_fixed_entropy_calls, 0);
    EXPECT_EQ(first_bytes(&ctr_drbg), fixed_stream());
}

// Clearing alreadyInit asks for a new seeding from the library's entropy.
TEST(RsaSeed, ClearedFlagSeedsAgain)
{
    rsa_key_free(rsa_key_new());
    ASSERT_EQ(alreadyInit, 1);
    seed_as_caller();
    alreadyInit = 0;
    const devcrypt::RsaKeyPtr k(rsa_key_new());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(alreadyInit, 1);
    EXPECT_FALSE(ctr_drbg.f_entropy == fixed_entropy);
    EXPECT_NE(first_bytes(&ctr_drbg), fixed_stream());
}

// A flag set without any seeding: the library seeds all the same, since a
// draw from the zeroed generator would crash.
TEST(RsaSeed, FlagWithoutSeedingStillSeeds)
{
    DCTEST_FRESH_PROCESS();
    alreadyInit = 1;
    const devcrypt::RsaKeyPtr k(rsa_key_generate(512));
    EXPECT_NE(k, nullptr);
    EXPECT_EQ(alreadyInit, 1);
    EXPECT_NE(ctr_drbg.f_entropy, nullptr);
}

} // namespace
