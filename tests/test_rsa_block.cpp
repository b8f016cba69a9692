// SPDX-License-Identifier: Apache-2.0

// Block-wise RSA over hex text with 512-bit keys: block and digit counts,
// round trips in both modes, output rules, refusals.
#include "devcrypt.h"
#include "internal/owners.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using dctest::PrintTo;

constexpr int kPkcs1 = 1;
constexpr int kRaw = 0;
constexpr int kBits = 512;
constexpr std::size_t kDigits = 128; // one 512-bit block as hex

using devcrypt::RsaKeyPtr;

// A generated 512-bit pair, its key texts, and a context loaded from the
// texts the way the library's callers load keys (N, E, D; P = Q = 1).
class RsaBlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        gen_.reset(rsa_key_generate(kBits));
        ASSERT_NE(gen_, nullptr);
        std::array<char, 132> m{}, e{}, d{};
        ASSERT_EQ(rsa_export_key(gen_.get(), m.data(), e.data(), d.data(), 132), 0);
        mod_ = m.data();
        pub_ = e.data();
        pri_ = d.data();
        key_.reset(rsa_key_new());
        ASSERT_NE(key_, nullptr);
        ASSERT_EQ(rsa_initial_key(mod_.c_str(), pub_.c_str(), pri_.c_str(), key_.get()), 0);
    }

    // Encrypts into a fresh buffer that starts as `prefix`; returns the text.
    std::string encrypt(const std::string &in, int mode, int *result = nullptr,
                        const std::string &prefix = "", int bits = kBits)
    {
        std::vector<char> out(prefix.size() + (kDigits * (in.size() / 53 + 2)) + 1, '\0');
        std::ranges::copy(prefix, out.begin());
        const int r = rsa_tmp_encrypt_bypart(reinterpret_cast<const unsigned char *>(in.data()),
                                             static_cast<int>(in.size()), out.data(), 0, key_.get(),
                                             mode, bits);
        if (result != nullptr) {
            *result = r;
        } else {
            EXPECT_EQ(r, 0);
        }
        return out.data();
    }

    // Decrypts into a buffer of `capacity` bytes that starts as `prefix`
    // (followed by a guard pattern so a write past the text shows).
    std::string decrypt(const std::string &hex, int mode, int capacity, int *result,
                        const std::string &prefix = "", int bits = kBits)
    {
        std::vector<char> out(static_cast<std::size_t>(capacity) + 16, '#');
        std::ranges::copy(prefix, out.begin());
        out[prefix.size()] = '\0';
        *result = rsa_tmp_decrypt_bypart(hex.c_str(), static_cast<int>(hex.size()), out.data(),
                                         capacity, key_.get(), mode, bits);
        for (std::size_t i = static_cast<std::size_t>(capacity); i < out.size(); ++i) {
            EXPECT_EQ(out[i], '#') << "written past the capacity at " << i;
        }
        return out.data();
    }

    std::string decrypt_ok(const std::string &hex, int mode)
    {
        int r = -2;
        std::string s = decrypt(hex, mode, 4096, &r);
        EXPECT_EQ(r, 0);
        return s;
    }

    devcrypt::RsaKeyPtr gen_;
    devcrypt::RsaKeyPtr key_;
    std::string mod_, pub_, pri_;
};

// The text in a buffer, up to its NUL.
std::string text_in(const std::string &buf)
{
    return buf.substr(0, buf.find('\0'));
}

// Printable text (no zero bytes, first byte below any 512-bit modulus).
std::string text_of(std::size_t n, std::uint32_t seed)
{
    const auto r = dctest::pseudo_random_bytes(n, seed);
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('!' + r[i] % 90);
    }
    return s;
}

using dctest::upper_hex;

struct CountCase {
    const char *name;
    int mode;
    std::size_t len;
    std::size_t blocks;
    // The caller's own context (mbedtls_rsa_init, then the key texts) in a
    // process where nothing has seeded the shared generator yet.
    bool own_context = false;
};

