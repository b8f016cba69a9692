// SPDX-License-Identifier: Apache-2.0

// AES-128-GCM: published vectors through the general forms, the short forms
// against the general forms, round trips, tampering, empty messages and the
// wrapper's own refusals.
#include "devcrypt.h"
#include "test_support.h"

#include <mbedtls/gcm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using dctest::PrintTo;

using dctest::Bytes;
using dctest::from_hex;
using dctest::to_hex;

// Fill byte for output buffers before a call. A byte that still holds it afterwards counts as not
// written, so a stray write of this same value would go unnoticed.
constexpr unsigned char kCanary = 0xA5;

// A pointer that is never null, also for an empty buffer: the wrapper
// refuses null IV, output and tag pointers, and a vector row may hold an
// empty IV that must reach the crypto library as a length of 0.
const unsigned char *nonnull(const Bytes &b)
{
    // Static, so the address stays valid after the return. Just one byte stands behind it, so the
    // pointer is only good together with a length of 0, which len_of gives for the same empty
    // buffer.
    static const unsigned char dummy = 0;
    return b.empty() ? &dummy : b.data();
}
// The general forms take unsigned int lengths. The cast does not check the range, so a buffer must
// stay within UINT_MAX bytes; the ones built here are far smaller.
unsigned int len_of(const Bytes &b)
{
    return static_cast<unsigned int>(b.size());
}

// Buffer of n bytes followed by guard bytes, to show nothing is written past n.
struct Guarded {
    // Both initializers read the parameter n, which hides the member of the same name. With n = 0
    // the buffer still holds the 16 guard bytes, so data() points at real storage for empty
    // messages too.
    explicit Guarded(std::size_t n) : n(n), buf(n + kGuard, kCanary) {}
    unsigned char *data() { return buf.data(); }
    // Returns a copy of the first n bytes without the guard. Changing the copy leaves the buffer
    // as it was, and two results can be compared as plain byte vectors.
    Bytes head() const { return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)}; }
    // Looks at the bytes from n on. An output one byte too long changes buf[n] and is caught here;
    // a write more than 16 bytes past n lands outside the buffer.
    bool guard_intact() const
    {
        return std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.end(),
                           [](unsigned char c) { return c == kCanary; });
    }
    // Covers the payload as well as the guard, so it fits calls that must write nothing at all,
    // such as the refusals. After a successful call on a non-empty message use guard_intact()
    // instead.
    bool untouched() const
    {
        return std::all_of(buf.begin(), buf.end(), [](unsigned char c) { return c == kCanary; });
    }
    static constexpr std::size_t kGuard = 16;
    std::size_t n;
    Bytes buf;
};

// The tag length asked for is tag.n, so a caller chooses it by the size of the Guarded it passes.
// out needs at least pt.size() bytes, since GCM output is as long as its input.
int encrypt_general(const Bytes &pt, const Bytes &aad, const Bytes &key, const Bytes &iv,
                    Guarded &out, Guarded &tag)
{
    return aes_gcm_encrypt_mbedtls(nonnull(pt), len_of(pt), nonnull(aad), len_of(aad), nonnull(key),
                                   len_of(key), nonnull(iv), len_of(iv), out.data(), tag.data(),
                                   static_cast<unsigned int>(tag.n));
}

// The tag length is taken from the tag vector itself, so a shortened vector means a shorter tag
// and not a malformed one. out must have room for ct.size() bytes.
int decrypt_general(const Bytes &ct, const Bytes &aad, const Bytes &tag, const Bytes &key,
                    const Bytes &iv, Guarded &out)
{
    return aes_gcm_decrypt_mbedtls(nonnull(ct), len_of(ct), nonnull(aad), len_of(aad), nonnull(tag),
                                   len_of(tag), nonnull(key), len_of(key), nonnull(iv), len_of(iv),
                                   out.data());
}

// ---------------------------------------------------------------------------
// The NIST validation rows of the mbed TLS source tree's AES-128 GCM suites:
// every row, whatever its IV length (these files hold 128-bit IVs only; the
// 96-bit IV cases come from NIST's own GCM files below).

struct SuiteTally {
    // Counts of the rows that ran. fail_rows is a subset of decrypt, and tag_bits collects the
    // distinct tag lengths of both directions, in bits. The caller compares these with fixed
    // totals, so rows that were silently skipped show up as a wrong count.
    int encrypt = 0;
    int decrypt = 0;
    int fail_rows = 0;
    int bad_param = 0;
    std::set<int> tag_bits;
};

