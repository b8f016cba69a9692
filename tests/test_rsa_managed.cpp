// SPDX-License-Identifier: Apache-2.0

// The managed key pair against an in-memory store that the tests control:
// no pair yet, then a Stored, Generated, Incomplete or Fallback pair, the
// store calls it makes, and encryption and decryption with whichever pair is
// current. The cases that start with no pair current run in a fresh process
// (DCTEST_FRESH_PROCESS); the others set up the pair they start from.
#include "alloc_fault.h"
#include "devcrypt.h"
#include "fake_store.h"
#include "internal/pair_rule.h"
#include "key_pairs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <mbedtls/bignum.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using dctest::PrintTo;

using dctest::KeyPair;
using dctest::pair_below_fallback_private;

const std::vector<int> kAllEntries = {419, 420, 421};

using dctest::store_pair;
using dctest::stored_pair;

// The current pair as http_rsa_getAllKey hands it out.
struct Current {
    const char *pub = nullptr;
    const char *mod = nullptr;
    const char *pri = nullptr;
    KeyPair texts() const { return {mod, pub, pri}; }
};

Current current(int bits = 512)
{
    Current c;
    EXPECT_EQ(http_rsa_getAllKey(&c.pub, &c.mod, &c.pri, bits), 0);
    return c;
}

using dctest::pair_works;
using dctest::upper_hex;

// A key pair decrypts what the public half encrypted: checks that the
// texts form one working pair.
void expect_working_pair(const KeyPair &key, int bits)
{
    const std::string message = "managed pair check";
    std::string cipher(static_cast<std::size_t>(bits / 4) + 1, '\0');
    cipher[0] = '\0';
    ASSERT_EQ(rsa_tmp_encrypt(reinterpret_cast<const unsigned char *>(message.data()),
                              static_cast<int>(message.size()), cipher.data(), 0, key.mod.c_str(),
                              key.pub.c_str(), key.pri.c_str(), 1, bits),
              0);
    std::vector<char> plain(static_cast<std::size_t>(bits / 8) + 1, '\0');
    ASSERT_EQ(rsa_tmp_decrypt(cipher.c_str(), static_cast<int>(std::strlen(cipher.c_str())),
                              plain.data(), static_cast<int>(plain.size()), key.mod.c_str(),
                              key.pub.c_str(), key.pri.c_str(), 1, bits),
              0);
    EXPECT_EQ(std::string(plain.data()), message);
}

// Encrypts with the managed pair and decrypts with it again.
std::string managed_round_trip(const std::string &message, int mode)
{
    std::vector<char> cipher(2048, '\0');
    EXPECT_EQ(http_rsa_encrypt(message.c_str(), cipher.data(), 0, mode), 0);
    std::vector<char> plain(1024, '\0');
    EXPECT_EQ(http_rsa_decrypt(cipher.data(), plain.data(), static_cast<int>(plain.size()), mode),
              0);
    return plain.data();
}

// The public key handed out is the current pair's: http_rsa_getAllKey gives
// the same texts, and http_rsa_decrypt opens what a peer encrypted to it.
void expect_handed_out_is_current(const char *pub, const char *mod)
{
    const Current c = current();
    EXPECT_EQ(c.pub, pub);
    EXPECT_EQ(c.mod, mod);
    const std::string message = "to the key handed out";
    const auto bits = static_cast<int>(4 * std::strlen(mod));
    std::vector<char> cipher(static_cast<std::size_t>(bits / 4) + 1, '\0');
    // The public operation does not read the private exponent.
    ASSERT_EQ(rsa_tmp_encrypt(reinterpret_cast<const unsigned char *>(message.data()),
                              static_cast<int>(message.size()), cipher.data(), 0, mod, pub, "01", 1,
                              bits),
              0);
    std::vector<char> plain(static_cast<std::size_t>(bits / 8) + 1, '\0');
    ASSERT_EQ(http_rsa_decrypt(cipher.data(), plain.data(), static_cast<int>(plain.size()), 1), 0);
    EXPECT_EQ(std::string(plain.data()), message);
}

// Pair A of the fixture below, for case tables outside it.
struct ManagedPairTexts {
    static const KeyPair &a()
    {
        static const KeyPair pair = dctest::generate_pair(512);
        return pair;
    }
};

class ManagedPair : public ::testing::Test {
protected:
    void SetUp() override { fakestore::reset(); }

    // One 512-bit pair per process, made once.
    static const KeyPair &pair_a() { return ManagedPairTexts::a(); }
};

// --- Stored ---------------------------------------------------------------

TEST_F(ManagedPair, StoredPairReusedAt512WithNothingWritten)
{
    store_pair(pair_a());
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    EXPECT_STREQ(pub, pair_a().pub.c_str());
    EXPECT_STREQ(mod, pair_a().mod.c_str());
    EXPECT_EQ(fakestore::ids('r'), kAllEntries);
    EXPECT_TRUE(fakestore::ids('w').empty());

    const Current c = current();
    EXPECT_EQ(c.pub, pub);
    EXPECT_EQ(c.mod, mod);
    EXPECT_EQ(c.pri, pair_a().pri);

    // Every call reloads the store; the same texts keep the texts that are
    // current, so nothing new is allocated.
    const char *pub2 = nullptr;
    const char *mod2 = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub2, &mod2, 512), 0);
    EXPECT_EQ(mod2, mod);
    EXPECT_EQ(pub2, pub);
    EXPECT_STREQ(mod2, pair_a().mod.c_str());
    EXPECT_TRUE(fakestore::ids('w').empty());
}

TEST_F(ManagedPair, StoredPairIsUsedForEncryptAndDecrypt)
{
    store_pair(pair_a());
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    const std::string message = "sealed with the stored pair";
    std::vector<char> cipher(1024, '\0');
    ASSERT_EQ(http_rsa_encrypt(message.c_str(), cipher.data(), 0, 1), 0);
    // The stored private exponent opens it outside the managed functions.
    std::vector<char> plain(256, '\0');
    ASSERT_EQ(rsa_tmp_decrypt(cipher.data(), static_cast<int>(std::strlen(cipher.data())),
                              plain.data(), static_cast<int>(plain.size()), pair_a().mod.c_str(),
                              pair_a().pub.c_str(), pair_a().pri.c_str(), 1, 512),
              0);
    EXPECT_EQ(std::string(plain.data()), message);
    EXPECT_EQ(managed_round_trip(message, 1), message);
}

TEST_F(ManagedPair, GetAllKeyWithACurrentPairIgnoresSizeAndStore)
{
    store_pair(pair_a());
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    fakestore::clear_calls();
    const Current first = current(1024);
    const Current second = current(2048);
    EXPECT_EQ(first.mod, second.mod);
    EXPECT_EQ(first.pub, second.pub);
    EXPECT_EQ(first.pri, second.pri);
    EXPECT_EQ(first.texts().mod, pair_a().mod);
    EXPECT_TRUE(fakestore::calls().empty());
}

// --- Fallback -------------------------------------------------------------

