// SPDX-License-Identifier: Apache-2.0

// The process-wide AES key and IV store. The state table starts each case in
// a fresh process, with the store Empty.
#include "devcrypt.h"
#include "test_support.h"

#include <mbedtls/aes.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using dctest::PrintTo;

// Bytes 16..31 are not zero, so a copy of the first 16 only shows.
const aes_keybuf kUserKey = dctest::random_key_record(0x10);
const aes_keybuf kUserIv = dctest::random_key_record(0xC0);

// The record of a default key or IV text: its 16 characters, then zeros.
aes_keybuf default_record(const char *text)
{
    return dctest::key_record(dctest::bytes_of(std::string_view(text, 16)));
}
const aes_keybuf kSentinel = [] {
    aes_keybuf r{};
    std::memset(r.buf, 0x5A, sizeof r.buf);
    return r;
}();

enum class Op { GenKey, SetUser, SetNullKey, SetNullIv, SetNullBoth, Free };

struct Step {
    Op op;
    int result;
};

enum class Pair { None, Default, User };

struct StoreCase {
    const char *name;
    std::vector<Step> steps;
    Pair expect;
};

int run(Op op)
{
    switch (op) {
    case Op::GenKey:
        return aes_genKey();
    case Op::SetUser:
        return aes_set_KeyandIv(&kUserKey, &kUserIv);
    case Op::SetNullKey:
        return aes_set_KeyandIv(nullptr, &kUserIv);
    case Op::SetNullIv:
        return aes_set_KeyandIv(&kUserKey, nullptr);
    case Op::SetNullBoth:
        return aes_set_KeyandIv(nullptr, nullptr);
    case Op::Free:
        return aes_free_KeyandIv();
    }
    return -99;
}

class KeyStoreStates : public testing::TestWithParam<StoreCase> {};

// The store with no pair and with a pair installed, and the moves between
// them. (A pair left half-installed needs an allocation to fail half-way and
// is not reached here.)
TEST_P(KeyStoreStates, StepsLeadToState)
{
    DCTEST_FRESH_PROCESS();
    const StoreCase &c = GetParam();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(run(c.steps[i].op), c.steps[i].result) << "step " << i;
    }
    aes_keybuf key = kSentinel;
    aes_keybuf iv = kSentinel;
    const int got = aes_getKey(&key, &iv);
    switch (c.expect) {
    case Pair::None:
        EXPECT_EQ(got, -1);
        EXPECT_TRUE(dctest::same_record(key, kSentinel)) << "key record written";
        EXPECT_TRUE(dctest::same_record(iv, kSentinel)) << "IV record written";
        break;
    case Pair::Default:
        ASSERT_EQ(got, 0);
        EXPECT_TRUE(dctest::same_record(key, default_record(AES_DEFAULT_KEY_TEXT)));
        EXPECT_TRUE(dctest::same_record(iv, default_record(AES_DEFAULT_IV_TEXT)));
        break;
    case Pair::User:
        ASSERT_EQ(got, 0);
        EXPECT_TRUE(dctest::same_record(key, kUserKey));
        EXPECT_TRUE(dctest::same_record(iv, kUserIv));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyStoreStates,
    testing::Values(
        StoreCase{"AtLoad", {}, Pair::None}, StoreCase{"GenKey", {{Op::GenKey, 0}}, Pair::Default},
        StoreCase{"SetUser", {{Op::SetUser, 0}}, Pair::User},
        StoreCase{"GenKeyTwice", {{Op::GenKey, 0}, {Op::GenKey, 0}}, Pair::Default},
        StoreCase{"GenKeyThenSet", {{Op::GenKey, 0}, {Op::SetUser, 0}}, Pair::User},
        StoreCase{"SetThenGenKey", {{Op::SetUser, 0}, {Op::GenKey, 0}}, Pair::Default},
        StoreCase{"NullIvKeepsPair", {{Op::GenKey, 0}, {Op::SetNullIv, -1}}, Pair::Default},
        StoreCase{"NullKeyKeepsPair", {{Op::SetUser, 0}, {Op::SetNullKey, -1}}, Pair::User},
        StoreCase{"NullBothWhenEmpty", {{Op::SetNullBoth, -1}}, Pair::None},
        StoreCase{"FreeWhenEmpty", {{Op::Free, 0}}, Pair::None},
        StoreCase{"GenKeyFree", {{Op::GenKey, 0}, {Op::Free, 0}}, Pair::None},
        StoreCase{"FreeTwice", {{Op::SetUser, 0}, {Op::Free, 0}, {Op::Free, 0}}, Pair::None},
        StoreCase{
            "FreeThenGenKey", {{Op::SetUser, 0}, {Op::Free, 0}, {Op::GenKey, 0}}, Pair::Default}),
    [](const testing::TestParamInfo<StoreCase> &i) { return std::string(i.param.name); });

