// SPDX-License-Identifier: Apache-2.0

// RSA key contexts and the shared generator: seeding once, generation,
// export to key texts, loading key texts, release.
#include "devcrypt.h"
#include "internal/owners.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ostream>
#include <string>

#include <mbedtls/bignum.h>

namespace {

using dctest::PrintTo;

// The three texts of one key as hex digits, without the NUL. export_texts and the lower-case load
// case fill it by position, so reordering the members would swap texts without a compile error.
struct KeyTexts {
    std::string mod, pub, pri;
};

// The text in a buffer, up to its NUL.
std::string text_in(const std::string &buf)
{
    // With no NUL in the buffer, find gives npos and substr returns the whole buffer, so an
    // unterminated text shows up as one that is too long.
    return buf.substr(0, buf.find('\0'));
}

// One size serves as the capacity of all three buffers. They start zero-filled and the check is
// not fatal, so after a failed export the caller still gets whatever texts were written, or empty
// ones.
KeyTexts export_texts(const mbedtls_rsa_context *ctx, int size)
{
    std::string m(static_cast<std::size_t>(size), '\0');
    std::string e(m), d(m);
    EXPECT_EQ(rsa_export_key(ctx, m.data(), e.data(), d.data(), size), 0);
    return {text_in(m), text_in(e), text_in(d)};
}

std::string lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

using dctest::upper_hex;

TEST(RsaCore, SeedsOnceInFreshProcess)
{
    // The flag and the generator are process-wide, so the check for 0 below holds only if no
    // earlier test in this process has made a context.
    DCTEST_FRESH_PROCESS();
    EXPECT_EQ(alreadyInit, 0);
    devcrypt::RsaKeyPtr a(rsa_key_new());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(alreadyInit, 1);
    // The seeded generator draws.
    std::array<unsigned char, 16> r1{}, r2{};
    // This draw also moves the reseed counter past the value a seeding leaves. Without it, a
    // second seeding would set the same value again and the comparison below would miss it.
    ASSERT_EQ(mbedtls_ctr_drbg_random(&ctr_drbg, r1.data(), r1.size()), 0);
    // A second context does not seed again: seeding would reset the
    // generator's reseed counter.
    const int counter = ctr_drbg.reseed_counter;
    devcrypt::RsaKeyPtr b(rsa_key_new());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(alreadyInit, 1);
    EXPECT_EQ(ctr_drbg.reseed_counter, counter);
    ASSERT_EQ(mbedtls_ctr_drbg_random(&ctr_drbg, r2.data(), r2.size()), 0);
    EXPECT_NE(r1, r2);
}

TEST(RsaCore, GenerateSeedsInFreshProcess)
{
    // No context is made beforehand, so the seeding seen below must come from rsa_key_generate
    // itself.
    DCTEST_FRESH_PROCESS();
    EXPECT_EQ(alreadyInit, 0);
    devcrypt::RsaKeyPtr k(rsa_key_generate(512));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(alreadyInit, 1);
}

TEST(RsaCore, NewContextIsEmpty)
{
    devcrypt::RsaKeyPtr k(rsa_key_new());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(mbedtls_rsa_get_len(k.get()), 0U);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&k->N, 0), 0);
    EXPECT_EQ(k->padding, MBEDTLS_RSA_PKCS_V15);
    EXPECT_EQ(k->hash_id, 0);
}

TEST(RsaCore, Generated512ExportsUpperCaseTexts)
{
    devcrypt::RsaKeyPtr k(rsa_key_generate(512));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(mbedtls_rsa_get_len(k.get()), 64U);
    EXPECT_EQ(mbedtls_rsa_check_privkey(k.get()), 0);
    // A 512-bit modulus has 512 / 4 = 128 digits. The writer also wants room for the NUL, a sign
    // and rounding, 131 in all, and makes that even: 132 is the smallest size that works.
    const KeyTexts t = export_texts(k.get(), 132);
    EXPECT_EQ(t.mod.size(), 128U);
    EXPECT_TRUE(upper_hex(t.mod)) << t.mod;
    EXPECT_EQ(t.pub, "010001");
    // The private exponent is below the modulus but may have leading zero bytes, which are not
    // written. Its length therefore varies, yet stays even because whole bytes are written.
    EXPECT_LE(t.pri.size(), 128U);
    EXPECT_EQ(t.pri.size() % 2, 0U);
    EXPECT_TRUE(upper_hex(t.pri)) << t.pri;
}