// The reads of a store that cannot be read: the read at the call's size and
// 6 more with room for the largest key, each stopping at its failed entry.
std::vector<int> seven_reads(const std::vector<int> &one)
{
    std::vector<int> all;
    for (int i = 0; i < 7; ++i) {
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

// An entry text longer than the largest key's: no read can take it.
const std::string kUnreadable(3000, 'F');

struct ReadFailure {
    const char *name;
    bool all;              // every read fails
    int unreadable;        // else this entry holds kUnreadable
    std::vector<int> read; // reads made before giving up
};

class ManagedReadFailure : public ManagedPair, public ::testing::WithParamInterface<ReadFailure> {};

// The store's reads fail, and again each of the 6 times they are made with
// room for the largest key: the fallback pair is handed out and written.
TEST_P(ManagedReadFailure, GetPubKeyHandsOutAndStoresTheFallbackPair)
{
    const ReadFailure &f = GetParam();
    store_pair(pair_a());
    fakestore::fail_reads(f.all);
    if (f.unreadable != 0) {
        fakestore::set_entry(f.unreadable, kUnreadable);
    }

    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    EXPECT_EQ(pub, l_pub);
    EXPECT_EQ(mod, l_mod);
    EXPECT_STREQ(pub, "010001");
    EXPECT_STREQ(mod, RSA_FALLBACK_MOD_TEXT);
    EXPECT_EQ(fakestore::ids('r'), f.read);
    EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    EXPECT_EQ(stored_pair().pub, "010001");
    EXPECT_EQ(stored_pair().pri, RSA_FALLBACK_PRI_TEXT);
    EXPECT_EQ(stored_pair().mod, RSA_FALLBACK_MOD_TEXT);

    // Once the store reads again, the fallback pair it now holds is kept.
    fakestore::fail_reads(false);
    fakestore::clear_calls();
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    EXPECT_TRUE(fakestore::ids('w').empty());
    const Current c = current();
    EXPECT_NE(c.mod, l_mod); // a copy read from the store
    EXPECT_EQ(c.texts().mod, RSA_FALLBACK_MOD_TEXT);
    EXPECT_EQ(c.texts().pri, RSA_FALLBACK_PRI_TEXT);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManagedReadFailure,
    ::testing::Values(ReadFailure{"AllReads", true, 0, seven_reads({419})},
                      ReadFailure{"FirstEntry", false, 419, seven_reads({419})},
                      ReadFailure{"SecondEntry", false, 420, seven_reads({419, 420})},
                      ReadFailure{"ThirdEntry", false, 421, seven_reads({419, 420, 421})}),
    dctest::case_name);

class ManagedReadFailingOnce : public ManagedPair, public ::testing::WithParamInterface<int> {};

// A read that fails once is made again; the texts that read gives are the
// store's, and a stored pair among them is used as from a first read that
// worked: nothing is written over it.
TEST_P(ManagedReadFailingOnce, TheSecondReadGivesTheStoredPair)
{
    store_pair(pair_a());
    fakestore::fail_read_call(GetParam());
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    EXPECT_STREQ(mod, pair_a().mod.c_str());
    std::vector<int> reads(kAllEntries.begin(), kAllEntries.begin() + GetParam());
    reads.insert(reads.end(), kAllEntries.begin(), kAllEntries.end());
    EXPECT_EQ(fakestore::ids('r'), reads);
    EXPECT_TRUE(fakestore::ids('w').empty());
    const Current c = current();
    EXPECT_EQ(c.mod, mod);
    EXPECT_EQ(c.texts().pri, pair_a().pri);
    EXPECT_EQ(managed_round_trip("read again", 1), "read again");
}

INSTANTIATE_TEST_SUITE_P(Calls, ManagedReadFailingOnce, ::testing::Values(1, 2, 3),
                         [](const auto &info) { return "Read" + std::to_string(info.param); });

TEST_F(ManagedPair, FallbackPairIsAWorkingPair)
{
    expect_working_pair(dctest::fallback_pair(), 512);
}

TEST_F(ManagedPair, AfterFallbackGetAllKeyAndDecryptUseTheFallbackPair)
{
    fakestore::fail_reads(true);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    const Current c = current();
    EXPECT_EQ(c.pub, l_pub);
    EXPECT_EQ(c.mod, l_mod);
    EXPECT_EQ(c.pri, l_pri);

    // A ciphertext made with the fallback public key opens with the managed
    // decryption, so that uses the fallback private exponent.
    const std::string message = "for the fallback pair";
    std::vector<char> cipher(1024, '\0');
    ASSERT_EQ(rsa_tmp_encrypt(reinterpret_cast<const unsigned char *>(message.data()),
                              static_cast<int>(message.size()), cipher.data(), 0, l_mod, l_pub,
                              l_pri, 1, 512),
              0);
    std::vector<char> plain(256, '\0');
    ASSERT_EQ(http_rsa_decrypt(cipher.data(), plain.data(), static_cast<int>(plain.size()), 1), 0);
    EXPECT_EQ(std::string(plain.data()), message);
}

// --- Generated ------------------------------------------------------------

class ManagedShortModulus : public ManagedPair,
                            public ::testing::WithParamInterface<const char *> {};

TEST_P(ManagedShortModulus, GenKeysMakesAndStoresANewPair)
{
    fakestore::set_entry(419, pair_a().pub);
    fakestore::set_entry(420, pair_a().pri);
    fakestore::set_entry(421, GetParam());

    ASSERT_EQ(http_rsa_genKeys(512), 0);
    // The store is read, written, and read back to see that it holds the
    // new pair whole.
    EXPECT_EQ(fakestore::ids('r'), (std::vector<int>{419, 420, 421, 419, 420, 421}));
    EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    const Current c = current();
    const KeyPair made = c.texts();
    EXPECT_EQ(made.mod.size(), 128U);
    EXPECT_TRUE(upper_hex(made.mod));
    EXPECT_EQ(made.pub, "010001");
    EXPECT_TRUE(upper_hex(made.pri));
    EXPECT_NE(made.mod, pair_a().mod);
    EXPECT_EQ(stored_pair().mod, made.mod);
    EXPECT_EQ(stored_pair().pub, made.pub);
    EXPECT_EQ(stored_pair().pri, made.pri);
    expect_working_pair(made, 512);

    // The next request keeps the pair it stored.
    fakestore::clear_calls();
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    EXPECT_TRUE(fakestore::ids('w').empty());
    EXPECT_EQ(current().texts().mod, made.mod);
}

INSTANTIATE_TEST_SUITE_P(Entries, ManagedShortModulus, ::testing::Values("", "A", "0"),
                         [](const auto &info) {
                             return "Length" + std::to_string(std::strlen(info.param)) + "_" +
                                    std::to_string(info.index);
                         });

TEST_F(ManagedPair, Request1024MakesANewPairEveryCall)
{
    store_pair(pair_a());
    const char *pub1 = nullptr;
    const char *mod1 = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub1, &mod1, 1024), 0);
    const std::string first = mod1;
    EXPECT_EQ(first.size(), 256U);
    EXPECT_STREQ(pub1, "010001");
    EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    EXPECT_EQ(stored_pair().mod, first);

    fakestore::clear_calls();
    const char *pub2 = nullptr;
    const char *mod2 = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub2, &mod2, 1024), 0);
    EXPECT_NE(mod2, mod1);
    EXPECT_EQ(std::strlen(mod2), 256U);
    EXPECT_NE(std::string(mod2), first);
    EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    EXPECT_EQ(stored_pair().mod, mod2);
    // The earlier pointer still reads the earlier pair.
    EXPECT_EQ(std::string(mod1), first);
    expect_working_pair(current().texts(), 1024);
}

TEST_F(ManagedPair, HandedOutPointersKeepTheirTexts)
{
    store_pair(pair_a());
    const char *pub_a = nullptr;
    const char *mod_a = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub_a, &mod_a, 512), 0);

    const KeyPair b = dctest::generate_pair(512);
    store_pair(b);
    const char *pub_b = nullptr;
    const char *mod_b = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub_b, &mod_b, 512), 0);
    EXPECT_STREQ(mod_b, b.mod.c_str());

    fakestore::fail_reads(true);
    const char *pub_f = nullptr;
    const char *mod_f = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub_f, &mod_f, 512), 0);
    EXPECT_EQ(mod_f, l_mod);

    EXPECT_STREQ(mod_a, pair_a().mod.c_str());
    EXPECT_STREQ(pub_a, pair_a().pub.c_str());
    EXPECT_STREQ(mod_b, b.mod.c_str());
}

TEST_F(ManagedPair, FailedStoreWriteLeavesTheNewPairCurrent)
{
    fakestore::fail_write_call(2);
    ASSERT_EQ(http_rsa_genKeys(512), -1);
    // 419 took the new text before 420 failed, and then got back what the
    // store held (here the empty text), so no entry mixes two pairs.
    EXPECT_EQ(fakestore::ids('w'), (std::vector<int>{419, 420, 419}));
    EXPECT_EQ(fakestore::entry(419), "");
    EXPECT_EQ(fakestore::entry(420), "");
    EXPECT_EQ(fakestore::entry(421), "");
    const KeyPair made = current().texts();
    EXPECT_EQ(made.mod.size(), 128U);
    expect_working_pair(made, 512);
    EXPECT_EQ(managed_round_trip("still usable", 1), "still usable");
}

// --- Incomplete -----------------------------------------------------------

TEST_F(ManagedPair, FailedReadLeavesPartlyFilledTexts)
{
    store_pair(pair_a());
    fakestore::set_entry(420, kUnreadable); // the store calls: GenKeysEntryUnreadable below
    ASSERT_EQ(http_rsa_genKeys(512), -1);
    const KeyPair left = current().texts();
    EXPECT_EQ(left.pub, pair_a().pub);
    EXPECT_EQ(left.pri, "");
    EXPECT_EQ(left.mod, "");
    // Such a pair does not load, so encryption refuses.
    std::vector<char> out(1024, '\0');
    EXPECT_EQ(http_rsa_encrypt("text", out.data(), 0, 1), -1);
}

// --- Stored texts that are not a pair ---------------------------------------

struct NotAPair {
    const char *name;
    // Which of pair A's stored texts another one replaces.
    std::string pub;
    bool pri_of_b;
    bool mod_of_b;
    const char *pri_text; // else this text for the private exponent
};

class ManagedNotAPair : public ManagedPair, public ::testing::WithParamInterface<NotAPair> {};