// Runs one row of test_suite_gcm.aes128_{en,de}.data; false when the row is
// not an AES-128 vector row.
bool run_suite_row(const dctest::VectorCase &c, SuiteTally &tally)
{
    // The emptiness test must come first, because args[0] does not exist on a row without
    // arguments.
    if (c.args.empty() || c.args[0] != "MBEDTLS_CIPHER_ID_AES") {
        return false;
    }
    SCOPED_TRACE(c.description);
    // The checks in this function are EXPECT_ and not ASSERT_: googletest's fatal assertions
    // return without a value and do not compile in a function that returns bool. A bad row is
    // therefore reported and the next one still runs.
    if (c.function == "gcm_encrypt_and_tag") {
        // cipher:key:src:iv:add:dst:tag_bits:tag:init_result
        const Bytes key = from_hex(c.args[1]), pt = from_hex(c.args[2]), iv = from_hex(c.args[3]),
                    aad = from_hex(c.args[4]), ct = from_hex(c.args[5]),
                    want_tag = from_hex(c.args[7]);
        const int tag_bits = std::stoi(c.args[6]);
        // Rows with another key size, or that expect key setup itself to fail, do not count as
        // vector rows and leave the tally alone.
        if (key.size() != 16 || c.args[8] != "0") {
            return false;
        }
        // The file gives tag lengths in bits and the wrapper takes bytes: 104 bits become a
        // 13-byte tag buffer. The guard behind it then shows whether a full 16-byte tag was
        // written regardless.
        Guarded out(pt.size()), tag(static_cast<std::size_t>(tag_bits / 8));
        EXPECT_EQ(encrypt_general(pt, aad, key, iv, out, tag), 0);
        EXPECT_EQ(to_hex(out.head()), to_hex(ct));
        EXPECT_EQ(to_hex(tag.head()), to_hex(want_tag));
        EXPECT_TRUE(out.guard_intact() && tag.guard_intact());
        ++tally.encrypt;
        tally.tag_bits.insert(tag_bits);
        return true;
    }
    if (c.function == "gcm_decrypt_and_verify") {
        // cipher:key:src:iv:add:tag_bits:tag:result:pt:init_result
        const Bytes key = from_hex(c.args[1]), ct = from_hex(c.args[2]), iv = from_hex(c.args[3]),
                    aad = from_hex(c.args[4]), tag = from_hex(c.args[6]);
        const int tag_bits = std::stoi(c.args[5]);
        if (key.size() != 16 || c.args[9] != "0") {
            return false;
        }
        // decrypt_general passes the tag's own size as the length, so the hex column has to agree
        // with the tag_bits column. Otherwise the row would test another tag length than the one
        // tallied.
        EXPECT_EQ(tag.size(), static_cast<std::size_t>(tag_bits / 8));
        Guarded out(ct.size());
        const int ret = decrypt_general(ct, aad, tag, key, iv, out);
        // The result column holds either the word FAIL or something else, in which case the
        // plaintext column applies. The expected text goes through from_hex and to_hex so that
        // both sides use the same hex spelling.
        if (c.args[7] == "FAIL") {
            EXPECT_EQ(ret, MBEDTLS_ERR_GCM_AUTH_FAILED);
            ++tally.fail_rows;
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(to_hex(out.head()), to_hex(from_hex(c.args[8])));
        }
        EXPECT_TRUE(out.guard_intact());
        ++tally.decrypt;
        tally.tag_bits.insert(tag_bits);
        return true;
    }
    if (c.function == "gcm_bad_parameters") {
        // cipher:direction:key:src:iv:add:tag_bits:expected; the library's
        // own code must come back, not the wrapper's -1.
        const Bytes key = from_hex(c.args[2]), src = from_hex(c.args[3]), iv = from_hex(c.args[4]),
                    aad = from_hex(c.args[5]);
        const int tag_bits = std::stoi(c.args[6]);
        // The expected code is fixed in the comparison further down, so this checks that the file
        // still names that same code. A row expecting another error would fail here, not pass by
        // accident.
        EXPECT_EQ(c.args[7], "MBEDTLS_ERR_GCM_BAD_INPUT");
        Guarded out(src.size()), tag(static_cast<std::size_t>(tag_bits / 8));
        int ret = 0;
        if (c.args[1] == "MBEDTLS_GCM_ENCRYPT") {
            ret = encrypt_general(src, aad, key, iv, out, tag);
        } else {
            // The row supplies no tag, so one of the right length is made up. The result must be
            // the bad-input code and not an authentication failure, which shows that the
            // parameters were rejected and the tag's content did not decide.
            const Bytes zero_tag(tag.n, 0);
            ret = decrypt_general(src, aad, zero_tag, key, iv, out);
        }
        EXPECT_EQ(ret, MBEDTLS_ERR_GCM_BAD_INPUT);
        ++tally.bad_param;
        return true;
    }
    return false;
}

// The parameter is the name of one suite file, which mbedtls_suite_file turns into a path.
class GcmMbedtlsSuite : public ::testing::TestWithParam<const char *> {};

TEST_P(GcmMbedtlsSuite, EveryAes128RowThroughGeneralForms)
{
    const auto cases = dctest::read_vector_file(dctest::mbedtls_suite_file(GetParam()));
    SuiteTally tally;
    for (const auto &c : cases) {
        // The return value is dropped on purpose: rows of other kinds are expected in the file,
        // and the totals checked after the loop catch any that should have run.
        run_suite_row(c, tally);
    }
    // The files hold 168 validation rows each, over seven tag lengths.
    EXPECT_EQ(tally.encrypt + tally.decrypt, 168);
    EXPECT_EQ(tally.tag_bits, (std::set<int>{32, 64, 96, 104, 112, 120, 128}));
    EXPECT_EQ(tally.bad_param, 1);
    // The encryption file leaves decrypt at 0 and skips this. For the decryption file the two
    // bounds together demand at least one rejected and at least one accepted row, so a wrapper
    // that gave one answer for everything could not pass.
    if (tally.decrypt > 0) {
        EXPECT_GT(tally.fail_rows, 0);
        EXPECT_LT(tally.fail_rows, tally.decrypt);
    }
}