class RsaBlockCount : public RsaBlock, public ::testing::WithParamInterface<CountCase> {
protected:
    void SetUp() override
    {
        if (!GetParam().own_context) {
            RsaBlock::SetUp();
        }
    }

    // The caller's own context, in a process where nothing has seeded the
    // shared generator (the test runs in a fresh process first).
    void use_own_context()
    {
        ASSERT_EQ(alreadyInit, 0);
        auto *ctx = static_cast<mbedtls_rsa_context *>(std::calloc(1, sizeof(mbedtls_rsa_context)));
        ASSERT_NE(ctx, nullptr);
        mbedtls_rsa_init(ctx, MBEDTLS_RSA_PKCS_V15, 0);
        key_.reset(ctx);
        ASSERT_EQ(rsa_initial_key(RSA_FALLBACK_MOD_TEXT, "010001", RSA_FALLBACK_PRI_TEXT, ctx), 0);
        ASSERT_EQ(alreadyInit, 0);
    }
};

TEST_P(RsaBlockCount, BlocksDigitsAndRoundTrip)
{
    const auto &c = GetParam();
    if (c.own_context) {
        DCTEST_FRESH_PROCESS();
        use_own_context();
        if (HasFatalFailure()) {
            return;
        }
    }
    const std::string in = text_of(c.len, static_cast<std::uint32_t>(c.len));
    const std::string hex = encrypt(in, c.mode);
    EXPECT_EQ(hex.size(), c.blocks * kDigits);
    EXPECT_TRUE(upper_hex(hex));
    EXPECT_EQ(decrypt_ok(hex, c.mode), in);
    if (c.own_context) {
        EXPECT_EQ(alreadyInit, 1);
        return;
    }
    // The key's own context (with CRT values) decrypts the same way; the
    // capacity must be at least K + 1.
    std::string out(std::max<std::size_t>(in.size() + 1, 65), '\0');
    ASSERT_EQ(rsa_tmp_decrypt_bypart(hex.c_str(), static_cast<int>(hex.size()), out.data(),
                                     static_cast<int>(out.size()), gen_.get(), c.mode, kBits),
              0);
    EXPECT_EQ(text_in(out), in);
}

INSTANTIATE_TEST_SUITE_P(
    RsaBlock, RsaBlockCount,
    ::testing::Values(CountCase{"Pkcs1_100", kPkcs1, 100, 2}, CountCase{"Pkcs1_53", kPkcs1, 53, 1},
                      CountCase{"Pkcs1_54", kPkcs1, 54, 2}, CountCase{"Pkcs1_1", kPkcs1, 1, 1},
                      CountCase{"Pkcs1_159", kPkcs1, 159, 3},
                      CountCase{"Pkcs1_160", kPkcs1, 160, 4}, CountCase{"Raw_128", kRaw, 128, 2},
                      CountCase{"Raw_64", kRaw, 64, 1},
                      // A short last block is completed with zeros.
                      CountCase{"Raw_1", kRaw, 1, 1}, CountCase{"Raw_65", kRaw, 65, 2},
                      CountCase{"Raw_70", kRaw, 70, 2}, CountCase{"Raw_127", kRaw, 127, 2},
                      // The block functions seed the generator they draw on.
                      CountCase{"Pkcs1_100_UnseededOwnContext", kPkcs1, 100, 2, true},
                      CountCase{"Raw_128_UnseededOwnContext", kRaw, 128, 2, true}),
    dctest::case_name);

TEST_F(RsaBlock, Pkcs1PaddingIsRandomRawIsNot)
{
    const std::string in = text_of(40, 7);
    EXPECT_NE(encrypt(in, kPkcs1), encrypt(in, kPkcs1));
    EXPECT_EQ(encrypt(in, kRaw), encrypt(in, kRaw));
}