// Texts of two pairs (two writers at once, or one that died between its
// writes) are never used: a new pair is made and stored, as for an empty
// store, and the next request keeps that one.
TEST_P(ManagedNotAPair, StoredTextsAreReplacedByANewPair)
{
    const NotAPair &c = GetParam();
    static const KeyPair b = dctest::generate_pair(512);
    const KeyPair mixed{c.mod_of_b ? b.mod : pair_a().mod, c.pub,
                        c.pri_text != nullptr ? c.pri_text : (c.pri_of_b ? b.pri : pair_a().pri)};
    store_pair(mixed);

    ASSERT_EQ(http_rsa_genKeys(512), 0);
    EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    const KeyPair made = current().texts();
    EXPECT_NE(made.mod, mixed.mod);
    EXPECT_EQ(made.mod.size(), 128U);
    EXPECT_EQ(stored_pair().mod, made.mod);
    EXPECT_EQ(stored_pair().pri, made.pri);
    expect_working_pair(made, 512);
    EXPECT_EQ(managed_round_trip("a whole pair", 1), "a whole pair");

    fakestore::clear_calls();
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    EXPECT_TRUE(fakestore::ids('w').empty());
    EXPECT_EQ(current().texts().mod, made.mod);
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, ManagedNotAPair,
    ::testing::Values(NotAPair{"PrivateExponentOfAnotherPair", "010001", true, false, nullptr},
                      NotAPair{"ModulusOfAnotherPair", "010001", false, true, nullptr},
                      NotAPair{"AnotherPublicExponent", "03", false, false, nullptr}),
    dctest::case_name);

// --- The decision on the stored texts ---------------------------------------

struct Decided {
    const char *name;
    KeyPair (*texts)(const KeyPair &a);
    int bits;
    devcrypt::PairDecision decision;
};

class ManagedDecision : public ManagedPair, public ::testing::WithParamInterface<Decided> {};

// A refresh does what the shared decision says of the texts the store holds:
// kept texts are current with nothing written; others are replaced by a new
// pair of the size asked for, written to the store.
TEST_P(ManagedDecision, RefreshDoesWhatTheDecisionSays)
{
    const Decided &c = GetParam();
    const KeyPair stored = c.texts(pair_a());
    store_pair(stored);
    const devcrypt::PairView view{stored.pub.c_str(), stored.pri.c_str(), stored.mod.c_str()};
    ASSERT_EQ(devcrypt::decide_pair(view, c.bits), c.decision);
    ASSERT_EQ(http_rsa_genKeys(c.bits), 0);
    const KeyPair now = current().texts();
    if (c.decision == devcrypt::PairDecision::Keep) {
        EXPECT_TRUE(fakestore::ids('w').empty());
        EXPECT_EQ(now.mod, stored.mod);
        EXPECT_EQ(now.pri, stored.pri);
    } else {
        EXPECT_EQ(fakestore::ids('w'), kAllEntries);
        EXPECT_EQ(now.mod.size(), static_cast<std::size_t>(c.bits / 4));
        EXPECT_EQ(stored_pair().mod, now.mod);
        expect_working_pair(now, c.bits);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ManagedDecision,
    ::testing::Values(
        Decided{"EmptyStore",
                [](const KeyPair &) {
                    return KeyPair{"", "", ""};
                },
                512, devcrypt::PairDecision::FirstPair},
        Decided{"StoredPair", [](const KeyPair &a) { return a; }, 512,
                devcrypt::PairDecision::Keep},
        Decided{"LowerCaseDigits",
                [](const KeyPair &a) {
                    KeyPair t = a;
                    for (std::string *text : {&t.mod, &t.pri}) {
                        for (char &ch : *text) {
                            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                        }
                    }
                    return t;
                },
                512, devcrypt::PairDecision::Keep},
        Decided{"ModulusLedBy00",
                [](const KeyPair &a) {
                    return KeyPair{"00" + a.mod, a.pub, a.pri};
                },
                512, devcrypt::PairDecision::Replace},
        Decided{"ModulusWithTrailingNewline",
                [](const KeyPair &a) {
                    return KeyPair{a.mod + "\n", a.pub, a.pri};
                },
                512, devcrypt::PairDecision::Replace},
        Decided{"PrivateExponentLedBySpaces",
                [](const KeyPair &a) {
                    // One character more than a read at 512 bits takes.
                    return KeyPair{a.mod, a.pub, std::string(129 - a.pri.size(), ' ') + a.pri};
                },
                512, devcrypt::PairDecision::Replace},
        Decided{"StoredPairAt1024", [](const KeyPair &a) { return a; }, 1024,
                devcrypt::PairDecision::Replace}),
    dctest::case_name);

// --- Stored texts that cannot all be part of a key -----------------------------

struct NotAKey {
    const char *name;
    // Which of pair A's texts the store holds otherwise, and what it holds.
    std::string KeyPair::*text;
    std::string (*value)(const KeyPair &a);
};

class ManagedNotAKey : public ManagedPair, public ::testing::WithParamInterface<NotAKey> {};

// Only three texts that could each be part of a 512-bit key (a modulus of
// 128 digits led by a nonzero one, nonzero exponents below it, the private
// one of more significant digits than half the modulus's) are put to the
// round trip. Other texts are reused as they are, with nothing written:
// they may be a provisioned key whose private exponent is kept elsewhere.
TEST_P(ManagedNotAKey, StoredTextsAreReusedAsTheyAre)
{
    KeyPair stored = pair_a();
    stored.*GetParam().text = GetParam().value(pair_a());
    store_pair(stored);
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    EXPECT_STREQ(pub, stored.pub.c_str());
    EXPECT_STREQ(mod, stored.mod.c_str());
    EXPECT_EQ(current().texts().pri, stored.pri);
    EXPECT_TRUE(fakestore::ids('w').empty());
    EXPECT_EQ(stored_pair().pri, stored.pri);
}

using Text = const KeyPair &;
INSTANTIATE_TEST_SUITE_P(
    Texts, ManagedNotAKey,
    ::testing::Values(
        NotAKey{"PrivateExponentEmpty", &KeyPair::pri, [](Text) { return std::string(); }},
        NotAKey{"PrivateExponentZero", &KeyPair::pri, [](Text) { return std::string("00"); }},
        // Placeholders of a provisioned public key, and a private exponent
        // of no more significant digits than half the modulus's, which the
        // generator never makes.
        NotAKey{"PrivateExponentOne", &KeyPair::pri, [](Text) { return std::string("01"); }},
        NotAKey{"PrivateExponentOneDigit", &KeyPair::pri, [](Text) { return std::string("1"); }},
        NotAKey{"PrivateExponentOf64Digits", &KeyPair::pri,
                [](Text a) { return a.pri.substr(a.pri.find_first_not_of('0'), 64); }},
        NotAKey{"PrivateExponentNotHex", &KeyPair::pri, [](Text) { return std::string("XYZ"); }},
        NotAKey{"PrivateExponentNegative", &KeyPair::pri, [](Text) { return std::string("-1F"); }},
        NotAKey{"PublicExponentZero", &KeyPair::pub, [](Text) { return std::string("0"); }},
        NotAKey{"ModulusOf126Digits", &KeyPair::mod, [](Text a) { return a.mod.substr(2); }},
        NotAKey{"ModulusLedByZero", &KeyPair::mod,
                [](Text a) { return std::string(1, '0').append(a.mod, 1); }}),
    dctest::case_name);

// --- Private exponents not below the modulus ---------------------------------

struct AboveModulus {
    const char *name;
    KeyPair (*texts)();
};

class ManagedAboveModulus : public ManagedPair,
                            public ::testing::WithParamInterface<AboveModulus> {};

// A private exponent of more significant digits than half the modulus's
// could be a generated key's, below the modulus or not: the texts go to the
// round trip, which they fail, and a new pair replaces them. The mix a
// fallback write leaves with another process's modulus written last is
// thus never taken for a provisioned public key and kept for good.
TEST_P(ManagedAboveModulus, TextsFailTheRoundTripAndAreReplaced)
{
    const KeyPair stored = GetParam().texts();
    store_pair(stored);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    EXPECT_NE(std::string(mod), stored.mod);
    EXPECT_NE(mod, l_mod);
    expect_handed_out_is_current(pub, mod);
    const KeyPair made = current().texts();
    EXPECT_EQ(stored_pair().mod, made.mod);

    fakestore::clear_calls();
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    EXPECT_TRUE(fakestore::ids('w').empty());
    EXPECT_EQ(current().texts().mod, made.mod);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ManagedAboveModulus,
    ::testing::Values(AboveModulus{"FallbackPrivateExponentOverAModulusBelowIt",
                                   [] {
                                       const KeyPair &low = pair_below_fallback_private();
                                       return KeyPair{low.mod, l_pub, l_pri};
                                   }},
                      AboveModulus{"PrivateExponentIsTheModulus",
                                   [] {
                                       static const KeyPair a = dctest::generate_pair(512);
                                       return KeyPair{a.mod, a.pub, a.mod};
                                   }}),
    dctest::case_name);

// --- A read in the middle of another process's write -------------------------

// The pair another process is writing while this one reads, entry by entry
// over pair A: its 419 and 420 are written, its 421 comes after the reads
// named in the case.
const KeyPair &writer_pair()
{
    static const KeyPair b = dctest::generate_pair(512);
    return b;
}

void writer_finishes()
{
    fakestore::set_entry(devcrypt::kRsaCfgMod, writer_pair().mod);
}

struct MidWrite {
    const char *name;
    int finished_after; // reads of this process before the writer's 421; 0: never
};

class ManagedMidWrite : public ManagedPair, public ::testing::WithParamInterface<MidWrite> {};

// Texts that fail the round trip are read again, with pauses, before they
// count as no pair: a pair whose write was under way is then read whole and
// kept, and nothing is written over it. Texts that stay mixed (their writer
// is gone) are replaced after 7 more reads of the store.
TEST_P(ManagedMidWrite, TextsOfTwoPairsAreReadAgain)
{
    const MidWrite &c = GetParam();
    const KeyPair &b = writer_pair();
    store_pair({pair_a().mod, b.pub, b.pri});
    fakestore::after_read_call(c.finished_after, writer_finishes);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    expect_handed_out_is_current(pub, mod);
    if (c.finished_after != 0) {
        EXPECT_EQ(std::string(mod), b.mod);
        EXPECT_TRUE(fakestore::ids('w').empty());
        EXPECT_EQ(current().texts().pri, b.pri);
        EXPECT_EQ(stored_pair().mod, b.mod);
        return;
    }
    // The first read and 7 more, then the new pair's write.
    const std::vector<int> reads = fakestore::ids('r');
    ASSERT_GE(reads.size(), 24U);
    EXPECT_EQ(std::vector<int>(reads.begin(), reads.begin() + 24), [] {
        std::vector<int> all;
        for (int i = 0; i < 8; ++i) {
            all.insert(all.end(), kAllEntries.begin(), kAllEntries.end());
        }
        return all;
    }());
    EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    EXPECT_NE(std::string(mod), pair_a().mod);
    EXPECT_NE(mod, l_mod);
    EXPECT_EQ(stored_pair().mod, mod);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManagedMidWrite,
                         ::testing::Values(MidWrite{"WriterDoneAfterTheFirstRead", 3},
                                           MidWrite{"WriterDoneAfterThreeLooks", 12},
                                           MidWrite{"WriterDoneAtTheLastLook", 21},
                                           MidWrite{"WriterGone", 0}),
                         dctest::case_name);

// Texts of no pair at another size than the stored one, and an empty
// store, are not read again: a new pair is made at once.
TEST_F(ManagedPair, OnlyTextsThatFailTheRoundTripAreReadAgain)
{
    for (const auto &[bits, texts] :
         {std::pair{1024, KeyPair{pair_a().mod, writer_pair().pub, writer_pair().pri}},
          std::pair{512, KeyPair{"", "", ""}}}) {
        SCOPED_TRACE(bits);
        store_pair(texts);
        fakestore::clear_calls();
        ASSERT_EQ(http_rsa_genKeys(bits), 0);
        EXPECT_EQ(fakestore::ids('r'), (std::vector<int>{419, 420, 421, 419, 420, 421}));
        EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    }
}

// --- The fallback pair is written only to a store that cannot be read ---------

struct Readable {
    const char *name;
    KeyPair (*texts)();
    int bits;
};

class ManagedReadableStore : public ManagedPair, public ::testing::WithParamInterface<Readable> {};

// A refresh that read texts and then cannot write its new pair hands out the
// fallback pair and makes it current, but writes nothing over what the store
// gave, whatever that is: later processes would reuse the published pair.
// The next refresh makes a pair of its own.
TEST_P(ManagedReadableStore, FailedWriteOfTheNewPairLeavesTheTexts)
{
    const Readable &c = GetParam();
    const KeyPair stored = c.texts();
    store_pair(stored);
    fakestore::fail_write_call(1);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, c.bits), 0);
    EXPECT_EQ(mod, l_mod);
    EXPECT_EQ(pub, l_pub);
    expect_handed_out_is_current(pub, mod);
    EXPECT_EQ(fakestore::ids('w'), std::vector<int>{419});
    EXPECT_EQ(stored_pair().mod, stored.mod);
    EXPECT_EQ(stored_pair().pri, stored.pri);

    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, c.bits), 0);
    EXPECT_NE(mod, l_mod);
    EXPECT_NE(std::string(mod), RSA_FALLBACK_MOD_TEXT);
    EXPECT_EQ(stored_pair().mod, mod);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ManagedReadableStore,
    ::testing::Values(Readable{"EmptyStore",
                               [] {
                                   return KeyPair{"", "", ""};
                               },
                               512},
                      Readable{
                          "TextsOfTwoPairs",
                          [] {
                              return KeyPair{ManagedPairTexts::a().mod, l_pub, writer_pair().pri};
                          },
                          512},
                      Readable{"StoredPairAt1024", [] { return ManagedPairTexts::a(); }, 1024}),
    dctest::case_name);