// The name generator goes by position: index 0 is Encrypt and any other is Decrypt, so the order
// of the two files matters. The file names cannot serve as test names because googletest does not
// allow dots in them.
INSTANTIATE_TEST_SUITE_P(Files, GcmMbedtlsSuite,
                         ::testing::Values("test_suite_gcm.aes128_en.data",
                                           "test_suite_gcm.aes128_de.data"),
                         [](const auto &info) {
                             return std::string(info.index == 0 ? "Encrypt" : "Decrypt");
                         });

// ---------------------------------------------------------------------------
// NIST CAVP GCM files (gcmEncryptExtIV128.rsp, gcmDecrypt128.rsp), as
// shipped by Debian's python3-cryptography-vectors: the 96-bit IV cases.

const char *const kCavpDir = "/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/GCM";

using dctest::CavpCase;

// Reads a whole file and drops the groups with another key or IV length. The group values are text
// and in bits, hence "96" for a 12-byte IV. A group without one of these fields makes at() throw,
// which fails the test.
std::vector<CavpCase> cavp_96bit_cases(const char *file)
{
    const std::string path = std::string(kCavpDir) + "/" + file;
    std::vector<CavpCase> all = dctest::read_cavp_file(path);
    std::erase_if(all, [](const CavpCase &c) {
        return c.group.at("Keylen") != "128" || c.group.at("IVlen") != "96";
    });
    return all;
}

// Looks for the decryption file alone and takes it as the sign that the package is installed; the
// encryption file comes from the same directory.
bool have_cavp()
{
    return std::filesystem::exists(std::string(kCavpDir) + "/gcmDecrypt128.rsp");
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and the test would run on. The do/while(0) makes the use a
// single statement that ends with a semicolon.
#define SKIP_WITHOUT_CAVP()                                                                        \
    do {                                                                                           \
        if (!have_cavp()) {                                                                        \
            GTEST_SKIP() << "NIST GCM files not installed (Debian package "                        \
                            "python3-cryptography-vectors)";                                       \
        }                                                                                          \
    } while (0)

TEST(GcmNist96, EncryptEveryCaseThroughGeneralForm)
{
    // Must come before the files are read, so that a machine without the package reports a skip
    // and not a failure.
    SKIP_WITHOUT_CAVP();
    const auto cases = cavp_96bit_cases("gcmEncryptExtIV128.rsp");
    ASSERT_EQ(cases.size(), 2625U); // 175 groups of 15
    std::set<int> tag_bits;
    for (const auto &c : cases) {
        // Key and IV identify the case in a failure message, since the loop has no other label.
        // The assertions below are fatal, so a general fault is reported once and not 2625 times.
        SCOPED_TRACE(c.field.at("Key") + " " + c.field.at("IV"));
        const Bytes key = from_hex(c.field.at("Key")), iv = from_hex(c.field.at("IV")),
                    pt = from_hex(c.field.at("PT")), aad = from_hex(c.field.at("AAD")),
                    ct = from_hex(c.field.at("CT")), want_tag = from_hex(c.field.at("Tag"));
        // Confirms that the group filter did its work: 96 bits are 12 bytes.
        ASSERT_EQ(iv.size(), 12U);
        Guarded out(pt.size()), tag(want_tag.size());
        ASSERT_EQ(encrypt_general(pt, aad, key, iv, out, tag), 0);
        ASSERT_EQ(to_hex(out.head()), to_hex(ct));
        ASSERT_EQ(to_hex(tag.head()), to_hex(want_tag));
        ASSERT_TRUE(out.guard_intact() && tag.guard_intact());
        tag_bits.insert(std::stoi(c.group.at("Taglen")));
    }
    // Shows that the cases reached all seven tag lengths, from 4 to 16 bytes, and not just the
    // common full tag.
    EXPECT_EQ(tag_bits, (std::set<int>{32, 64, 96, 104, 112, 120, 128}));
}

TEST(GcmNist96, DecryptEveryCaseThroughGeneralForm)
{
    SKIP_WITHOUT_CAVP();
    const auto cases = cavp_96bit_cases("gcmDecrypt128.rsp");
    ASSERT_EQ(cases.size(), 2625U);
    int failures = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field.at("Key") + " " + c.field.at("IV"));
        const Bytes key = from_hex(c.field.at("Key")), iv = from_hex(c.field.at("IV")),
                    ct = from_hex(c.field.at("CT")), aad = from_hex(c.field.at("AAD")),
                    tag = from_hex(c.field.at("Tag"));
        Guarded out(ct.size());
        const int ret = decrypt_general(ct, aad, tag, key, iv, out);
        // PT is looked up only on the success branch. at() throws on a missing field, so a failing
        // case without a plaintext must not get there.
        if (c.fail) {
            ASSERT_EQ(ret, MBEDTLS_ERR_GCM_AUTH_FAILED);
            ++failures;
        } else {
            ASSERT_EQ(ret, 0);
            ASSERT_EQ(to_hex(out.head()), to_hex(from_hex(c.field.at("PT"))));
        }
        ASSERT_TRUE(out.guard_intact());
    }
    // Without this the test could pass on a file whose failure marks were not recognised or that
    // held none, and the rejection path would go untested.
    EXPECT_GT(failures, 0);
}