// The short last block of raw mode is its bytes followed by zeros.
TEST_F(RsaBlock, RawShortBlockIsZeroCompleted)
{
    const std::string in = text_of(70, 3);
    // Exactly sized input: an over-read shows under the sanitizers.
    const std::vector<unsigned char> exact(in.begin(), in.end());
    std::string out(2 * kDigits + 1, '\0');
    ASSERT_EQ(rsa_tmp_encrypt_bypart(exact.data(), 70, out.data(), 0, key_.get(), kRaw, kBits), 0);
    std::array<unsigned char, 64> block{}, c{};
    std::copy(exact.begin() + 64, exact.end(), block.begin());
    ASSERT_EQ(mbedtls_rsa_public(key_.get(), block.data(), c.data()), 0);
    EXPECT_EQ(text_in(out).substr(kDigits), dctest::to_hex(c.data(), c.size()));
}

TEST_F(RsaBlock, RawValueNotBelowModulusFails)
{
    const std::string in(64, '\xff');
    int r = 0;
    EXPECT_EQ(encrypt(in, kRaw, &r), "");
    EXPECT_EQ(r, -1);
}

struct ZeroCase {
    const char *name;
    int mode;
    std::string in;
    std::string expected;
};

class RsaBlockZero : public RsaBlock, public ::testing::WithParamInterface<ZeroCase> {};

// Each decrypted block is appended only up to its first zero byte.
TEST_P(RsaBlockZero, ZeroByteEndsBlock)
{
    const auto &c = GetParam();
    EXPECT_EQ(decrypt_ok(encrypt(c.in, c.mode), c.mode), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    RsaBlock, RsaBlockZero,
    ::testing::Values(
        ZeroCase{"RawLeadingZero", kRaw, std::string(1, '\0') + std::string(63, 'a'), ""},
        ZeroCase{"Pkcs1Middle", kPkcs1, std::string("ab\0cd", 5), "ab"},
        // Only the first block is cut; the second comes back whole.
        ZeroCase{"Pkcs1FirstBlock", kPkcs1,
                 std::string("x\0", 2) + std::string(51, 'y') + std::string(10, 'z'),
                 "x" + std::string(10, 'z')},
        ZeroCase{"RawSecondBlock", kRaw, std::string(64, 'p') + std::string("q\0r", 3),
                 std::string(64, 'p') + "q"}),
    dctest::case_name);

TEST_F(RsaBlock, EmptyInputLeavesOutputUnchanged)
{
    std::array<char, 8> out = {'k', 'e', 'e', 'p', '\0'};
    const unsigned char in[1] = {'a'};
    for (int bits : {kBits, 1024, 520}) {
        EXPECT_EQ(rsa_tmp_encrypt_bypart(in, 0, out.data(), 0, key_.get(), kPkcs1, bits), 0);
        EXPECT_EQ(rsa_tmp_decrypt_bypart("", 0, out.data(), 8 * 65, key_.get(), kPkcs1, bits), 0);
    }
    EXPECT_STREQ(out.data(), "keep");
}

struct RefuseCase {
    const char *name;
    int mode;
    int bits;
};

class RsaBlockRefuse : public RsaBlock, public ::testing::WithParamInterface<RefuseCase> {};

// Bad modes and key sizes that disagree with the context fail before the
// first block: the output is unchanged.
TEST_P(RsaBlockRefuse, NothingAppended)
{
    const auto &c = GetParam();
    const std::string in = text_of(60, 1);
    const std::string hex = encrypt(in, kPkcs1);
    int r = 0;
    const std::string e = encrypt(in, c.mode, &r, "pre", c.bits);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(e, "pre");
    const std::string d = decrypt(hex, c.mode, 4096, &r, "pre", c.bits);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(d, "pre");
}

INSTANTIATE_TEST_SUITE_P(
    RsaBlock, RsaBlockRefuse,
    ::testing::Values(RefuseCase{"Mode2", 2, kBits}, RefuseCase{"ModeMinus1", -1, kBits},
                      RefuseCase{"Bits1024", kPkcs1, 1024}, RefuseCase{"Bits520", kPkcs1, 520},
                      RefuseCase{"Bits513", kPkcs1, 513}, RefuseCase{"Bits511", kPkcs1, 511},
                      RefuseCase{"Bits504Raw", kRaw, 504}, RefuseCase{"Bits256", kPkcs1, 256}),
    dctest::case_name);

// A ciphertext that is not whole blocks is refused before anything is
// appended, even when its first block is sound.
TEST_F(RsaBlock, PartialBlockRefused)
{
    const std::string hex = encrypt(text_of(100, 2), kPkcs1);
    for (std::size_t n :
         {std::size_t{2}, kDigits - 1, kDigits + 1, kDigits + 72, 2 * kDigits - 2}) {
        int r = 0;
        EXPECT_EQ(decrypt(hex.substr(0, n), kPkcs1, 4096, &r, "pre"), "pre") << n;
        EXPECT_EQ(r, -1) << n;
    }
}

struct CapacityCase {
    const char *name;
    std::size_t len;
    std::string prefix;
    int capacity;
    int result;
    std::size_t appended; // plaintext bytes in the output afterwards
};

class RsaBlockCapacity : public RsaBlock, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(RsaBlockCapacity, AppendsOnlyWhatFits)
{
    const auto &c = GetParam();
    const std::string in = text_of(c.len, 11);
    const std::string hex = encrypt(in, kPkcs1);
    int r = 0;
    const std::string out = decrypt(hex, kPkcs1, c.capacity, &r, c.prefix);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out, c.prefix + in.substr(0, c.appended));
}