// --- Reads that fail in passing -------------------------------------------------

struct PassingFailure {
    const char *name;
    int stored_bits;
    int bits;
};

class ManagedPassingReadFailures : public ManagedPair,
                                   public ::testing::WithParamInterface<PassingFailure> {};

// Up to 5 store calls in a row fail, from any call of the refresh on: the
// store can still be read, and the fallback pair is never written over the
// stored pair (a read at the call's size that the stored texts do not fit
// fails too, and 6 more reads are made).
TEST_P(ManagedPassingReadFailures, NeverWriteTheFallbackPair)
{
    const PassingFailure &c = GetParam();
    static const KeyPair wide = dctest::generate_pair(1024);
    const KeyPair &stored = c.stored_bits == 512 ? pair_a() : wide;
    int cases = 0;
    std::vector<std::string> wrong;
    // A store that fails the reads of texts longer than the buffer (a store
    // that cuts them fails no read for their length).
    for (const unsigned long run : {1UL, 2UL, 3UL, 5UL}) {
        for (unsigned long n = 1; n <= 9; ++n) {
            fakestore::reset();
            store_pair(stored);
            fakestore::fail_calls(n, run);
            const char *pub = nullptr;
            const char *mod = nullptr;
            ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, c.bits), 0);
            ++cases;
            if (stored_pair().mod == RSA_FALLBACK_MOD_TEXT) {
                wrong.push_back("calls " + std::to_string(n) + "-" + std::to_string(n + run - 1));
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << cases
                               << " runs of failing calls wrote the fallback pair, the first: "
                               << wrong.front();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ManagedPassingReadFailures,
                         ::testing::Values(PassingFailure{"Stored512Asked512", 512, 512},
                                           PassingFailure{"Stored1024Asked512", 1024, 512},
                                           PassingFailure{"Stored1024Asked768", 1024, 768}),
                         dctest::case_name);

// A store whose first 7 reads fail, one at the call's size and 6 with room
// for the largest key, cannot be read: the fallback pair is written, as for
// a store whose reads always fail.
TEST_F(ManagedPair, SevenFailedReadsInARowAreAStoreThatCannotBeRead)
{
    store_pair(pair_a());
    fakestore::fail_calls(1, 7);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    EXPECT_EQ(mod, l_mod);
    EXPECT_EQ(fakestore::ids('r'), std::vector<int>(7, 419));
    EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    EXPECT_EQ(stored_pair().mod, RSA_FALLBACK_MOD_TEXT);
}

// --- Memory over many calls -------------------------------------------------

enum class Caller { GetPubKey, GetAllKey, Verify };

void PrintTo(Caller c, std::ostream *os)
{
    *os << (c == Caller::GetPubKey   ? "http_rsa_getPubKey"
            : c == Caller::GetAllKey ? "http_rsa_getAllKey"
                                     : "rsa_verify");
}

class ManagedUptime : public ManagedPair, public ::testing::WithParamInterface<Caller> {};

// With a stored pair, the heap in use after 10,000 calls is what it was
// after the first: every block allocated after the first call is freed
// again, counted by the program's own allocator. It starts with no pair
// current, so the first call makes the stored pair current.
TEST_P(ManagedUptime, HeapDoesNotGrowWithCalls)
{
    DCTEST_FRESH_PROCESS();
    if (!dcfault::available()) {
        GTEST_SKIP() << "the allocator cannot be counted in this build";
    }
    store_pair(pair_a());
    const dctest::Bytes digest = dctest::sha256("uptime");
    const dctest::Bytes sig = dctest::sign_with_mbedtls(pair_a(), digest);
    const char *pub = nullptr;
    const char *mod = nullptr;
    const char *pri = nullptr;
    int good = 0;
    const auto call = [&] {
        switch (GetParam()) {
        case Caller::GetPubKey:
            good += http_rsa_getPubKey(&pub, &mod, 512) == 0 && mod != l_mod ? 1 : 0;
            break;
        case Caller::GetAllKey:
            good += http_rsa_getAllKey(&pub, &mod, &pri, 512) == 0 && mod != l_mod ? 1 : 0;
            break;
        case Caller::Verify:
            good += rsa_verify(digest.data(), sig.data());
            break;
        }
        fakestore::clear_calls(); // the store's log keeps what it has room for
    };
    constexpr int kCalls = 10000;
    call();
    dcfault::arm(0); // count and track, fail nothing
    for (int i = 1; i < kCalls; ++i) {
        call();
    }
    (void)dcfault::stop_failing();
    const unsigned long kept = dcfault::live_blocks();
    EXPECT_EQ(good, kCalls);
    EXPECT_EQ(kept, 0U) << "blocks still allocated after " << kCalls << " calls";
}

INSTANTIATE_TEST_SUITE_P(Calls, ManagedUptime,
                         ::testing::Values(Caller::GetPubKey, Caller::GetAllKey, Caller::Verify),
                         [](const auto &info) {
                             switch (info.param) {
                             case Caller::GetPubKey:
                                 return std::string("GetPubKey");
                             case Caller::GetAllKey:
                                 return std::string("GetAllKey");
                             case Caller::Verify:
                                 break;
                             }
                             return std::string("Verify");
                         });

// Pointers handed out before a regeneration keep reading the earlier pair,
// and a pair seen before gets its earlier texts back, not new ones.
TEST_F(ManagedPair, PointersFromBeforeARegenerationReadTheEarlierPair)
{
    store_pair(pair_a());
    const char *pub_a = nullptr;
    const char *mod_a = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub_a, &mod_a, 512), 0);
    const Current a = current();

    fakestore::set_entry(421, ""); // makes the next request generate
    const char *pub_n = nullptr;
    const char *mod_n = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub_n, &mod_n, 512), 0);
    const std::string generated = mod_n;
    ASSERT_NE(generated, pair_a().mod);
    EXPECT_STREQ(mod_a, pair_a().mod.c_str());
    EXPECT_STREQ(pub_a, pair_a().pub.c_str());
    EXPECT_STREQ(a.pri, pair_a().pri.c_str());

    store_pair(pair_a());
    const char *pub_again = nullptr;
    const char *mod_again = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub_again, &mod_again, 512), 0);
    EXPECT_EQ(mod_again, mod_a);
    EXPECT_EQ(pub_again, pub_a);
    EXPECT_EQ(std::string(mod_n), generated);
}