// The short forms on the published cases they can express: no additional
// data, a 96-bit IV and a 128-bit tag.
TEST(GcmNist96, ShortFormsOnCasesWithoutAadAndFullTag)
{
    SKIP_WITHOUT_CAVP();
    int encrypted = 0;
    for (const auto &c : cavp_96bit_cases("gcmEncryptExtIV128.rsp")) {
        if (c.group.at("AADlen") != "0" || c.group.at("Taglen") != "128") {
            continue;
        }
        SCOPED_TRACE(c.field.at("Key"));
        const Bytes key = from_hex(c.field.at("Key")), iv = from_hex(c.field.at("IV")),
                    pt = from_hex(c.field.at("PT")), ct = from_hex(c.field.at("CT"));
        const int len = static_cast<int>(pt.size());
        // A start value no length can have, so the later comparison with len proves that the call
        // stored it. This matters for the empty plaintexts, where a start value of 0 would already
        // match.
        int out_len = -7;
        // The short form takes no tag length and writes a full tag, so the buffer must be 16 bytes
        // whatever the caller has in mind.
        Guarded out(pt.size()), tag(16);
        ASSERT_EQ(aes_gcm_encrypt(nonnull(pt), &len, key.data(), iv.data(), out.data(), &out_len,
                                  tag.data()),
                  0);
        ASSERT_EQ(out_len, len);
        ASSERT_EQ(to_hex(out.head()), to_hex(ct));
        ASSERT_EQ(to_hex(tag.head()), to_hex(from_hex(c.field.at("Tag"))));
        ++encrypted;
    }
    int decrypted = 0;
    for (const auto &c : cavp_96bit_cases("gcmDecrypt128.rsp")) {
        if (c.group.at("AADlen") != "0" || c.group.at("Taglen") != "128") {
            continue;
        }
        SCOPED_TRACE(c.field.at("Key"));
        const Bytes key = from_hex(c.field.at("Key")), iv = from_hex(c.field.at("IV")),
                    ct = from_hex(c.field.at("CT")), tag = from_hex(c.field.at("Tag"));
        Guarded out(ct.size());
        const int ret = aes_gcm_decrypt(nonnull(ct), out.data(), static_cast<int>(ct.size()),
                                        key.data(), iv.data(), tag.data());
        if (c.fail) {
            ASSERT_EQ(ret, MBEDTLS_ERR_GCM_AUTH_FAILED);
        } else {
            ASSERT_EQ(ret, 0);
            ASSERT_EQ(to_hex(out.head()), to_hex(from_hex(c.field.at("PT"))));
        }
        // Counts the rejected cases as well as the accepted ones, since both belong to the total
        // of 75 checked below.
        ++decrypted;
    }
    // Five plaintext lengths, 15 cases each.
    EXPECT_EQ(encrypted, 75);
    EXPECT_EQ(decrypted, 75);
}

// ---------------------------------------------------------------------------
// Short forms against general forms, and round trips on random data.

struct Shape {
    std::size_t pt;
    std::size_t aad;
    std::size_t iv;
    std::size_t tag;
};

// googletest finds this overload through the type's namespace and uses it to show the parameter in
// failure messages, where it would otherwise dump raw bytes.
void PrintTo(const Shape &s, std::ostream *os)
{
    *os << "pt " << s.pt << ", aad " << s.aad << ", iv " << s.iv << ", tag " << s.tag;
}

class GcmRoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(GcmRoundTrip, DecryptGivesBackPlaintext)
{
    const Shape s = GetParam();
    // The seed depends on nothing but the shape, so a failing shape can be run again with the same
    // seeds. Shape{15, 3, 12, 4} gives 15 * 131 + 3 * 7 + 12 * 3 + 4 = 2026, and the key, IV,
    // additional data and plaintext use 2026 to 2029.
    const auto seed = static_cast<std::uint32_t>(s.pt * 131 + s.aad * 7 + s.iv * 3 + s.tag);
    const Bytes key = dctest::pseudo_random_bytes(16, seed);
    const Bytes iv = dctest::pseudo_random_bytes(s.iv, seed + 1);
    const Bytes aad = dctest::pseudo_random_bytes(s.aad, seed + 2);
    const Bytes pt = dctest::pseudo_random_bytes(s.pt, seed + 3);

    Guarded ct(s.pt), tag(s.tag);
    ASSERT_EQ(encrypt_general(pt, aad, key, iv, ct, tag), 0);
    EXPECT_TRUE(ct.guard_intact()) << "ciphertext longer than the plaintext";
    EXPECT_TRUE(tag.guard_intact()) << "tag longer than asked for";
    // A short ciphertext can equal its plaintext by chance: one byte does so once in 256
    // keystreams, and an empty one always does. From 16 bytes on the chance is negligible.
    if (s.pt >= 16) {
        EXPECT_NE(ct.head(), pt);
    }
    Guarded back(s.pt);
    ASSERT_EQ(decrypt_general(ct.head(), aad, tag.head(), key, iv, back), 0);
    EXPECT_EQ(back.head(), pt);
    EXPECT_TRUE(back.guard_intact());
}