INSTANTIATE_TEST_SUITE_P(RsaBlock, RsaBlockCapacity,
                         ::testing::Values(
                             // The capacity must be at least K + 1 before anything is done.
                             CapacityCase{"Below65", 10, "", 64, -1, 0},
                             CapacityCase{"Exactly65", 53, "", 65, 0, 53},
                             // Text, appended bytes and NUL must fit; earlier blocks stay.
                             CapacityCase{"SecondBlockShort", 100, "", 100, -1, 53},
                             CapacityCase{"Exact", 100, "", 101, 0, 100},
                             CapacityCase{"PrefixCounts", 100, "abc", 103, -1, 53},
                             CapacityCase{"PrefixExact", 100, "abc", 104, 0, 100}),
                         dctest::case_name);

// The capacity is compared as an unsigned number: a negative one reads as a
// very large capacity and does not stop the decryption.
TEST_F(RsaBlock, NegativeCapacityReadsAsUnsigned)
{
    const std::string in = text_of(100, 12);
    const std::string hex = encrypt(in, kPkcs1);
    std::vector<char> out(4096, '\0');
    EXPECT_EQ(rsa_tmp_decrypt_bypart(hex.c_str(), static_cast<int>(hex.size()), out.data(), -1,
                                     key_.get(), kPkcs1, kBits),
              0);
    EXPECT_EQ(std::string(out.data()), in);
}

TEST_F(RsaBlock, LowerCaseDigitsDecrypt)
{
    const std::string in = text_of(100, 5);
    std::string hex = encrypt(in, kPkcs1);
    std::ranges::transform(hex, hex.begin(), [](unsigned char c) { return std::tolower(c); });
    ASSERT_NE(hex, encrypt(in, kRaw));
    EXPECT_EQ(decrypt_ok(hex, kPkcs1), in);
}

TEST_F(RsaBlock, TamperedSecondBlockKeepsFirst)
{
    const std::string in = text_of(100, 9);
    const std::string hex = encrypt(in, kPkcs1);
    // A raw block of 0x01 bytes: a sound RSA value without PKCS #1 padding.
    const std::string bad = encrypt(std::string(64, '\x01'), kRaw);
    int r = 0;
    EXPECT_EQ(decrypt(hex.substr(0, kDigits) + bad, kPkcs1, 4096, &r), in.substr(0, 53));
    EXPECT_EQ(r, -1);
    // One flipped digit in the second block fails as well.
    std::string flipped = hex;
    flipped[kDigits + 5] = flipped[kDigits + 5] == '0' ? '1' : '0';
    EXPECT_EQ(decrypt(flipped, kPkcs1, 4096, &r), in.substr(0, 53));
    EXPECT_EQ(r, -1);
}

