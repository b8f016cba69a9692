// The shared generator when the entropy sources fail at seeding time. The
// system's getrandom is made to fail through an interposed syscall().
#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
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

} // namespace