// The plaintext lengths sit around the 16-byte block (15, 16, 17) and run on to many blocks; the
// tags take each length from 4, 8 and 12 to 16 bytes. The IVs of 1, 16 and 60 bytes matter because
// GCM uses a 12-byte IV directly but hashes any other length into its start counter.
INSTANTIATE_TEST_SUITE_P(Shapes, GcmRoundTrip,
                         ::testing::Values(Shape{0, 0, 12, 16}, Shape{0, 20, 12, 16},
                                           Shape{1, 0, 12, 16}, Shape{15, 3, 12, 4},
                                           Shape{16, 16, 12, 8}, Shape{17, 1, 12, 12},
                                           Shape{33, 0, 1, 13}, Shape{64, 13, 16, 14},
                                           Shape{1000, 100, 60, 15}, Shape{16384, 0, 12, 16},
                                           Shape{4097, 4099, 12, 16}),
                         [](const auto &info) {
                             // Builds names such as pt15_aad3_iv12_tag4. googletest needs them
                             // unique, so two equal shapes in the list would clash.
                             const Shape &s = info.param;
                             return "pt" + std::to_string(s.pt) + "_aad" + std::to_string(s.aad) +
                                    "_iv" + std::to_string(s.iv) + "_tag" + std::to_string(s.tag);
                         });

// The parameter is the message length in bytes; the short form fixes everything else.
class GcmShortForm : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GcmShortForm, MatchesGeneralFormsWithFixedParameters)
{
    const std::size_t n = GetParam();
    const auto seed = static_cast<std::uint32_t>(n + 1000);
    const Bytes key = dctest::pseudo_random_bytes(16, seed);
    const Bytes iv = dctest::pseudo_random_bytes(12, seed + 1);
    const Bytes pt = dctest::pseudo_random_bytes(n, seed + 2);
    // Passed through decrypt_general it becomes a non-null pointer with length 0, while the
    // encryption below passes a null pointer with length 0. Both must mean "no additional data",
    // or the tag would not verify.
    const Bytes no_aad;

    Guarded ct_general(n), tag_general(16);
    ASSERT_EQ(aes_gcm_encrypt_mbedtls(nonnull(pt), len_of(pt), nullptr, 0, key.data(), 16,
                                      iv.data(), 12, ct_general.data(), tag_general.data(), 16),
              0);

    const int len = static_cast<int>(n);
    int out_len = -1;
    Guarded ct_short(n), tag_short(16);
    ASSERT_EQ(aes_gcm_encrypt(nonnull(pt), &len, key.data(), iv.data(), ct_short.data(), &out_len,
                              tag_short.data()),
              0);
    EXPECT_EQ(out_len, len);
    // Byte equality is a fair demand because GCM is deterministic: the same key, IV and plaintext
    // give the same ciphertext and tag. Both forms must therefore agree on the 12-byte IV, the
    // 16-byte tag and the absence of additional data.
    EXPECT_EQ(ct_short.head(), ct_general.head());
    EXPECT_EQ(tag_short.head(), tag_general.head());
    EXPECT_TRUE(ct_short.guard_intact() && tag_short.guard_intact());

    // Decryption: output second, length third and by value.
    Guarded back_short(n), back_general(n);
    ASSERT_EQ(aes_gcm_decrypt(ct_short.data(), back_short.data(), len, key.data(), iv.data(),
                              tag_short.data()),
              0);
    ASSERT_EQ(decrypt_general(ct_general.head(), no_aad, tag_general.head(), key, iv, back_general),
              0);
    EXPECT_EQ(back_short.head(), pt);
    EXPECT_EQ(back_general.head(), pt);
}

// Covers the empty message, lengths below, at and just under a multiple of the 16-byte block, and
// 16389 bytes, which is 1024 full blocks and a tail of 5.
INSTANTIATE_TEST_SUITE_P(Lengths, GcmShortForm,
                         ::testing::Values(0U, 1U, 12U, 16U, 31U, 256U, 16384U + 5U));

// The operations keep no state: calls on several threads at once, each on
// its own buffers, give what the same calls give one after another.
TEST(GcmThreads, ConcurrentCallsMatchSerialResults)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    // One thread's inputs, the results of the serial run and its verdict. After the threads start,
    // each one touches its own Job alone, so no lock is needed.
    struct Job {
        Bytes key, iv, aad, pt, want_ct, want_tag;
        bool ok = true;
    };
    std::vector<Job> jobs(static_cast<std::size_t>(kThreads));
    for (std::size_t t = 0; t < jobs.size(); ++t) {
        // Each job uses four consecutive seeds, so a step of 10 keeps the jobs' inputs apart: 500
        // to 503, then 510 to 513. The sizes differ as well, from 1000 bytes without additional
        // data for job 0 to 1999 bytes with 21 for job 3.
        const auto seed = static_cast<std::uint32_t>(500 + 10 * t);
        Job &j = jobs[t];
        j.key = dctest::pseudo_random_bytes(16, seed);
        j.iv = dctest::pseudo_random_bytes(12, seed + 1);
        j.aad = dctest::pseudo_random_bytes(7 * t, seed + 2);
        j.pt = dctest::pseudo_random_bytes(1000 + 333 * t, seed + 3);
        Guarded ct(j.pt.size()), tag(16);
        // A fatal assertion is fine here because no thread runs yet. After the threads have
        // started, an early return would destroy joinable std::thread objects and end the program.
        ASSERT_EQ(encrypt_general(j.pt, j.aad, j.key, j.iv, ct, tag), 0);
        j.want_ct = ct.head();
        j.want_tag = tag.head();
    }
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    // The lambda keeps a reference into jobs, so the vector must not grow or go away until every
    // thread is joined.
    for (Job &j : jobs) {
        threads.emplace_back([&j] {
            for (int r = 0; r < kRounds && j.ok; ++r) {
                Guarded ct(j.pt.size()), tag(16), back(j.pt.size());
                // The && chain stops at the first mismatch, so decryption is not tried after a
                // failed encryption. The outcome goes into a flag and is asserted on the main
                // thread after the join. The loop condition ends the rounds once the flag is
                // false, so a later good round cannot hide a bad one.
                j.ok = encrypt_general(j.pt, j.aad, j.key, j.iv, ct, tag) == 0 &&
                       ct.head() == j.want_ct && tag.head() == j.want_tag &&
                       decrypt_general(ct.head(), j.aad, tag.head(), j.key, j.iv, back) == 0 &&
                       back.head() == j.pt;
            }
        });
    }
    // Joining comes before the flags are read: it makes each thread's writes to its Job visible
    // here.
    for (auto &th : threads) {
        th.join();
    }
    for (std::size_t t = 0; t < jobs.size(); ++t) {
        EXPECT_TRUE(jobs[t].ok) << "thread " << t;
    }
}