TEST_F(RsaBlock, ExistingTextKeptInFront)
{
    const std::string in = text_of(60, 4);
    const std::string hex = encrypt(in, kPkcs1, nullptr, "prefix:");
    ASSERT_EQ(hex.substr(0, 7), "prefix:");
    const std::string ct = hex.substr(7);
    EXPECT_EQ(ct.size(), 2 * kDigits);
    int r = 0;
    EXPECT_EQ(decrypt(ct, kPkcs1, 200, &r, "head "), "head " + in);
    EXPECT_EQ(r, 0);
}

// PKCS #1 v1.5 on a key of 11 bytes or fewer leaves no plaintext byte per
// block: refused instead of looping on empty blocks.
TEST_F(RsaBlock, Pkcs1OnTinyKeyRefused)
{
    devcrypt::RsaKeyPtr tiny(rsa_key_new());
    ASSERT_EQ(rsa_initial_key("C5A1F0E3B2D4977A5C3B1D", "03", "05", tiny.get()), 0);
    ASSERT_EQ(mbedtls_rsa_get_len(tiny.get()), 11U);
    std::array<char, 64> out{};
    const unsigned char in[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(rsa_tmp_encrypt_bypart(in, 4, out.data(), 0, tiny.get(), kPkcs1, 88), -1);
    EXPECT_STREQ(out.data(), "");
}

// A modulus above the largest the crypto library computes with (1024
// bytes): every block would fail, so the call fails before the first, with
// nothing appended; its blocks would not fit the encryption's block buffer
// (an overflow shows under the sanitizers). The generator is seeded all the
// same, in both modes, as by any block call.
TEST(RsaBlockLarge, KeyAboveLargestModulusRefused)
{
    DCTEST_FRESH_PROCESS();
    ASSERT_EQ(alreadyInit, 0);
    auto *ctx = static_cast<mbedtls_rsa_context *>(std::calloc(1, sizeof(mbedtls_rsa_context)));
    ASSERT_NE(ctx, nullptr);
    mbedtls_rsa_init(ctx, MBEDTLS_RSA_PKCS_V15, 0);
    const devcrypt::RsaKeyPtr key(ctx);
    std::string mod(2 * 1025, 'F');
    mod.back() = 'D';
    ASSERT_EQ(rsa_initial_key(mod.c_str(), "010001", "03", ctx), 0);
    ASSERT_EQ(mbedtls_rsa_get_len(ctx), 1025U);
    ASSERT_EQ(alreadyInit, 0);
    const std::string in = text_of(1025, 4);
    for (const int mode : {kPkcs1, kRaw}) {
        SCOPED_TRACE(mode);
        std::string out(4 * 1025 + 8, '\0');
        out.replace(0, 3, "abc");
        EXPECT_EQ(rsa_tmp_encrypt_bypart(reinterpret_cast<const unsigned char *>(in.data()),
                                         static_cast<int>(in.size()), out.data(), 0, ctx, mode,
                                         8 * 1025),
                  -1);
        EXPECT_EQ(text_in(out), "abc");
        EXPECT_EQ(alreadyInit, 1);
    }
}

TEST_F(RsaBlock, UnusableContextFails)
{
    devcrypt::RsaKeyPtr empty(rsa_key_new());
    ASSERT_EQ(rsa_initial_key("XYZ", "03", "05", empty.get()), -1);
    const std::string hex = encrypt("hello", kPkcs1);
    std::array<char, 300> out{};
    const auto *in = reinterpret_cast<const unsigned char *>("hello");
    EXPECT_EQ(rsa_tmp_encrypt_bypart(in, 5, out.data(), 0, empty.get(), kPkcs1, kBits), -1);
    EXPECT_EQ(rsa_tmp_decrypt_bypart(hex.c_str(), static_cast<int>(hex.size()), out.data(), 300,
                                     empty.get(), kPkcs1, kBits),
              -1);
    EXPECT_STREQ(out.data(), "");
}

TEST_F(RsaBlock, NullPointersRefused)
{
    std::array<char, 300> out{};
    const auto *in = reinterpret_cast<const unsigned char *>("hello");
    EXPECT_EQ(rsa_tmp_encrypt_bypart(nullptr, 5, out.data(), 0, key_.get(), kPkcs1, kBits), -1);
    EXPECT_EQ(rsa_tmp_encrypt_bypart(in, 5, nullptr, 0, key_.get(), kPkcs1, kBits), -1);
    EXPECT_EQ(rsa_tmp_decrypt_bypart(nullptr, 128, out.data(), 300, key_.get(), kPkcs1, kBits), -1);
    EXPECT_EQ(rsa_tmp_decrypt_bypart("00", 2, nullptr, 300, key_.get(), kPkcs1, kBits), -1);
    const char *m = mod_.c_str(), *e = pub_.c_str(), *d = pri_.c_str();
    EXPECT_EQ(rsa_tmp_encrypt(nullptr, 5, out.data(), 0, m, e, d, kPkcs1, kBits), -1);
    EXPECT_EQ(rsa_tmp_encrypt(in, 5, nullptr, 0, m, e, d, kPkcs1, kBits), -1);
    EXPECT_EQ(rsa_tmp_decrypt(nullptr, 2, out.data(), 300, m, e, d, kPkcs1, kBits), -1);
    EXPECT_EQ(rsa_tmp_decrypt("00", 2, nullptr, 300, m, e, d, kPkcs1, kBits), -1);
    EXPECT_STREQ(out.data(), "");
}

struct WrapperCase {
    const char *name;
    int mode;
    std::size_t len;
};

class RsaBlockTexts : public RsaBlock, public ::testing::WithParamInterface<WrapperCase> {};

TEST_P(RsaBlockTexts, EncryptThenDecryptWithKeyTexts)
{
    const auto &c = GetParam();
    const std::string in = text_of(c.len, 21);
    std::vector<char> hex(4 * kDigits + 1, '\0');
    ASSERT_EQ(rsa_tmp_encrypt(reinterpret_cast<const unsigned char *>(in.data()),
                              static_cast<int>(in.size()), hex.data(), 0, mod_.c_str(),
                              pub_.c_str(), pri_.c_str(), c.mode, kBits),
              0);
    std::vector<char> out(std::max<std::size_t>(in.size() + 1, 65), '\0');
    ASSERT_EQ(rsa_tmp_decrypt(hex.data(), static_cast<int>(std::string(hex.data()).size()),
                              out.data(), static_cast<int>(out.size()), mod_.c_str(), pub_.c_str(),
                              pri_.c_str(), c.mode, kBits),
              0);
    EXPECT_EQ(std::string(out.data()), in);
}

INSTANTIATE_TEST_SUITE_P(RsaBlock, RsaBlockTexts,
                         ::testing::Values(WrapperCase{"Pkcs1_100", kPkcs1, 100},
                                           WrapperCase{"Raw_128", kRaw, 128},
                                           WrapperCase{"Raw_64", kRaw, 64}),
                         dctest::case_name);

TEST_F(RsaBlock, WrapperNullModulusWritesMessage)
{
    std::array<char, 300> out{};
    const auto *in = reinterpret_cast<const unsigned char *>("hello");
    struct {
        int len;
        int result;
    } cases[] = {{5, -1}, {0, 0}};
    for (const auto &c : cases) {
        ::testing::internal::CaptureStderr();
        const int r = rsa_tmp_encrypt(in, c.len, out.data(), 0, nullptr, pub_.c_str(), pri_.c_str(),
                                      kPkcs1, kBits);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "rsa_initial_key Error ");
        EXPECT_EQ(r, c.result) << c.len;
    }
    EXPECT_STREQ(out.data(), "");
}

TEST_F(RsaBlock, WrongPrivateKeyFailsPkcs1)
{
    devcrypt::RsaKeyPtr other(rsa_key_generate(kBits));
    ASSERT_NE(other, nullptr);
    const std::string hex = encrypt(text_of(30, 8), kPkcs1);
    std::array<char, 100> out{};
    EXPECT_EQ(rsa_tmp_decrypt_bypart(hex.c_str(), static_cast<int>(hex.size()), out.data(), 100,
                                     other.get(), kPkcs1, kBits),
              -1);
    EXPECT_STREQ(out.data(), "");
}

} // namespace