// --- Refused sizes: below 128 bits, not whole bytes, above the crypto ------
// --- library's maximum ------------------------------------------------------

class ManagedBadSize : public ManagedPair, public ::testing::WithParamInterface<int> {};

TEST_P(ManagedBadSize, RefusedWithNothingChanged)
{
    store_pair(pair_a());
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    const Current before = current();
    fakestore::clear_calls();

    dcfault::arm(0); // count, fail nothing
    EXPECT_EQ(http_rsa_genKeys(GetParam()), -1);
    const dcfault::Outcome counted = dcfault::stop_failing();
    (void)dcfault::live_blocks();
    if (dcfault::available()) {
        EXPECT_EQ(counted.allocations, 0U) << "refused only after allocating";
    }
    EXPECT_TRUE(fakestore::calls().empty());
    const Current after = current();
    EXPECT_EQ(after.mod, before.mod);
    EXPECT_EQ(after.pub, before.pub);
    EXPECT_EQ(after.pri, before.pri);
    EXPECT_EQ(managed_round_trip("same pair", 1), "same pair");
}

TEST_P(ManagedBadSize, InNoneLeavesNoPairCurrent)
{
    DCTEST_FRESH_PROCESS();
    EXPECT_EQ(http_rsa_genKeys(GetParam()), -1);
    EXPECT_TRUE(fakestore::calls().empty());
    // Still no pair: the first encryption takes the fallback pair.
    const std::string message = "fallback after a refused size";
    std::vector<char> cipher(1024, '\0');
    ASSERT_EQ(http_rsa_encrypt(message.c_str(), cipher.data(), 0, 1), 0);
    std::vector<char> plain(256, '\0');
    ASSERT_EQ(rsa_tmp_decrypt(cipher.data(), static_cast<int>(std::strlen(cipher.data())),
                              plain.data(), static_cast<int>(plain.size()), l_mod, l_pub, l_pri, 1,
                              512),
              0);
    EXPECT_EQ(std::string(plain.data()), message);
}

// A caller's slip does not cost the device its stored pair: nothing is
// read, allocated or written, and the fallback pair is handed out and made
// current, so that a peer's ciphertext for the key it was given decrypts.
TEST_P(ManagedBadSize, GetPubKeyMakesTheFallbackPairCurrentWritingNothing)
{
    store_pair(pair_a());
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    fakestore::clear_calls();

    const char *pub = nullptr;
    const char *mod = nullptr;
    dcfault::arm(0); // count, fail nothing
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, GetParam()), 0);
    const dcfault::Outcome counted = dcfault::stop_failing();
    (void)dcfault::live_blocks();
    if (dcfault::available()) {
        EXPECT_EQ(counted.allocations, 0U);
    }
    EXPECT_EQ(pub, l_pub);
    EXPECT_EQ(mod, l_mod);
    EXPECT_TRUE(fakestore::calls().empty());
    EXPECT_EQ(stored_pair().mod, pair_a().mod);
    EXPECT_EQ(stored_pair().pri, pair_a().pri);
    expect_handed_out_is_current(pub, mod);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ManagedBadSize,
                         ::testing::Values(0, -1, -512, INT_MIN, 1, 64, 100, 127, 130, 513, 516,
                                           1020, 1023, 1025, 4097, MBEDTLS_MPI_MAX_BITS + 1,
                                           INT_MAX),
                         [](const auto &info) {
                             const long long bits = info.param;
                             return bits < 0 ? "Minus" + std::to_string(-bits)
                                             : "Bits" + std::to_string(bits);
                         });

// --- A stored pair of another size ------------------------------------------

struct OtherSize {
    const char *name;
    int stored_bits; // of the pair in the store
    int bits;        // of the call
    std::vector<int> reads;
};

class ManagedOtherSize : public ManagedPair, public ::testing::WithParamInterface<OtherSize> {};

// The store holds a pair whose texts are longer than the call's: a first
// read fails, a second with room for the largest key tells why. Below the
// stored size the call fails with nothing written over the stored pair: the
// fallback pair is handed out and current.
TEST_P(ManagedOtherSize, GetPubKeyWritesNothingOverTheStoredPair)
{
    const OtherSize &c = GetParam();
    const KeyPair stored = c.stored_bits == 512 ? pair_a() : dctest::generate_pair(c.stored_bits);
    store_pair(stored);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, c.bits), 0);
    EXPECT_EQ(fakestore::ids('r'), c.reads);
    EXPECT_TRUE(fakestore::ids('w').empty());
    EXPECT_EQ(mod, l_mod);
    EXPECT_EQ(pub, l_pub);
    EXPECT_EQ(stored_pair().mod, stored.mod);
    EXPECT_EQ(stored_pair().pri, stored.pri);
    expect_handed_out_is_current(pub, mod);
    EXPECT_EQ(http_rsa_genKeys(c.bits), -1);
}

const std::vector<int> kShortPubRead = {419, 420, 419, 420, 421};

INSTANTIATE_TEST_SUITE_P(Sizes, ManagedOtherSize,
                         ::testing::Values(OtherSize{"Stored512Asked128", 512, 128, kShortPubRead},
                                           OtherSize{"Stored512Asked136", 512, 136, kShortPubRead},
                                           OtherSize{"Stored1024Asked504", 1024, 504,
                                                     kShortPubRead}),
                         dctest::case_name);