// ---------------------------------------------------------------------------
// One changed bit: the library's authentication failure, never -1.

enum class Part { Ciphertext, Tag, Aad, Iv };
// One single-bit change: which input, which bit of it, and the test's name. A bit of SIZE_MAX
// stands for the last bit, whatever the length of that input.
struct Flip {
    Part part;
    std::size_t bit;
    const char *name;
};

class GcmTamper : public ::testing::TestWithParam<Flip> {};

// Bit 0 is the lowest bit of the first byte. Bit 181 is byte 22 with mask 0x20; SIZE_MAX in a
// 45-byte buffer becomes bit 359, byte 44 with mask 0x80. The buffer must not be empty, as it then
// has no last bit and the index would be out of range.
void flip_bit(Bytes &b, std::size_t bit)
{
    if (bit == SIZE_MAX) {
        bit = b.size() * 8 - 1;
    }
    b[bit / 8] ^= static_cast<unsigned char>(1U << (bit % 8));
}

// Returns a reference to the caller's own buffer, so that flip_bit changes it in place. Part::Iv
// leaves the switch and takes the final return, which also gives the function a value on every
// path.
Bytes &part_of(Part p, Bytes &ct, Bytes &tag, Bytes &aad, Bytes &iv)
{
    switch (p) {
    case Part::Ciphertext:
        return ct;
    case Part::Tag:
        return tag;
    case Part::Aad:
        return aad;
    case Part::Iv:
        break;
    }
    return iv;
}

TEST_P(GcmTamper, GeneralFormGivesAuthFailure)
{
    const Flip f = GetParam();
    const Bytes key = dctest::pseudo_random_bytes(16, 7);
    Bytes iv = dctest::pseudo_random_bytes(12, 8);
    Bytes aad = dctest::pseudo_random_bytes(20, 9);
    const Bytes pt = dctest::pseudo_random_bytes(45, 10);
    Guarded ct_buf(pt.size()), tag_buf(16);
    ASSERT_EQ(encrypt_general(pt, aad, key, iv, ct_buf, tag_buf), 0);

    // head() returns copies, which can be altered while the Guarded buffers keep the real output.
    Bytes ct = ct_buf.head(), tag = tag_buf.head();
    // The change must come after the encryption. An IV or additional data altered earlier would be
    // authenticated as it stands, and decryption would succeed.
    flip_bit(part_of(f.part, ct, tag, aad, iv), f.bit);
    Guarded out(pt.size());
    const int ret = decrypt_general(ct, aad, tag, key, iv, out);
    EXPECT_EQ(ret, MBEDTLS_ERR_GCM_AUTH_FAILED);
    EXPECT_NE(ret, -1);
    // Accepts any content other than the plaintext, cleared or untouched, and so does not tie the
    // test to how the output is wiped.
    EXPECT_NE(out.head(), pt) << "no plaintext handed out for a forged message";
}

class GcmTamperShort : public ::testing::TestWithParam<Flip> {};

TEST_P(GcmTamperShort, ShortFormGivesAuthFailure)
{
    const Flip f = GetParam();
    const Bytes key = dctest::pseudo_random_bytes(16, 17);
    Bytes iv = dctest::pseudo_random_bytes(12, 18);
    // Stands in for the additional data that part_of expects. It is empty, so a flip of Part::Aad
    // must not be used with this suite; the instantiation below leaves those rows out.
    Bytes no_aad;
    const Bytes pt = dctest::pseudo_random_bytes(45, 19);
    const int len = static_cast<int>(pt.size());
    int out_len = 0;
    Bytes ct(pt.size()), tag(16);
    ASSERT_EQ(
        aes_gcm_encrypt(pt.data(), &len, key.data(), iv.data(), ct.data(), &out_len, tag.data()),
        0);
    flip_bit(part_of(f.part, ct, tag, no_aad, iv), f.bit);
    Bytes out(pt.size());
    EXPECT_EQ(aes_gcm_decrypt(ct.data(), out.data(), len, key.data(), iv.data(), tag.data()),
              MBEDTLS_ERR_GCM_AUTH_FAILED);
}

