// SPDX-License-Identifier: Apache-2.0

// rsa_verify against an in-memory store that the tests control: signatures
// made by mbed TLS and by Python's cryptography package with the stored
// pair, tampered digests and signatures, failing reads and a pair replaced
// after a short modulus entry.
#include "devcrypt.h"
#include "fake_store.h"
#include "key_pairs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using dctest::Bytes;
using dctest::KeyPair;

// Both signers start from this text, but sign() hands mbed TLS its SHA-256 digest and Python the
// text itself.
const std::string kMessage = "firmware manifest 7.2.1";

using dctest::store_pair;
using dctest::stored_pair;

class Verify : public ::testing::Test {
protected:
    // Tests compare the whole list of read or written ids and count reads from 1, so nothing
    // recorded or forced by an earlier test may remain.
    void SetUp() override { fakestore::reset(); }

    // The pair is made on first use and then shared by the tests in the process. It is const, so a
    // test that needs a damaged pair edits a copy.
    static const KeyPair &pair_a()
    {
        static const KeyPair a = dctest::generate_pair(512);
        return a;
    }
};

enum class Signer { Mbedtls, Python };

class VerifySigner : public Verify, public ::testing::WithParamInterface<Signer> {};

Bytes sign(Signer signer, const KeyPair &key)
{
    return signer == Signer::Mbedtls ? dctest::sign_with_mbedtls(key, dctest::sha256(kMessage))
                                     : dctest::sign_with_python(key, kMessage);
}

TEST_P(VerifySigner, SignatureWithTheStoredPairIsValid)
{
    store_pair(pair_a());
    const Bytes digest = dctest::sha256(kMessage);
    const Bytes sig = sign(GetParam(), pair_a());
    // A 512-bit modulus gives 512 / 8 = 64 signature bytes. rsa_verify takes bare pointers without
    // lengths, so a wrong size has to stop the test here.
    ASSERT_EQ(sig.size(), 64U);
    EXPECT_EQ(rsa_verify(digest.data(), sig.data()), 1);
    // The refresh and the check read the store; nothing is written.
    EXPECT_EQ(fakestore::ids('r'), (std::vector<int>{419, 420, 421, 419, 420, 421}));
    EXPECT_TRUE(fakestore::ids('w').empty());
}

TEST_P(VerifySigner, SignatureWithTheFallbackPairAfterASwitchIsValid)
{
    // This test never calls store_pair. With reads failing, the key request must still return 0
    // and hand out the fallback modulus.
    fakestore::fail_reads(true);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    // This compares addresses, not characters: mod must point at l_mod itself.
    ASSERT_EQ(mod, l_mod);
    // Reads work again before rsa_verify runs, so its result does not come from a forced read
    // failure.
    fakestore::fail_reads(false);
    const Bytes digest = dctest::sha256(kMessage);
    const Bytes sig = sign(GetParam(), dctest::fallback_pair());
    EXPECT_EQ(rsa_verify(digest.data(), sig.data()), 1);
}

INSTANTIATE_TEST_SUITE_P(Signers, VerifySigner, ::testing::Values(Signer::Mbedtls, Signer::Python),
                         [](const auto &info) {
                             return info.param == Signer::Mbedtls ? "Mbedtls" : "Python";
                         });

struct Tamper {
    const char *name;
    bool in_digest;
    // Zero-based: 0 to 31 in the digest, 0 to 63 in the signature. at() throws for anything
    // beyond.
    std::size_t index;
};

class VerifyTamper : public Verify, public ::testing::WithParamInterface<Tamper> {};