// Buffers that are one short of what the radix-16 writer demands, or the
// size of the texts themselves, are refused without a write.
TEST(RsaCore, ExportRefusesSmallBuffersWithoutWriting)
{
    devcrypt::RsaKeyPtr k(rsa_key_generate(512));
    ASSERT_NE(k, nullptr);
    // 129 holds exactly the 128 digits and a NUL; 131 is one below the 132 that the writer
    // demands.
    for (int size : {129, 131}) {
        std::string m(static_cast<std::size_t>(size), '#');
        std::string e(m), d(m);
        EXPECT_EQ(rsa_export_key(k.get(), m.data(), e.data(), d.data(), size),
                  MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL)
            << size;
        const std::string untouched(static_cast<std::size_t>(size), '#');
        EXPECT_EQ(m, untouched);
        EXPECT_EQ(e, untouched);
        EXPECT_EQ(d, untouched);
    }
}

// Modulus fits, public exponent fits, private exponent does not: the first
// two are written, the third untouched, and the error comes back.
TEST(RsaCore, ExportStopsAtFirstFailedWrite)
{
    devcrypt::RsaKeyPtr k(rsa_key_new());
    ASSERT_NE(k, nullptr);
    // The private exponent is longer than the modulus, and loading still returns 0: the numbers
    // are not checked against each other. With 8 characters of room, the one-byte values fit and
    // the 20-digit text does not.
    ASSERT_EQ(rsa_initial_key("C1", "03", "0123456789ABCDEF0123", k.get()), 0);
    std::array<char, 8> m{}, e{}, d{};
    d.fill('#');
    EXPECT_EQ(rsa_export_key(k.get(), m.data(), e.data(), d.data(), 8),
              MBEDTLS_ERR_MPI_BUFFER_TOO_SMALL);
    EXPECT_STREQ(m.data(), "C1");
    EXPECT_STREQ(e.data(), "03");
    EXPECT_TRUE(std::ranges::all_of(d, [](char c) { return c == '#'; }));
}

struct LoadCase {
    const char *name;
    bool lower_case;
};

class RsaCoreLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RsaCoreLoad, ExportedTextsLoadBack)
{
    devcrypt::RsaKeyPtr gen(rsa_key_generate(512));
    ASSERT_NE(gen, nullptr);
    KeyTexts t = export_texts(gen.get(), 132);
    if (GetParam().lower_case) {
        // Export gives upper case only, so the lower-case texts have to be made here.
        t = {lower(t.mod), lower(t.pub), lower(t.pri)};
    }
    devcrypt::RsaKeyPtr k(rsa_key_new());
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(rsa_initial_key(t.mod.c_str(), t.pub.c_str(), t.pri.c_str(), k.get()), 0);
    EXPECT_EQ(mbedtls_rsa_get_len(k.get()), 64U);
    // Numbers are compared rather than texts, so digit case and leading zeros play no part.
    EXPECT_EQ(mbedtls_mpi_cmp_mpi(&k->N, &gen->N), 0);
    EXPECT_EQ(mbedtls_mpi_cmp_mpi(&k->E, &gen->E), 0);
    EXPECT_EQ(mbedtls_mpi_cmp_mpi(&k->D, &gen->D), 0);
    // The key texts carry no primes; a loaded key holds 1 in both places, unlike the generated
    // one.
    EXPECT_EQ(mbedtls_mpi_cmp_int(&k->P, 1), 0);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&k->Q, 1), 0);
    // release() gives up ownership first; with get() the smart pointer would free the context a
    // second time.
    EXPECT_EQ(rsa_key_free(k.release()), 0);
}

INSTANTIATE_TEST_SUITE_P(RsaCore, RsaCoreLoad,
                         ::testing::Values(LoadCase{"Upper", false}, LoadCase{"Lower", true}),
                         dctest::case_name);