// The Aad rows must stay last, because the short-form suite takes its rows from the front by
// count.
const Flip kFlips[] = {
    {Part::Ciphertext, 0, "ciphertext_first"},
    {Part::Ciphertext, 181, "ciphertext_middle"},
    {Part::Ciphertext, SIZE_MAX, "ciphertext_last"},
    {Part::Tag, 0, "tag_first"},
    {Part::Tag, SIZE_MAX, "tag_last"},
    {Part::Iv, 0, "iv_first"},
    {Part::Iv, SIZE_MAX, "iv_last"},
    {Part::Aad, 0, "aad_first"},
    {Part::Aad, SIZE_MAX, "aad_last"},
};
// Three ciphertext, two tag and two IV rows. A new row for one of these parts goes before the Aad
// rows and raises this number.
constexpr std::size_t kFlipsWithoutAad = 7; // the short form takes no additional data

INSTANTIATE_TEST_SUITE_P(Bits, GcmTamper, ::testing::ValuesIn(kFlips), dctest::case_name);
// The second pointer is one past the last row used, so rows 0 to 6 run and both Aad rows stay out.
INSTANTIATE_TEST_SUITE_P(Bits, GcmTamperShort,
                         ::testing::ValuesIn(kFlips, kFlips + kFlipsWithoutAad), dctest::case_name);

// ---------------------------------------------------------------------------
// Empty messages.

TEST(GcmEmpty, GeneralFormsWithNullMessageGiveFullTag)
{
    // GCM test case 1 (McGrew and Viega; NIST): zero key, zero 96-bit IV,
    // no plaintext, no additional data.
    const Bytes key(16, 0), iv(12, 0);
    // A single byte is enough, since an empty message has no output. It gives the wrapper the
    // non-null output pointer it insists on and shows whether anything was written.
    unsigned char out = kCanary;
    Guarded tag(16);
    ASSERT_EQ(aes_gcm_encrypt_mbedtls(nullptr, 0, nullptr, 0, key.data(), 16, iv.data(), 12, &out,
                                      tag.data(), 16),
              0);
    EXPECT_EQ(out, kCanary) << "no ciphertext byte for an empty message";
    EXPECT_EQ(to_hex(tag.head()), "58E2FCCEFA7E3061367F1D57A4E7455A");
    EXPECT_EQ(aes_gcm_decrypt_mbedtls(nullptr, 0, nullptr, 0, tag.data(), 16, key.data(), 16,
                                      iv.data(), 12, &out),
              0);
    EXPECT_EQ(out, kCanary);
    Bytes bad = tag.head();
    // With neither message nor additional data the tag is all that can be wrong. One changed bit
    // must still be rejected, so a length of 0 may not short-cut the check.
    bad[15] ^= 1;
    EXPECT_EQ(aes_gcm_decrypt_mbedtls(nullptr, 0, nullptr, 0, bad.data(), 16, key.data(), 16,
                                      iv.data(), 12, &out),
              MBEDTLS_ERR_GCM_AUTH_FAILED);
}

TEST(GcmEmpty, ShortFormsReportZeroLengthAndFullTag)
{
    const Bytes key(16, 0), iv(12, 0);
    const int len = 0;
    // Neither 0 nor a plausible result, so the 0 checked below must have been stored by the call.
    int out_len = 99;
    unsigned char out = kCanary;
    Guarded tag(16);
    ASSERT_EQ(aes_gcm_encrypt(nullptr, &len, key.data(), iv.data(), &out, &out_len, tag.data()), 0);
    EXPECT_EQ(out_len, 0);
    EXPECT_EQ(out, kCanary);
    EXPECT_EQ(to_hex(tag.head()), "58E2FCCEFA7E3061367F1D57A4E7455A");
    EXPECT_EQ(aes_gcm_decrypt(nullptr, &out, 0, key.data(), iv.data(), tag.data()), 0);
}

// ---------------------------------------------------------------------------
// The wrapper's own refusals (-1, nothing written) and the library's own codes.

struct Refusal {
    // One refused argument per row, with everything else valid, so that a -1 can be put down to
    // that argument. key_len is the length claimed in the call and not the size of the key buffer.
    const char *name;
    unsigned int key_len;
    bool null_key, null_iv, null_out, null_tag;
};

class GcmRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(GcmRefusal, GeneralFormsReturnMinusOneAndWriteNothing)
{
    const Refusal r = GetParam();
    // 32 bytes, the largest length any row claims, so that even a wrapper that wrongly accepted
    // the key would read inside the buffer.
    const Bytes key = dctest::pseudo_random_bytes(32, 1);
    const Bytes iv = dctest::pseudo_random_bytes(12, 2);
    const Bytes msg = dctest::pseudo_random_bytes(32, 3);
    const Bytes tag_in = dctest::pseudo_random_bytes(16, 4);
    const unsigned char *k = r.null_key ? nullptr : key.data();
    const unsigned char *v = r.null_iv ? nullptr : iv.data();

    Guarded out(msg.size()), tag(16);
    EXPECT_EQ(aes_gcm_encrypt_mbedtls(msg.data(), len_of(msg), nullptr, 0, k, r.key_len, v, 12,
                                      r.null_out ? nullptr : out.data(),
                                      r.null_tag ? nullptr : tag.data(), 16),
              -1);
    // In the rows that pass a null output or tag, that buffer is untouched in any case; the check
    // then says something about the other one.
    EXPECT_TRUE(out.untouched());
    EXPECT_TRUE(tag.untouched());