// All 32 bytes of each record go in and come out; the copies handed out are
// the caller's and later changes to the store do not reach them.
TEST(KeyStore, CopiesAllThirtyTwoBytes)
{
    ASSERT_EQ(aes_set_KeyandIv(&kUserKey, &kUserIv), 0);
    aes_keybuf key = kSentinel;
    aes_keybuf iv = kSentinel;
    ASSERT_EQ(aes_getKey(&key, &iv), 0);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(key.buf[i], kUserKey.buf[i]) << i;
        EXPECT_EQ(iv.buf[i], kUserIv.buf[i]) << i;
    }
    ASSERT_EQ(aes_genKey(), 0);
    EXPECT_TRUE(dctest::same_record(key, kUserKey));
    ASSERT_EQ(aes_free_KeyandIv(), 0);
    EXPECT_TRUE(dctest::same_record(iv, kUserIv));
}

// The store keeps copies: changing the caller's records afterwards changes
// nothing inside.
TEST(KeyStore, InstallsCopiesOfCallerRecords)
{
    aes_keybuf key = kUserKey;
    aes_keybuf iv = kUserIv;
    ASSERT_EQ(aes_set_KeyandIv(&key, &iv), 0);
    std::memset(key.buf, 0, sizeof key.buf);
    std::memset(iv.buf, 0, sizeof iv.buf);
    ASSERT_EQ(aes_getKey(&key, &iv), 0);
    EXPECT_TRUE(dctest::same_record(key, kUserKey));
    EXPECT_TRUE(dctest::same_record(iv, kUserIv));
}

TEST(KeyStore, DefaultsAreSixteenCharactersThenZeros)
{
    ASSERT_EQ(aes_genKey(), 0);
    aes_keybuf key = kSentinel;
    aes_keybuf iv = kSentinel;
    ASSERT_EQ(aes_getKey(&key, &iv), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(key.buf), 16), AES_DEFAULT_KEY_TEXT);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(iv.buf), 16), AES_DEFAULT_IV_TEXT);
    for (std::size_t i = 16; i < 32; ++i) {
        EXPECT_EQ(key.buf[i], 0) << i;
        EXPECT_EQ(iv.buf[i], 0) << i;
    }
    EXPECT_STREQ(l_key, AES_DEFAULT_KEY_TEXT);
    EXPECT_STREQ(l_v, AES_DEFAULT_IV_TEXT);
}

// aes_genKey reads l_key and l_v each time it runs.
TEST(KeyStore, GenKeyReadsTheDefaultPointers)
{
    const char *saved_key = l_key;
    const char *saved_iv = l_v;
    l_key = "ABCDEFGHIJKLMNOPqrst"; // only the first 16 characters count
    l_v = "0000111122223333";
    const int rc = aes_genKey();
    l_key = saved_key;
    l_v = saved_iv;
    ASSERT_EQ(rc, 0);
    aes_keybuf key{};
    aes_keybuf iv{};
    ASSERT_EQ(aes_getKey(&key, &iv), 0);
    EXPECT_TRUE(dctest::same_record(key, default_record("ABCDEFGHIJKLMNOP")));
    EXPECT_TRUE(dctest::same_record(iv, default_record("0000111122223333")));
}

// The installed default pair encrypts under the default key and IV, checked
// against a plain mbed TLS CBC pass.
TEST(KeyStore, DefaultPairEncryptsUnderDefaults)
{
    ASSERT_EQ(aes_genKey(), 0);
    aes_keybuf key{};
    aes_keybuf iv{};
    ASSERT_EQ(aes_getKey(&key, &iv), 0);

    const dctest::Bytes msg = dctest::bytes_of("stored key and IV, thirty-odd bytes");
    std::vector<unsigned char> out(msg.size() + 16);
    int len = static_cast<int>(msg.size());
    ASSERT_EQ(aes_tmp_encrypt_buf_nopadding_new(msg.data(), out.data(), &len, &key, &iv), 0);
    out.resize(static_cast<std::size_t>(len));

    dctest::Bytes padded = msg;
    const std::size_t p = 16 - msg.size() % 16;
    padded.insert(padded.end(), p, static_cast<unsigned char>(p));
    std::vector<unsigned char> want(padded.size());
    std::array<unsigned char, 16> chain{};
    std::memcpy(chain.data(), AES_DEFAULT_IV_TEXT, 16);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    ASSERT_EQ(mbedtls_aes_setkey_enc(
                  &ctx, reinterpret_cast<const unsigned char *>(AES_DEFAULT_KEY_TEXT), 128),
              0);
    ASSERT_EQ(mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, padded.size(), chain.data(),
                                    padded.data(), want.data()),
              0);
    mbedtls_aes_free(&ctx);
    EXPECT_EQ(dctest::to_hex(out), dctest::to_hex(want));
}

} // namespace