// A loaded key (N, E, D only, P = Q = 1) works for the private operation
// without CRT values, blinding included.
TEST(RsaCore, LoadedKeyDoesPrivateOperation)
{
    devcrypt::RsaKeyPtr gen(rsa_key_generate(512));
    ASSERT_NE(gen, nullptr);
    const KeyTexts t = export_texts(gen.get(), 132);
    devcrypt::RsaKeyPtr k(rsa_key_new());
    ASSERT_EQ(rsa_initial_key(t.mod.c_str(), t.pub.c_str(), t.pri.c_str(), k.get()), 0);
    std::array<unsigned char, 64> msg{}, c{}, back{};
    // Byte 0 stays zero, which keeps the number below the modulus, whose top byte is nonzero at
    // 512 bits. The public operation refuses input that is not below the modulus.
    msg[1] = 0x42;
    msg[63] = 0x17;
    ASSERT_EQ(mbedtls_rsa_public(k.get(), msg.data(), c.data()), 0);
    ASSERT_EQ(
        mbedtls_rsa_private(k.get(), mbedtls_ctr_drbg_random, &ctr_drbg, c.data(), back.data()), 0);
    EXPECT_EQ(back, msg);
}

struct BadTextCase {
    const char *name;
    const char *mod, *pub, *pri;
};

class RsaCoreBadText : public ::testing::TestWithParam<BadTextCase> {};

TEST_P(RsaCoreBadText, FailsSilently)
{
    const auto &c = GetParam();
    devcrypt::RsaKeyPtr k(rsa_key_new());
    ASSERT_NE(k, nullptr);
    ::testing::internal::CaptureStderr();
    const int r = rsa_initial_key(c.mod, c.pub, c.pri, k.get());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "");
    // A failed load on an empty context leaves its key length at 0.
    EXPECT_EQ(mbedtls_rsa_get_len(k.get()), 0U);
}

// Each row spoils one text and leaves the other two valid. In PrivateX the modulus and public
// exponent are good, and the key length must still read 0 after the failure.
INSTANTIATE_TEST_SUITE_P(RsaCore, RsaCoreBadText,
                         ::testing::Values(BadTextCase{"ModulusG", "C1G3", "03", "05"},
                                           BadTextCase{"PublicBlank", "C1", "01 0001", "05"},
                                           BadTextCase{"PrivateX", "C1", "03", "0x05"}),
                         dctest::case_name);

struct NullCase {
    const char *name;
    bool mod, pub, pri, ctx; // true: pass null
};

class RsaCoreNull : public ::testing::TestWithParam<NullCase> {};

TEST_P(RsaCoreNull, WritesTheMessageToStderr)
{
    const auto &c = GetParam();
    devcrypt::RsaKeyPtr k(rsa_key_new());
    ASSERT_NE(k, nullptr);
    ::testing::internal::CaptureStderr();
    const int r = rsa_initial_key(c.mod ? nullptr : "C1", c.pub ? nullptr : "03",
                                  c.pri ? nullptr : "05", c.ctx ? nullptr : k.get());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    // The message is the same whichever argument is null, whereas texts with bad digits fail
    // without one.
    EXPECT_EQ(err, "rsa_initial_key Error ");
    EXPECT_EQ(mbedtls_mpi_cmp_int(&k->N, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(RsaCore, RsaCoreNull,
                         ::testing::Values(NullCase{"Modulus", true, false, false, false},
                                           NullCase{"Public", false, true, false, false},
                                           NullCase{"Private", false, false, true, false},
                                           NullCase{"Context", false, false, false, true}),
                         dctest::case_name);

TEST(RsaCore, ReloadReplacesKey)
{
    devcrypt::RsaKeyPtr k(rsa_key_new());
    ASSERT_EQ(rsa_initial_key("C1", "03", "05", k.get()), 0);
    EXPECT_EQ(mbedtls_rsa_get_len(k.get()), 1U);
    // The modulus grows from one byte to three (01 00 C1), so a length kept from the first load
    // would show as 1.
    ASSERT_EQ(rsa_initial_key("0100C1", "03", "05", k.get()), 0);
    EXPECT_EQ(mbedtls_rsa_get_len(k.get()), 3U);
}

TEST(RsaCore, GenerateRefusesBadSizes)
{
    // 127 is just under the 128-bit minimum, and -512 would become a huge bit count if it were
    // taken as unsigned.
    for (int bits : {100, 0, -512, 127}) {
        EXPECT_EQ(rsa_key_generate(bits), nullptr) << bits;
    }
}

TEST(RsaCore, FreeNullReturnsZero)
{
    EXPECT_EQ(rsa_key_free(nullptr), 0);
}

} // namespace