// At 512 bits a store with a pair of another size holds no 512-bit pair: a
// new one is made and written, as for an empty store, and kept after.
TEST_F(ManagedPair, A512RequestReplacesAStoredPairOfAnotherSize)
{
    store_pair(dctest::generate_pair(1024));
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    EXPECT_NE(mod, l_mod);
    EXPECT_EQ(std::strlen(mod), 128U);
    EXPECT_EQ(fakestore::ids('r'), (std::vector<int>{419, 420, 419, 420, 421, 419, 420, 421}));
    EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    const KeyPair made = current().texts();
    EXPECT_EQ(stored_pair().mod, made.mod);
    EXPECT_EQ(stored_pair().pri, made.pri);
    expect_handed_out_is_current(pub, mod);

    fakestore::clear_calls();
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    EXPECT_TRUE(fakestore::ids('w').empty());
    EXPECT_EQ(current().texts().mod, made.mod);
}

// A write of the new pair that stops part way puts back the texts of the
// pair of another size, whole; the fallback pair is not written over them.
TEST_F(ManagedPair, FailedWriteOverAPairOfAnotherSizeRestoresIt)
{
    const KeyPair wide = dctest::generate_pair(1024);
    store_pair(wide);
    fakestore::fail_write_call(3);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    EXPECT_EQ(fakestore::ids('w'), (std::vector<int>{419, 420, 421, 419, 420}));
    EXPECT_EQ(stored_pair().pub, wide.pub);
    EXPECT_EQ(stored_pair().pri, wide.pri);
    EXPECT_EQ(stored_pair().mod, wide.mod);
    EXPECT_EQ(mod, l_mod);
    expect_handed_out_is_current(pub, mod);
}

// --- The read-back after a write ---------------------------------------------

// Another process writes the fallback pair right after this one wrote its
// new pair: the read-back does not take the fallback pair for another
// writer's, but writes its own pair again.
TEST_F(ManagedPair, ReadBackNeverAdoptsTheFallbackPair)
{
    fakestore::after_write_call(3, [] { store_pair(dctest::fallback_pair()); });
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    const KeyPair made = current().texts();
    EXPECT_NE(made.mod, l_mod);
    EXPECT_EQ(made.mod.size(), 128U);
    EXPECT_EQ(fakestore::ids('w'), std::vector<int>({419, 420, 421, 419, 420, 421}));
    EXPECT_EQ(stored_pair().mod, made.mod);
    EXPECT_EQ(stored_pair().pri, made.pri);
    expect_working_pair(made, 512);
}

// --- Encryption and decryption ----------------------------------------------

struct ModeCase {
    const char *name;
    int mode;
    std::string message;
    std::size_t digits;
};

class ManagedFirstCall : public ManagedPair, public ::testing::WithParamInterface<ModeCase> {};

// In a fresh process the first encryption takes the fallback pair; the
// store is not touched.
TEST_P(ManagedFirstCall, EncryptUsesTheFallbackPair)
{
    DCTEST_FRESH_PROCESS();
    const ModeCase &m = GetParam();
    std::vector<char> cipher(2048, '\0');
    ASSERT_EQ(http_rsa_encrypt(m.message.c_str(), cipher.data(), 0, m.mode), 0);
    EXPECT_EQ(std::strlen(cipher.data()), m.digits);
    EXPECT_TRUE(fakestore::calls().empty());

    std::vector<char> plain(512, '\0');
    ASSERT_EQ(rsa_tmp_decrypt(cipher.data(), static_cast<int>(std::strlen(cipher.data())),
                              plain.data(), static_cast<int>(plain.size()), l_mod, l_pub, l_pri,
                              m.mode, 512),
              0);
    EXPECT_EQ(std::string(plain.data()), m.message);
    std::vector<char> again(512, '\0');
    ASSERT_EQ(http_rsa_decrypt(cipher.data(), again.data(), static_cast<int>(again.size()), m.mode),
              0);
    EXPECT_EQ(std::string(again.data()), m.message);
}

INSTANTIATE_TEST_SUITE_P(Modes, ManagedFirstCall,
                         ::testing::Values(ModeCase{"Pkcs1", 1, "first call of the process", 128},
                                           ModeCase{"Pkcs1TwoBlocks", 1, std::string(100, 'p'),
                                                    256},
                                           ModeCase{"Raw", 0, "short raw text", 128},
                                           ModeCase{"RawTwoBlocks", 0, std::string(128, 'r'), 256}),
                         dctest::case_name);

// After a switch to the 512-bit fallback pair the last requested size is
// 1024; encryption and decryption follow the pair they load.
TEST_F(ManagedPair, FallbackAfterA1024RequestStillEncryptsAndDecrypts)
{
    fakestore::fail_reads(true);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 1024), 0);
    ASSERT_EQ(mod, l_mod);
    for (const int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        std::vector<char> cipher(1024, '\0');
        ASSERT_EQ(http_rsa_encrypt("after the switch", cipher.data(), 0, mode), 0);
        EXPECT_EQ(std::strlen(cipher.data()), 128U);
        std::vector<char> plain(256, '\0');
        ASSERT_EQ(
            http_rsa_decrypt(cipher.data(), plain.data(), static_cast<int>(plain.size()), mode), 0);
        EXPECT_STREQ(plain.data(), "after the switch");
    }
}

TEST_F(ManagedPair, Generated1024PairEncryptsInItsOwnBlocks)
{
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 1024), 0);
    ASSERT_EQ(std::strlen(mod), 256U);
    std::vector<char> cipher(2048, '\0');
    ASSERT_EQ(http_rsa_encrypt("wide blocks", cipher.data(), 0, 1), 0);
    EXPECT_EQ(std::strlen(cipher.data()), 256U);
    EXPECT_EQ(managed_round_trip("wide blocks", 1), "wide blocks");
}

struct NullCase {
    const char *name;
    bool decrypt;
    bool null_in;
    bool null_out;
};

class ManagedNullArgs : public ManagedPair, public ::testing::WithParamInterface<NullCase> {};

TEST_P(ManagedNullArgs, RefusedWithOutputUnchanged)
{
    const NullCase &n = GetParam();
    std::vector<char> out(512, '#');
    out.back() = '\0';
    const std::vector<char> before = out;
    const char *in = n.null_in ? nullptr : (n.decrypt ? "00" : "text");
    char *dst = n.null_out ? nullptr : out.data();
    const int rc = n.decrypt ? http_rsa_decrypt(in, dst, static_cast<int>(out.size()), 1)
                             : http_rsa_encrypt(in, dst, 0, 1);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, before);
    EXPECT_TRUE(fakestore::calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Args, ManagedNullArgs,
                         ::testing::Values(NullCase{"EncryptNullOut", false, false, true},
                                           NullCase{"EncryptNullIn", false, true, false},
                                           NullCase{"DecryptNullOut", true, false, true},
                                           NullCase{"DecryptNullIn", true, true, false}),
                         dctest::case_name);

// --- Transitions --------------------------------------------------------------

enum class State { Stored, Generated, Incomplete, Fallback };

const char *state_name(State s)
{
    switch (s) {
    case State::Stored:
        return "Stored";
    case State::Generated:
        return "Generated";
    case State::Incomplete:
        return "Incomplete";
    case State::Fallback:
        return "Fallback";
    }
    return "?";
}

// Which state the current pair is in, given the pair the store held before.
// Texts alone cannot tell Stored from an Incomplete pair that kept the stored
// texts, so the cases below that end Incomplete start from a short modulus
// or failing reads.
State classify(const KeyPair &before)
{
    const Current c = current();
    if (c.mod == l_mod && c.pub == l_pub && c.pri == l_pri) {
        return State::Fallback;
    }
    const KeyPair now = c.texts();
    if (now.mod.size() >= 2 && now.mod == before.mod && now.pub == before.pub &&
        now.pri == before.pri) {
        return State::Stored;
    }
    if (now.pub == "010001" && upper_hex(now.mod) && now.mod != before.mod && pair_works(now)) {
        return State::Generated;
    }
    return State::Incomplete;
}

enum class StoreSetup {
    Pair,
    Empty,
    ShortModulus,
    FailReads,
    FailSecondRead,
    FailWrites,
    PairFailWrites,
    PairOf1024,
};

enum class Event { GenKeys, GetPubKey, GetAllKey, Encrypt, Verify };

// What the store holds after the event: what it held before, or the pair
// that is now current.
enum class StoreAfter { Unchanged, Current };

struct Transition {
    const char *name;
    StoreSetup store;
    Event event;
    int bits;
    State expected;
    int rc;                  // the event's return value
    std::vector<int> reads;  // store reads the event made, in order
    std::vector<int> writes; // store writes the event made, in order
    StoreAfter after;
};

// Each case with either rule of the store for an entry that does not fit.
class ManagedTransition
    : public ManagedPair,
      public ::testing::WithParamInterface<std::tuple<Transition, fakestore::Oversize>> {};