    // The message and tag are unrelated random bytes, so a call that got as far as checking the
    // tag would give the authentication failure. A result of -1 shows the refusal came first.
    EXPECT_EQ(aes_gcm_decrypt_mbedtls(msg.data(), len_of(msg), nullptr, 0,
                                      r.null_tag ? nullptr : tag_in.data(), 16, k, r.key_len, v, 12,
                                      r.null_out ? nullptr : out.data()),
              -1);
    EXPECT_TRUE(out.untouched());
}

INSTANTIATE_TEST_SUITE_P(Arguments, GcmRefusal,
                         ::testing::Values(Refusal{"key_len_24", 24, false, false, false, false},
                                           Refusal{"key_len_32", 32, false, false, false, false},
                                           Refusal{"key_len_0", 0, false, false, false, false},
                                           Refusal{"key_len_15", 15, false, false, false, false},
                                           Refusal{"key_len_17", 17, false, false, false, false},
                                           Refusal{"null_key", 16, true, false, false, false},
                                           Refusal{"null_iv", 16, false, true, false, false},
                                           Refusal{"null_output", 16, false, false, true, false},
                                           Refusal{"null_tag", 16, false, false, false, true}),
                         dctest::case_name);

TEST(GcmRefusal, ShortFormsReturnMinusOneAndStillReportLength)
{
    const Bytes key = dctest::pseudo_random_bytes(16, 1);
    const Bytes iv = dctest::pseudo_random_bytes(12, 2);
    const Bytes msg = dctest::pseudo_random_bytes(40, 3);
    // Marks the rows that use the real length of 40. The value is taken out of the range of
    // lengths a row can test, so -2 itself cannot be tried as a negative length.
    constexpr int kWhole = -2; // the message's own length
    struct Case {
        const char *name;
        bool null_key, null_iv, null_out, null_tag;
        int len;
    };
    for (const Case c : {Case{"null key", true, false, false, false, kWhole},
                         Case{"null iv", false, true, false, false, kWhole},
                         Case{"null output", false, false, true, false, kWhole},
                         Case{"null tag", false, false, false, true, kWhole},
                         Case{"length -1", false, false, false, false, -1},
                         Case{"length INT_MIN", false, false, false, false, INT_MIN}}) {
        SCOPED_TRACE(c.name);
        const int len = c.len == kWhole ? static_cast<int>(msg.size()) : c.len;
        Guarded out(msg.size()), tag(16);
        // Differs from every length used here (40, -1 and INT_MIN), so a match below proves that
        // the refused call stored the value.
        int out_len = -5;
        EXPECT_EQ(aes_gcm_encrypt(msg.data(), &len, c.null_key ? nullptr : key.data(),
                                  c.null_iv ? nullptr : iv.data(),
                                  c.null_out ? nullptr : out.data(), &out_len,
                                  c.null_tag ? nullptr : tag.data()),
                  -1);
        EXPECT_EQ(out_len, len) << "the length is stored whatever the result";
        EXPECT_TRUE(out.untouched() && tag.untouched());

        // The decrypting short form has no length output, so the result code and the untouched
        // buffer are all there is to check.
        EXPECT_EQ(aes_gcm_decrypt(msg.data(), c.null_out ? nullptr : out.data(), len,
                                  c.null_key ? nullptr : key.data(),
                                  c.null_iv ? nullptr : iv.data(),
                                  c.null_tag ? nullptr : tag.data()),
                  -1);
        EXPECT_TRUE(out.untouched());
    }
}

// Parameters the wrapper passes on and the library rejects: its own code
// comes back unchanged.
TEST(GcmLibraryCodes, RejectedParametersGiveLibraryCodeNotMinusOne)
{
    const Bytes key = dctest::pseudo_random_bytes(16, 1);
    const Bytes iv = dctest::pseudo_random_bytes(12, 2);
    const Bytes msg = dctest::pseudo_random_bytes(20, 3);
    struct Case {
        const char *name;
        unsigned int iv_len;
        unsigned int tag_len;
    };
    // Each row breaks one parameter. GCM tags in this library run from 4 to 16 bytes, so 3 and 17
    // lie just outside on either side. The pointers are valid and the key length is 16, so the
    // wrapper has no reason of its own to answer -1.
    for (const Case c : {Case{"iv_len_0", 0, 16}, Case{"tag_len_3", 12, 3},
                         Case{"tag_len_0", 12, 0}, Case{"tag_len_17", 12, 17}}) {
        SCOPED_TRACE(c.name);
        // The tag buffer is larger than a real tag, so that the claimed length of 17 still lies
        // inside it for both the write and the read.
        Bytes out(msg.size()), tag(32, 0);
        EXPECT_EQ(aes_gcm_encrypt_mbedtls(msg.data(), len_of(msg), nullptr, 0, key.data(), 16,
                                          iv.data(), c.iv_len, out.data(), tag.data(), c.tag_len),
                  MBEDTLS_ERR_GCM_BAD_INPUT);
        // The tag is not a genuine one, yet the code must be the one for bad input and not the
        // authentication failure: the lengths are judged before the tag is compared.
        EXPECT_EQ(aes_gcm_decrypt_mbedtls(msg.data(), len_of(msg), nullptr, 0, tag.data(),
                                          c.tag_len, key.data(), 16, iv.data(), c.iv_len,
                                          out.data()),
                  MBEDTLS_ERR_GCM_BAD_INPUT);
    }
}

} // namespace