TEST_P(VerifyTamper, OneChangedByteIsInvalid)
{
    store_pair(pair_a());
    Bytes digest = dctest::sha256(kMessage);
    Bytes sig = dctest::sign_with_mbedtls(pair_a(), digest);
    // The untouched inputs must pass first, so that the later 0 can be put down to the one changed
    // byte.
    ASSERT_EQ(rsa_verify(digest.data(), sig.data()), 1);
    Bytes &target = GetParam().in_digest ? digest : sig;
    // XOR with 1 flips the lowest bit, so the byte differs whatever it held: 0x41 becomes 0x40,
    // and 0x40 becomes 0x41.
    target.at(GetParam().index) ^= 0x01;
    EXPECT_EQ(rsa_verify(digest.data(), sig.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(Bytes, VerifyTamper,
                         ::testing::Values(Tamper{"DigestFirst", true, 0},
                                           Tamper{"DigestLast", true, 31},
                                           Tamper{"SignatureFirst", false, 0},
                                           Tamper{"SignatureMiddle", false, 32},
                                           Tamper{"SignatureLast", false, 63}),
                         dctest::case_name);

TEST_F(Verify, SignatureOverAnotherMessageIsInvalid)
{
    store_pair(pair_a());
    const Bytes sig = dctest::sign_with_mbedtls(pair_a(), dctest::sha256("other message"));
    EXPECT_EQ(rsa_verify(dctest::sha256(kMessage).data(), sig.data()), 0);
}

TEST_F(Verify, SignatureWithAnotherKeyIsInvalid)
{
    store_pair(pair_a());
    const Bytes digest = dctest::sha256(kMessage);
    // The digest is the right one; only the signing key differs from the stored pair.
    const Bytes sig = dctest::sign_with_mbedtls(dctest::fallback_pair(), digest);
    EXPECT_EQ(rsa_verify(digest.data(), sig.data()), 0);
}

struct ReadFailure {
    const char *name;
    bool all;
    // Counted from 1 over the ids 419, 420, 421, 419, 420, 421: 2 is the refresh reading 420, and
    // 5 is the check reading 420. The AllReads case passes 0 because it singles out no read.
    int nth;
    int expected;
};

class VerifyReadFailure : public Verify, public ::testing::WithParamInterface<ReadFailure> {};

// Reads 1 to 3 belong to the refresh, whose failure alone does not decide;
// reads 4 to 6 are the check's own.
TEST_P(VerifyReadFailure, ResultFollowsTheCheckOwnRead)
{
    store_pair(pair_a());
    const Bytes digest = dctest::sha256(kMessage);
    const Bytes sig = dctest::sign_with_mbedtls(pair_a(), digest);
    // Failures are set up only after the pair is stored and the signature made, so they apply to
    // rsa_verify alone.
    fakestore::fail_reads(GetParam().all);
    fakestore::fail_read_call(GetParam().nth);
    EXPECT_EQ(rsa_verify(digest.data(), sig.data()), GetParam().expected);
    // A failed read must not be taken for a damaged entry: no replacement pair may be written.
    EXPECT_TRUE(fakestore::ids('w').empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyReadFailure,
                         ::testing::Values(ReadFailure{"AllReads", true, 0, 0},
                                           ReadFailure{"CheckFirstRead", false, 4, 0},
                                           ReadFailure{"CheckSecondRead", false, 5, 0},
                                           ReadFailure{"CheckThirdRead", false, 6, 0},
                                           ReadFailure{"RefreshRead", false, 2, 1}),
                         dctest::case_name);

TEST_F(Verify, ShortModulusEntryMakesANewPairThatEarlierSignaturesFail)
{
    store_pair(pair_a());
    const Bytes digest = dctest::sha256(kMessage);
    const Bytes earlier = dctest::sign_with_mbedtls(pair_a(), digest);
    // Entry 421 now holds one digit instead of the 128 of a 512-bit modulus. The read succeeds, so
    // this is a bad value and not a read failure.
    fakestore::set_entry(421, "F");

    // One call does both steps: the refresh writes a new pair, then the check uses it, so a
    // signature that matched the old pair gives 0.
    EXPECT_EQ(rsa_verify(digest.data(), earlier.data()), 0);
    EXPECT_EQ(fakestore::ids('w'), (std::vector<int>{419, 420, 421}));
    const KeyPair fresh = stored_pair();
    // 512 bits at 4 bits per hex digit make 128 characters. The pair is used for signing below, so
    // a wrong length ends the test.
    ASSERT_EQ(fresh.mod.size(), 128U);
    EXPECT_NE(fresh.mod, pair_a().mod);

    // The stored pair is now the new one, and its signatures check.
    const Bytes now = dctest::sign_with_mbedtls(fresh, digest);
    EXPECT_EQ(rsa_verify(digest.data(), now.data()), 1);
    // Asking again shows that the successful check in between did not bring the old pair back.
    EXPECT_EQ(rsa_verify(digest.data(), earlier.data()), 0);
}

TEST_F(Verify, StoredTextThatIsNotHexIsInvalid)
{
    KeyPair broken = pair_a();
    broken.pub = "01000G";
    store_pair(broken);
    const Bytes digest = dctest::sha256(kMessage);
    const Bytes sig = dctest::sign_with_mbedtls(pair_a(), digest);
    EXPECT_EQ(rsa_verify(digest.data(), sig.data()), 0);
}

// The stored texts are read as every key text is: digits of either case,
// and a character that is not a hex digit in any of them, the private
// exponent included, makes the check fail.
struct StoredText {
    const char *name;
    // A pointer to member lets each case choose which text of the pair to alter.
    std::string KeyPair::*field;
    bool lower; // else the last digit becomes 'G'
    int result;
};

class VerifyStoredText : public Verify, public ::testing::WithParamInterface<StoredText> {};

TEST_P(VerifyStoredText, IsReadAsAKeyText)
{
    const StoredText &c = GetParam();
    KeyPair stored = pair_a();
    // A reference into the local copy, so the edit reaches what store_pair writes while pair_a()
    // stays intact.
    std::string &text = stored.*c.field;
    if (c.lower) {
        // Only letters change, as in "0A3F" to "0a3f", so the number is the same. The unsigned
        // char parameter matters because std::tolower is undefined for negative values other than
        // EOF.
        std::ranges::transform(text, text.begin(),
                               [](unsigned char ch) { return std::tolower(ch); });
    } else {
        // Replacing a digit keeps the length, so the text is wrong only in that character.
        text.back() = 'G';
    }
    store_pair(stored);
    const Bytes digest = dctest::sha256(kMessage);
    // The signature comes from the unaltered pair, so the result depends only on how the stored
    // text is read.
    const Bytes sig = dctest::sign_with_mbedtls(pair_a(), digest);
    EXPECT_EQ(rsa_verify(digest.data(), sig.data()), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyStoredText,
    ::testing::Values(StoredText{"LowerCaseModulus", &KeyPair::mod, true, 1},
                      StoredText{"LowerCasePrivateExponent", &KeyPair::pri, true, 1},
                      StoredText{"NotHexModulus", &KeyPair::mod, false, 0},
                      StoredText{"NotHexPrivateExponent", &KeyPair::pri, false, 0}),
    dctest::case_name);

} // namespace