void set_up_store(StoreSetup setup, const KeyPair &pair)
{
    switch (setup) {
    case StoreSetup::Empty:
        break;
    case StoreSetup::ShortModulus:
        store_pair({"A", pair.pub, pair.pri});
        break;
    case StoreSetup::FailWrites:
        store_pair(pair);
        fakestore::set_entry(421, ""); // make it generate, then fail to save
        break;
    case StoreSetup::PairOf1024: {
        static const KeyPair wide = dctest::generate_pair(1024);
        store_pair(wide);
        break;
    }
    case StoreSetup::Pair:
    case StoreSetup::FailReads:
    case StoreSetup::FailSecondRead:
    case StoreSetup::PairFailWrites:
        store_pair(pair);
        break;
    }
    fakestore::fail_writes(setup == StoreSetup::FailWrites || setup == StoreSetup::PairFailWrites);
    fakestore::fail_reads(setup == StoreSetup::FailReads);
    fakestore::fail_read_call(setup == StoreSetup::FailSecondRead ? 2 : 0);
}

// The row as it holds for the store's rule for a text that does not fit.
const Transition &for_rule(const Transition &t, fakestore::Oversize rule);

// From a fresh process (no pair current) through one event, with the
// outcomes the function comments in devcrypt.h give.
TEST_P(ManagedTransition, FromAFreshProcess)
{
    DCTEST_FRESH_PROCESS();
    const Transition &t = for_rule(std::get<0>(GetParam()), std::get<1>(GetParam()));
    fakestore::set_oversize(std::get<1>(GetParam()));
    set_up_store(t.store, pair_a());
    const KeyPair before = stored_pair();

    const char *pub = nullptr;
    const char *mod = nullptr;
    const char *pri = nullptr;
    std::vector<char> out(1024, '\0');
    const unsigned char zeros[64] = {};
    int rc = 0;
    switch (t.event) {
    case Event::GenKeys:
        rc = http_rsa_genKeys(t.bits);
        break;
    case Event::GetPubKey:
        rc = http_rsa_getPubKey(&pub, &mod, t.bits);
        break;
    case Event::GetAllKey:
        rc = http_rsa_getAllKey(&pub, &mod, &pri, t.bits);
        break;
    case Event::Encrypt:
        rc = http_rsa_encrypt("text", out.data(), 0, 1);
        break;
    case Event::Verify:
        rc = rsa_verify(zeros, zeros);
        break;
    }
    EXPECT_EQ(rc, t.rc);
    EXPECT_EQ(fakestore::ids('r'), t.reads);
    EXPECT_EQ(fakestore::ids('w'), t.writes);
    fakestore::fail_reads(false);
    fakestore::fail_read_call(0);
    fakestore::fail_writes(false);

    EXPECT_STREQ(state_name(classify(before)), state_name(t.expected));
    const Current c = current();
    if (t.event == Event::GetPubKey || t.event == Event::GetAllKey) {
        // What was handed out is the current pair itself.
        EXPECT_EQ(pub, c.pub);
        EXPECT_EQ(mod, c.mod);
    }
    if (t.event == Event::GetAllKey) {
        EXPECT_EQ(pri, c.pri);
    }
    if (t.event == Event::GetPubKey && t.expected != State::Incomplete) {
        expect_handed_out_is_current(pub, mod);
    }
    if (t.expected == State::Generated) {
        EXPECT_EQ(std::strlen(c.mod), static_cast<std::size_t>(t.bits / 4));
    }
    const KeyPair stored = stored_pair();
    const KeyPair want = t.after == StoreAfter::Current ? c.texts() : before;
    EXPECT_EQ(stored.mod, want.mod);
    EXPECT_EQ(stored.pub, want.pub);
    EXPECT_EQ(stored.pri, want.pri);
}

const std::vector<int> kNone;
const std::vector<int> kFirst = {419};
const std::vector<int> kFirstSeven = seven_reads({419});
const std::vector<int> kFirstEight = {419, 419, 419, 419, 419, 419, 419, 419};
// A read that stops at 420 (its text is too long, or the read failed), then
// a read of all three with room for the largest key.
const std::vector<int> kReadAgain = {419, 420, 419, 420, 421};
// Read, then read back after a write (or read again by rsa_verify).
const std::vector<int> kAllTwice = {419, 420, 421, 419, 420, 421};
const std::vector<int> kAllThrice = {419, 420, 421, 419, 420, 421, 419, 420, 421};
constexpr StoreAfter kSame = StoreAfter::Unchanged;

const std::vector<int> kAllNineTimes = [] {
    std::vector<int> all;
    for (int i = 0; i < 9; ++i) {
        all.insert(all.end(), kAllEntries.begin(), kAllEntries.end());
    }
    return all;
}();

// A store that truncates an entry too long for the buffer gives the read
// success and a prefix of each text: the library cannot tell that the store
// held a pair of another size. The rows that depend on it then end as for
// texts of the requested size that do not make a pair: a new pair is made
// and written, as for any request of another size than the stored one's.
const std::vector<Transition> &truncated_rows()
{
    static const std::vector<Transition> rows = {
        Transition{"GetPubKeyStoredPairLonger",
                   StoreSetup::PairOf1024,
                   Event::GetPubKey,
                   768,
                   State::Generated,
                   0,
                   kAllTwice,
                   {419, 420, 421},
                   StoreAfter::Current},
        // At 512 bits the cut texts fail the round trip: they are read again
        // 7 times before a new pair replaces them.
        Transition{"GetPubKey512OverA1024Pair",
                   StoreSetup::PairOf1024,
                   Event::GetPubKey,
                   512,
                   State::Generated,
                   0,
                   kAllNineTimes,
                   {419, 420, 421},
                   StoreAfter::Current},
    };
    return rows;
}

const Transition &for_rule(const Transition &t, fakestore::Oversize rule)
{
    if (rule == fakestore::Oversize::Truncate) {
        for (const Transition &r : truncated_rows()) {
            if (std::strcmp(r.name, t.name) == 0) {
                return r;
            }
        }
    }
    return t;
}
constexpr StoreAfter kCurrent = StoreAfter::Current;

INSTANTIATE_TEST_SUITE_P(
    Table, ManagedTransition,
    ::testing::Combine(
        ::testing::Values(
            Transition{"GenKeysStored", StoreSetup::Pair, Event::GenKeys, 512, State::Stored, 0,
                       kAllEntries, kNone, kSame},
            Transition{"GenKeysShortModulus", StoreSetup::ShortModulus, Event::GenKeys, 512,
                       State::Generated, 0, kAllTwice, kAllEntries, kCurrent},
            Transition{"GenKeys1024", StoreSetup::Pair, Event::GenKeys, 1024, State::Generated, 0,
                       kAllTwice, kAllEntries, kCurrent},
            Transition{"GenKeysReadFails", StoreSetup::FailReads, Event::GenKeys, 512,
                       State::Incomplete, -1, kFirstSeven, kNone, kSame},
            // The second read fails once: the read made again gives the pair.
            Transition{"GenKeysSecondReadFailsOnce", StoreSetup::FailSecondRead, Event::GenKeys,
                       512, State::Stored, 0, kReadAgain, kNone, kSame},
            Transition{"GenKeysWriteFails", StoreSetup::FailWrites, Event::GenKeys, 512,
                       State::Generated, -1, kAllEntries, kFirst, kSame},
            // Refused before the store is read; the pair is then the one the
            // check's http_rsa_getAllKey makes current.
            Transition{"GenKeysNotByteSize", StoreSetup::Pair, Event::GenKeys, 516, State::Stored,
                       -1, kNone, kNone, kSame},
            Transition{"GetPubKeyStored", StoreSetup::Pair, Event::GetPubKey, 512, State::Stored, 0,
                       kAllEntries, kNone, kSame},
            Transition{"GetPubKeyEmptyStore", StoreSetup::Empty, Event::GetPubKey, 512,
                       State::Generated, 0, kAllTwice, kAllEntries, kCurrent},
            Transition{"GetPubKeyReadFails", StoreSetup::FailReads, Event::GetPubKey, 512,
                       State::Fallback, 0, kFirstSeven, kAllEntries, kCurrent},
            // The new pair's write stops at 419; the fallback pair is not
            // written over the texts the store gave.
            Transition{"GetPubKeyWriteFails", StoreSetup::FailWrites, Event::GetPubKey, 512,
                       State::Fallback, 0, kAllEntries, kFirst, kSame},
            // Over a stored pair, neither: the fallback pair is current, not written.
            Transition{"GetPubKeyWriteFailsOverAPair", StoreSetup::PairFailWrites, Event::GetPubKey,
                       1024, State::Fallback, 0, kAllEntries, kFirst, kSame},
            Transition{"GetPubKeyRefusedSize", StoreSetup::Pair, Event::GetPubKey, 100,
                       State::Fallback, 0, kNone, kNone, kSame},
            Transition{"GetPubKeyStoredPairLonger", StoreSetup::PairOf1024, Event::GetPubKey, 768,
                       State::Fallback, 0, kReadAgain, kNone, kSame},
            Transition{"GetPubKey512OverA1024Pair",
                       StoreSetup::PairOf1024,
                       Event::GetPubKey,
                       512,
                       State::Generated,
                       0,
                       {419, 420, 419, 420, 421, 419, 420, 421},
                       kAllEntries,
                       kCurrent},
            Transition{"GetAllKeyStored", StoreSetup::Pair, Event::GetAllKey, 512, State::Stored, 0,
                       kAllEntries, kNone, kSame},
            Transition{"GetAllKeyShortModulus", StoreSetup::ShortModulus, Event::GetAllKey, 512,
                       State::Generated, 0, kAllTwice, kAllEntries, kCurrent},
            // The fallback pair is handed out and made current, but not written.
            Transition{"GetAllKeyReadFails", StoreSetup::FailReads, Event::GetAllKey, 512,
                       State::Fallback, 0, kFirstSeven, kNone, kSame},
            Transition{"EncryptWithNoPair", StoreSetup::Pair, Event::Encrypt, 512, State::Fallback,
                       0, kNone, kNone, kSame},
            // rsa_verify refreshes the pair, then reads the store's texts itself.
            Transition{"VerifyStored", StoreSetup::Pair, Event::Verify, 512, State::Stored, 0,
                       kAllTwice, kNone, kSame},
            Transition{"VerifyShortModulus", StoreSetup::ShortModulus, Event::Verify, 512,
                       State::Generated, 0, kAllThrice, kAllEntries, kCurrent},
            Transition{"VerifyReadFailsNoFallback", StoreSetup::FailReads, Event::Verify, 512,
                       State::Incomplete, 0, kFirstEight, kNone, kSame}),
        ::testing::ValuesIn(fakestore::kOversizeRules)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               fakestore::name(std::get<1>(info.param));
    });

// --- Store access -----------------------------------------------------------

TEST_F(ManagedPair, LoadKeysReadsInOrderAndStopsAtTheFirstFailure)
{
    store_pair(pair_a());
    std::vector<char> pub(129, '#'), pri(129, '#'), mod(129, '#');
    fakestore::fail_read_call(3);
    EXPECT_EQ(http_rsa_loadKeys(pub.data(), pri.data(), mod.data(), 129), -1);
    EXPECT_EQ(fakestore::ids('r'), kAllEntries);
    EXPECT_STREQ(pub.data(), pair_a().pub.c_str());
    EXPECT_STREQ(pri.data(), pair_a().pri.c_str());
    EXPECT_EQ(mod[0], '#');

    fakestore::clear_calls();
    EXPECT_EQ(http_rsa_loadKeys(pub.data(), nullptr, mod.data(), 129), -1);
    EXPECT_TRUE(fakestore::calls().empty());
    EXPECT_EQ(http_rsa_loadKeys(pub.data(), pri.data(), mod.data(), 129), 0);
    EXPECT_STREQ(mod.data(), pair_a().mod.c_str());
}

TEST_F(ManagedPair, FailedModulusWriteRestoresTheStoredPair)
{
    store_pair(pair_a());
    fakestore::clear_calls();
    fakestore::fail_write_call(3);
    ASSERT_EQ(http_rsa_genKeys(1024), -1);
    EXPECT_EQ(fakestore::ids('w'), (std::vector<int>{419, 420, 421, 419, 420}));
    EXPECT_EQ(stored_pair().pub, pair_a().pub);
    EXPECT_EQ(stored_pair().pri, pair_a().pri);
    EXPECT_EQ(stored_pair().mod, pair_a().mod);
    // The stored pair is still whole: the next 512-bit user takes it.
    ASSERT_EQ(http_rsa_genKeys(512), 0);
    EXPECT_EQ(current().texts().mod, pair_a().mod);
    EXPECT_EQ(managed_round_trip("whole pair", 1), "whole pair");
}

TEST_F(ManagedPair, SaveKeysWritesInOrderAndStopsAtTheFirstFailure)
{
    fakestore::fail_write_call(3);
    EXPECT_EQ(http_rsa_saveKeys("010001", "ABCD", "EF01"), -1);
    EXPECT_EQ(fakestore::ids('w'), kAllEntries);
    EXPECT_EQ(fakestore::entry(419), "010001");
    EXPECT_EQ(fakestore::entry(420), "ABCD");
    EXPECT_EQ(fakestore::entry(421), "");

    fakestore::clear_calls();
    EXPECT_EQ(http_rsa_saveKeys("010001", "ABCD", nullptr), -1);
    EXPECT_TRUE(fakestore::calls().empty());
    EXPECT_EQ(http_rsa_saveKeys("010001", "ABCD", "EF01"), 0);
    EXPECT_EQ(fakestore::entry(421), "EF01");
}

class ManagedLoadKeysOversize : public ManagedPair,
                                public ::testing::WithParamInterface<fakestore::Oversize> {};

// http_rsa_loadKeys hands its size to the store. With texts longer than
// that, the store fails the read and leaves the buffer as it was, or fills
// it with the text's first size - 1 characters and a NUL; nothing is
// written past the size either way.
TEST_P(ManagedLoadKeysOversize, NothingIsWrittenPastTheSize)
{
    const fakestore::Oversize rule = GetParam();
    fakestore::set_oversize(rule);
    store_pair(pair_a());
    constexpr int kSize = 17; // the public exponent fits, the others do not
    std::vector<char> pub(64, '#'), pri(64, '#'), mod(64, '#');
    const int rc = http_rsa_loadKeys(pub.data(), pri.data(), mod.data(), kSize);
    const auto past = [](const std::vector<char> &b) {
        return std::string(b.begin() + kSize, b.end());
    };
    EXPECT_STREQ(pub.data(), "010001");
    if (rule == fakestore::Oversize::Fail) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(fakestore::ids('r'), (std::vector<int>{419, 420}));
        EXPECT_EQ(std::string(pri.begin(), pri.end()), std::string(64, '#'));
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(fakestore::ids('r'), kAllEntries);
        EXPECT_EQ(std::string(pri.data()), pair_a().pri.substr(0, kSize - 1));
        EXPECT_EQ(std::string(mod.data()), pair_a().mod.substr(0, kSize - 1));
    }
    EXPECT_EQ(past(pub), std::string(64 - kSize, '#'));
    EXPECT_EQ(past(pri), std::string(64 - kSize, '#'));
    EXPECT_EQ(past(mod), std::string(64 - kSize, '#'));
}

INSTANTIATE_TEST_SUITE_P(Rules, ManagedLoadKeysOversize,
                         ::testing::ValuesIn(fakestore::kOversizeRules),
                         [](const auto &info) { return std::string(fakestore::name(info.param)); });

// The write of a pair over earlier texts that the library and the command
// share: a write that fails at one call leaves the entries it replaced with
// their earlier texts, except one whose earlier text the caller could not
// read (null), which stays as the write left it.
struct SaveOverCase {
    const char *name;
    int failing;          // the write call that fails (0: none)
    const char *unknown;  // the earlier text given as null: "419", "420" or nullptr
    const char *expected; // entries 419/420/421 after it
};

const SaveOverCase kSaveOver[] = {
    {"Whole", 0, nullptr, "N419/N420/N421"},
    {"FirstWriteFails", 1, nullptr, "B419/B420/B421"},
    {"ModulusFails", 3, nullptr, "B419/B420/B421"},
    {"ModulusFailsOneUnknown", 3, "420", "B419/N420/B421"},
    {"PrivateFailsOneUnknown", 2, "419", "N419/B420/B421"},
};

class SaveOver : public ::testing::TestWithParam<SaveOverCase> {
protected:
    void SetUp() override { fakestore::reset(); }
};

TEST_P(SaveOver, PutsBackWhatItReplaced)
{
    const SaveOverCase &c = GetParam();
    fakestore::set_entry(419, "B419");
    fakestore::set_entry(420, "B420");
    fakestore::set_entry(421, "B421");
    const auto known = [&c](const char *id, const char *text) {
        return c.unknown != nullptr && std::strcmp(c.unknown, id) == 0 ? nullptr : text;
    };
    fakestore::fail_write_call(c.failing);
    const int ret =
        devcrypt::save_over({"N419", "N420", "N421"},
                            {known("419", "B419"), known("420", "B420"), known("421", "B421")});
    EXPECT_EQ(ret, c.failing == 0 ? 0 : -1);
    EXPECT_EQ(fakestore::entry(419) + "/" + fakestore::entry(420) + "/" + fakestore::entry(421),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveOver, ::testing::ValuesIn(kSaveOver), dctest::case_name);

} // namespace
