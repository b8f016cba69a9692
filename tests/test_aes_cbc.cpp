// SPDX-License-Identifier: Apache-2.0

// AES-128-CBC operations: published vectors, chained calls, the in-place
// operations against the one-call ones, IV records, modes and failures.
#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using dctest::Bytes;

// "n" and 17 -> "n17", for test case names.
std::string label(const char *prefix, long long value)
{
    std::ostringstream s;
    s << prefix << value;
    return s.str();
}
using dctest::from_hex;
using dctest::to_hex;

// A record whose first 16 bytes are those of `block` and whose bytes 16..31
// carry a pattern that no cipher may read or change.
aes_keybuf record(const Bytes &block)
{
    // Longer input is cut to 16 bytes: a 32-byte key gives a record of its first half followed by
    // 0xD0 to 0xDF.
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(block.size(), 16));
    return dctest::key_record(Bytes(block.begin(), block.begin() + n), dctest::RecordTail::Marked);
}

// Prints all 32 bytes, so comparing two records this way also checks that the pattern in bytes
// 16..31 was not touched.
std::string hex_of(const aes_keybuf &r)
{
    return to_hex(r.buf, sizeof r.buf);
}

// The caller keeps from + n within b.size(), since nothing is checked here. A count of 0 gives
// empty Bytes.
Bytes slice(const Bytes &b, std::size_t from, std::size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// NIST SP 800-38A, F.2.1 (CBC-AES128.Encrypt) and F.2.2 (CBC-AES128.Decrypt).
const Bytes kNistKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kNistIv = from_hex("009e604a6e419cd6a010ed980eea3d8a");
const Bytes kNistPlain = from_hex("6bc1bee22e409f96e93d7e117393172a"
                                  "ae2d8a571e03ac9c9eb76fac45af8e51"
                                  "30c81c46a35ce411e5fbc1191a0a52ef"
                                  "f69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher = from_hex("7649abac8119b246cee98e9b12e9197d"
                                   "5086cb9b507219ee95db113a917678b2"
                                   "73bed6b8e3c1743b7116e69e22229516"
                                   "3ff1caa1681fac09120eca307586e1a7");

// One CBC pass through aes_cbc_encrypt_intface; returns its output and
// leaves the chaining value in *iv.
Bytes cbc_pass(const Bytes &in, const aes_keybuf &key, aes_keybuf *iv, int mode)
{
    Bytes out(in.size(), 0);
    const int len = static_cast<int>(in.size());
    // data() of an empty vector may be null, and the operations are expected to refuse a null
    // input. An empty pass therefore hands over the address of this byte.
    const unsigned char dummy = 0;
    // A failed expectation does not stop the helper, so the caller still gets an output of the
    // input's size to compare.
    EXPECT_EQ(
        aes_cbc_encrypt_intface(in.empty() ? &dummy : in.data(), out.data(), &len, &key, iv, mode),
        0);
    return out;
}

using OneCallFn = int (*)(const unsigned char *, unsigned char *, int *, const aes_keybuf *,
                          const aes_keybuf *);

// One call of a one-call CBC function over in, with room for `extra` bytes
// more than the input; the output cut to the length it reports.
Bytes one_call(OneCallFn fn, const Bytes &in, const aes_keybuf &key, const aes_keybuf &iv,
               std::size_t extra)
{
    Bytes out(in.size() + extra, 0);
    // len is the input length on entry and the output length on return, which is why out is
    // resized by it afterwards.
    int len = static_cast<int>(in.size());
    const unsigned char dummy = 0;
    EXPECT_EQ(fn(in.empty() ? &dummy : in.data(), out.data(), &len, &key, &iv), 0);
    out.resize(static_cast<std::size_t>(len));
    return out;
}

Bytes one_call_encrypt(const Bytes &in, const aes_keybuf &key, const aes_keybuf &iv)
{
    // Padding adds 1 to 16 bytes, so 16 bytes of extra room fit each length.
    return one_call(aes_tmp_encrypt_buf_nopadding_new, in, key, iv, 16);
}

Bytes one_call_decrypt(const Bytes &in, const aes_keybuf &key, const aes_keybuf &iv)
{
    // Decryption never returns more than it was given, so no extra room is needed.
    return one_call(aes_tmp_decrypt_buf_nopadding_new, in, key, iv, 0);
}

// --------------------------------------------------------------- NIST

TEST(CbcNist, OneCallPassEncryptsF21AndDecryptsF22)
{
    const aes_keybuf key = record(kNistKey);

    aes_keybuf iv = record(kNistIv);
    EXPECT_EQ(to_hex(cbc_pass(kNistPlain, key, &iv, 1)), to_hex(kNistCipher));
    // Bytes 48..63 are the fourth and last ciphertext block. Building the expected value with
    // record also checks that the pass kept the pattern in bytes 16..31.
    EXPECT_EQ(hex_of(iv), hex_of(record(slice(kNistCipher, 48, 16))))
        << "chaining value is the last ciphertext block written";

    // The pass above left its chaining value in iv, so decryption needs the starting IV again.
    iv = record(kNistIv);
    EXPECT_EQ(to_hex(cbc_pass(kNistCipher, key, &iv, 0)), to_hex(kNistPlain));
    EXPECT_EQ(hex_of(iv), hex_of(record(slice(kNistCipher, 48, 16))))
        << "chaining value is the last ciphertext block read";
}

// Every way of cutting the vector at block boundaries into consecutive calls
// gives the vector's bytes, in both directions.
TEST(CbcNist, ChainedCallsSplitAtEveryBlockBoundary)
{
    const aes_keybuf key = record(kNistKey);
    constexpr std::size_t blocks = 4; // the vector's 64 bytes
    ASSERT_EQ(kNistPlain.size(), blocks * 16);
    // Four blocks have three inner boundaries, hence 8 masks. Bit b - 1 asks for a cut after block
    // b: mask 5 cuts after blocks 1 and 3 and makes calls of 16, 32 and 16 bytes.
    for (unsigned mask = 0; mask < (1U << (blocks - 1)); ++mask) {
        for (int mode : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "cuts " << mask << " mode " << mode);
            const Bytes &in = mode == 1 ? kNistPlain : kNistCipher;
            const Bytes &want = mode == 1 ? kNistCipher : kNistPlain;
            // One record serves all calls of a split. Each call takes up the chaining value the
            // one before left in it; a new record per call would break the chain.
            aes_keybuf iv = record(kNistIv);
            Bytes got;
            std::size_t start = 0;
            for (std::size_t b = 1; b <= blocks; ++b) {
                // The last block closes the final part whatever the mask says, so no bytes are
                // left over.
                if (b == blocks || (mask & (1U << (b - 1))) != 0) {
                    const Bytes part = cbc_pass(slice(in, start, b * 16 - start), key, &iv, mode);
                    got.insert(got.end(), part.begin(), part.end());
                    start = b * 16;
                }
            }
            EXPECT_EQ(to_hex(got), to_hex(want));
        }
    }
}

TEST(CbcNist, MessageOperationsAddAndStripAFullPaddingBlock)
{
    const aes_keybuf key = record(kNistKey);
    const aes_keybuf iv = record(kNistIv);
    const Bytes ct = one_call_encrypt(kNistPlain, key, iv);
    // The 64 bytes already fill whole blocks, so the padding is a full block: 64 + 16 = 80.
    ASSERT_EQ(ct.size(), 80U);
    EXPECT_EQ(to_hex(slice(ct, 0, 64)), to_hex(kNistCipher));

    // The padding block is the sixteen bytes 0x10 chained on the last block.
    aes_keybuf chain = record(slice(kNistCipher, 48, 16));
    EXPECT_EQ(to_hex(cbc_pass(Bytes(16, 0x10), key, &chain, 1)), to_hex(slice(ct, 64, 16)));

    EXPECT_EQ(to_hex(one_call_decrypt(ct, key, iv)), to_hex(kNistPlain));

    Bytes buf = kNistPlain;
    // The in-place encryption writes its padding block behind the text, so the buffer must have
    // room for it before the call.
    buf.resize(80);
    int len = 64;
    ASSERT_EQ(aes_cbc_encrypt_intface_bypart(buf.data(), &len, &key, &iv), 0);
    ASSERT_EQ(len, 80);
    EXPECT_EQ(to_hex(buf), to_hex(ct));
    // len still holds the 80 that encryption stored, which is the ciphertext length decryption
    // needs.
    ASSERT_EQ(aes_cbc_decrypt_intface_bypart(buf.data(), &len, &key, &iv), 0);
    ASSERT_EQ(len, 64);
    EXPECT_EQ(to_hex(slice(buf, 0, 64)), to_hex(kNistPlain));
}

// F.2.2's plaintext happens to end in 0x10, which the message decryption
// takes for a full padding block: 48 bytes remain and the 16 behind them are
// cleared in the output. In place, those 16 keep their ciphertext.
TEST(CbcNist, DecryptionStripsWhatTheLastByteNames)
{
    const aes_keybuf key = record(kNistKey);
    const aes_keybuf iv = record(kNistIv);

    // The fill differs from 0, so bytes the call clears can be told from bytes it never wrote.
    Bytes out(64, 0x5A);
    int len = 64;
    ASSERT_EQ(aes_tmp_decrypt_buf_nopadding_new(kNistCipher.data(), out.data(), &len, &key, &iv),
              0);
    ASSERT_EQ(len, 48);
    EXPECT_EQ(to_hex(slice(out, 0, 48)), to_hex(slice(kNistPlain, 0, 48)));
    EXPECT_EQ(to_hex(slice(out, 48, 16)), to_hex(Bytes(16, 0)));

    // The same ciphertext, now decrypted in its own buffer, gives the same length but another
    // tail.
    Bytes buf = kNistCipher;
    len = 64;
    ASSERT_EQ(aes_cbc_decrypt_intface_bypart(buf.data(), &len, &key, &iv), 0);
    ASSERT_EQ(len, 48);
    EXPECT_EQ(to_hex(slice(buf, 0, 48)), to_hex(slice(kNistPlain, 0, 48)));
    EXPECT_EQ(to_hex(slice(buf, 48, 16)), to_hex(slice(kNistCipher, 48, 16)));
}

// ------------------------------------------------- mbed TLS vector files

struct CbcVector {
    std::string name;
    // Gives the direction: src is plaintext and dst ciphertext when true, the reverse when false.
    bool encrypt;
    Bytes key, iv, src, dst;
};

std::string test_name(std::string s)
{
    for (char &c : s) {
        // The cast keeps isalnum defined for characters with a negative value.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return s;
}

// The AES-128 CBC known answers of the dependency's own vector file.
std::vector<CbcVector> load_cbc_vectors()
{
    std::vector<CbcVector> out;
    for (const dctest::VectorCase &c :
         dctest::read_vector_file(dctest::mbedtls_suite_file("test_suite_aes.cbc.data"))) {
        // The five arguments are key, IV, input, expected output and expected result. A key of 32
        // hex digits is 16 bytes, which leaves out the longer AES keys, and a result of "0" leaves
        // out the cases that expect an error.
        const bool enc = c.function == "aes_encrypt_cbc";
        if ((!enc && c.function != "aes_decrypt_cbc") || c.args.size() != 5 ||
            c.args[0].size() != 32 || c.args[4] != "0") {
            continue;
        }
        out.push_back({test_name(c.description), enc, from_hex(c.args[0]), from_hex(c.args[1]),
                       from_hex(c.args[2]), from_hex(c.args[3])});
    }
    return out;
}

// The tests below loop over this list and would pass without checking a thing if it were empty or
// held one direction.
TEST(CbcVectors, FileYieldsBothDirections)
{
    const std::vector<CbcVector> v = load_cbc_vectors();
    EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](const CbcVector &c) { return c.encrypt; }));
    EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](const CbcVector &c) { return !c.encrypt; }));
}

TEST(CbcVectors, OneCallPassMatchesEveryCase)
{
    for (const CbcVector &c : load_cbc_vectors()) {
        SCOPED_TRACE(c.name);
        const aes_keybuf key = record(c.key);
        aes_keybuf iv = record(c.iv);
        EXPECT_EQ(to_hex(cbc_pass(c.src, key, &iv, c.encrypt ? 1 : 0)), to_hex(c.dst));
        const Bytes &ct = c.encrypt ? c.dst : c.src;
        // In both directions the chaining value is the last ciphertext block: the one written when
        // encrypting, the one read when decrypting.
        EXPECT_EQ(hex_of(iv), hex_of(record(slice(ct, ct.size() - 16, 16))));
    }
}

// The message operations, one-call and in place, give the vector's
// ciphertext as the blocks before the padding block, and undo it.
TEST(CbcVectors, MessageAndInPlaceOperationsMatchEveryCase)
{
    for (const CbcVector &c : load_cbc_vectors()) {
        SCOPED_TRACE(c.name);
        // Each case serves both directions here, so its two texts are first sorted into plaintext
        // and ciphertext.
        const Bytes &pt = c.encrypt ? c.src : c.dst;
        const Bytes &ct = c.encrypt ? c.dst : c.src;
        const aes_keybuf key = record(c.key);
        const aes_keybuf iv = record(c.iv);

        const Bytes one = one_call_encrypt(pt, key, iv);
        // The vector texts are whole blocks, so padding adds exactly 16 bytes. A failed length
        // stops the test before slice could reach past the end.
        ASSERT_EQ(one.size(), pt.size() + 16);
        EXPECT_EQ(to_hex(slice(one, 0, ct.size())), to_hex(ct));
        EXPECT_EQ(to_hex(one_call_decrypt(one, key, iv)), to_hex(pt));

        Bytes buf = pt;
        // The padding block has to overwrite the fill, as the whole buffer is compared with the
        // one-call result.
        buf.resize(pt.size() + 16, 0xEE);
        int len = static_cast<int>(pt.size());
        ASSERT_EQ(aes_cbc_encrypt_intface_bypart(buf.data(), &len, &key, &iv), 0);
        EXPECT_EQ(len, static_cast<int>(one.size()));
        EXPECT_EQ(to_hex(buf), to_hex(one));
        ASSERT_EQ(aes_cbc_decrypt_intface_bypart(buf.data(), &len, &key, &iv), 0);
        EXPECT_EQ(len, static_cast<int>(pt.size()));
        EXPECT_EQ(to_hex(slice(buf, 0, pt.size())), to_hex(pt));
    }
}

// The dependency's cases of a CBC pass over a partial block: every operation
// that takes ciphertext refuses it and changes nothing.
TEST(CbcVectors, InvalidLengthCasesFailAndChangeNothing)
{
    // Counts the cases that were used, so that a file without a matching one fails the test
    // instead of passing it.
    int seen = 0;
    for (const dctest::VectorCase &c :
         dctest::read_vector_file(dctest::mbedtls_suite_file("test_suite_aes.rest.data"))) {
        const bool enc = c.function == "aes_encrypt_cbc";
        if ((!enc && c.function != "aes_decrypt_cbc") || c.args.size() != 5 ||
            c.args[4] != "MBEDTLS_ERR_AES_INVALID_INPUT_LENGTH") {
            continue;
        }
        SCOPED_TRACE(c.description);
        ++seen;
        // The length is refused whatever the key; our records hold 128 bits.
        const aes_keybuf key = record(from_hex(c.args[0]));
        const aes_keybuf iv0 = record(from_hex(c.args[1]));
        const Bytes src = from_hex(c.args[2]);
        // Confirms that the case really holds a partial block, the reason for the refusal expected
        // below.
        ASSERT_NE(src.size() % 16, 0U);
        const int n = static_cast<int>(src.size());

        aes_keybuf iv = iv0;
        // The output is longer than the input and filled, so a write of a rounded-up last block
        // would show too.
        Bytes out(src.size() + 16, 0x77);
        EXPECT_EQ(aes_cbc_encrypt_intface(src.data(), out.data(), &n, &key, &iv, enc ? 1 : 0), -1);
        EXPECT_EQ(to_hex(out), to_hex(Bytes(src.size() + 16, 0x77)));
        EXPECT_EQ(hex_of(iv), hex_of(iv0));

        // Message encryption pads and so accepts lengths off the block size. Only the decryptions
        // take ciphertext and must refuse it.
        if (!enc) {
            int len = n;
            EXPECT_EQ(aes_tmp_decrypt_buf_nopadding_new(src.data(), out.data(), &len, &key, &iv),
                      -1);
            EXPECT_EQ(len, n);
            EXPECT_EQ(to_hex(out), to_hex(Bytes(src.size() + 16, 0x77)));

            Bytes buf = src;
            // len is still n after the refused call above, so it can be passed on.
            EXPECT_EQ(aes_cbc_decrypt_intface_bypart(buf.data(), &len, &key, &iv), -1);
            EXPECT_EQ(len, n);
            EXPECT_EQ(to_hex(buf), to_hex(src));
        }
    }
    EXPECT_GT(seen, 0) << "the vector file holds no invalid-length CBC case";
}

// --------------------------------------------- in place against one call

const aes_keybuf kKey = record(from_hex("009e604a6e419cd6a010ed980eea3d8a"));
const aes_keybuf kIv = record(from_hex("f094df3ececc6422e0769bf7d1c7002e"));

class CbcInPlace : public testing::TestWithParam<int> {};

TEST_P(CbcInPlace, EncryptsLikeOneCallAndDecryptsBack)
{
    const int n = GetParam();
    // The seed depends on the length, so the lengths do not share one byte sequence.
    const Bytes pt = dctest::pseudo_random_bytes(static_cast<std::size_t>(n),
                                                 static_cast<std::uint32_t>(n) + 99);
    const aes_keybuf key = kKey;
    const aes_keybuf iv = kIv;

    Bytes buf = pt;
    // Padding takes at most 16 of the 32 added bytes, so at least 16 guard bytes remain behind the
    // ciphertext for each length.
    buf.resize(pt.size() + 32, 0xEE); // room for the padding, then a guard
    int len = n;
    ASSERT_EQ(aes_cbc_encrypt_intface_bypart(buf.data(), &len, &key, &iv), 0);
    EXPECT_EQ(hex_of(key), hex_of(kKey));
    EXPECT_EQ(hex_of(iv), hex_of(kIv)) << "the caller's IV record is left as it was";
    // This is where the two forms differ: for no input the in-place call leaves length 0, while
    // the one-call operation produces one block of padding.
    if (n == 0) {
        EXPECT_EQ(len, 0) << "an empty buffer gains no padding block";
        EXPECT_EQ(to_hex(buf), to_hex(Bytes(32, 0xEE)));
    } else {
        const Bytes one = one_call_encrypt(pt, key, iv);
        // Rounds up to the next multiple of 16, adding a full block when already on one: 17 gives
        // 17 + 16 - 1 = 32, and 16 gives 32 as well.
        ASSERT_EQ(len, n + 16 - n % 16);
        EXPECT_EQ(to_hex(slice(buf, 0, static_cast<std::size_t>(len))), to_hex(one));
    }
    EXPECT_EQ(to_hex(slice(buf, static_cast<std::size_t>(len), 16)), to_hex(Bytes(16, 0xEE)))
        << "nothing is written behind the ciphertext";

    ASSERT_EQ(aes_cbc_decrypt_intface_bypart(buf.data(), &len, &key, &iv), 0);
    EXPECT_EQ(hex_of(iv), hex_of(kIv));
    ASSERT_EQ(len, n);
    EXPECT_EQ(to_hex(slice(buf, 0, pt.size())), to_hex(pt));
}

// Offsets of the output from the input, every one from a full block beyond
// either end of the longer of the two ranges; above 1000 bytes every seventh
// and the first two blocks either side of "same start".
std::vector<long> overlap_offsets(std::size_t span)
{
    // For a span of 16 the offsets run from -32 to 32, from an output that ends one block before
    // the input range to one that starts a block behind it.
    const long reach = static_cast<long>(span) + 16;
    const long step = span > 1000 ? 7 : 1;
    std::vector<long> v;
    for (long d = -reach; d <= reach; ++d) {
        // The remainder of a negative multiple is 0 too, so the step works on both sides. The
        // second test keeps the close offsets, where the ranges overlap by nearly all their bytes.
        if (d % step == 0 || (d >= -32 && d <= 32)) {
            v.push_back(d);
        }
    }
    return v;
}

// Runs op with its input at `in_at` and its output at `in_at + d` in one
// buffer and checks the whole buffer: the output region holds `want`, the
// input bytes it does not cover are as they were, all else keeps its fill.
template <typename Op>
void expect_overlap_gives(const Bytes &in, const Bytes &want, Op op, const char *what)
{
    const std::size_t span = std::max(in.size(), want.size());
    // The lowest output starts at span + 32 - (span + 16) = 16, and the highest ends at 3 * span +
    // 48 in a buffer of 3 * span + 64. So 16 fill bytes remain at either end to show a stray
    // write.
    const std::size_t in_at = span + 32;
    for (const long d : overlap_offsets(span)) {
        Bytes buf(3 * span + 64, 0x3C);
        std::copy(in.begin(), in.end(), buf.begin() + static_cast<long>(in_at));
        // Taken after the input is in place and before want is laid over it, so input bytes
        // outside the output keep their value in the expectation.
        Bytes expect = buf;
        // A negative d wraps in the cast, and the unsigned addition wraps back: 48 with d = -16
        // gives 32.
        const std::size_t out_at = in_at + static_cast<std::size_t>(d);
        std::copy(want.begin(), want.end(), expect.begin() + static_cast<long>(out_at));
        op(buf.data() + in_at, buf.data() + out_at);
        if (buf != expect) {
            ADD_FAILURE() << what << ": output at input " << (d < 0 ? "" : "+") << d
                          << " differs from separate buffers";
            // One failing offset is enough; going on could print a failure for each of thousands.
            return;
        }
    }
}

// The one-call operations give the bytes of separate buffers however the
// output overlaps the input.
TEST_P(CbcInPlace, OneCallOperationsOnOverlappingBuffersMatchSeparateBuffers)
{
    const int n = GetParam();
    const Bytes pt =
        dctest::pseudo_random_bytes(static_cast<std::size_t>(n), static_cast<std::uint32_t>(n) + 7);
    // one_call works on two separate vectors, so this ciphertext is the reference for the
    // overlapping runs.
    const Bytes ct = one_call_encrypt(pt, kKey, kIv);
    // The decryption clears the padding bytes behind the plaintext.
    Bytes pt_out = pt;
    // Extends the expected output to the ciphertext's length, for instance 17 bytes of text and 15
    // zeros for n = 17.
    pt_out.resize(ct.size(), 0);

    expect_overlap_gives(
        pt, ct,
        [&](const unsigned char *in, unsigned char *out) {
            // Set again for each offset, because the call replaces it with the output length.
            int len = n;
            EXPECT_EQ(aes_tmp_encrypt_buf_nopadding_new(in, out, &len, &kKey, &kIv), 0);
            EXPECT_EQ(len, static_cast<int>(ct.size()));
        },
        "message encryption");
    expect_overlap_gives(
        ct, pt_out,
        [&](const unsigned char *in, unsigned char *out) {
            int len = static_cast<int>(ct.size());
            EXPECT_EQ(aes_tmp_decrypt_buf_nopadding_new(in, out, &len, &kKey, &kIv), 0);
            EXPECT_EQ(len, n);
        },
        "message decryption");

    // A pass over whole blocks, also leaving the same chaining value.
    const Bytes blocks = slice(ct, 0, ct.size() - 16);
    // The same bytes are the input in both directions; for mode 1 they are just data. For n below
    // 16 the ciphertext is one block, so blocks is empty and the pass runs over no bytes.
    for (const int mode : {1, 0}) {
        aes_keybuf chain = kIv;
        const Bytes want = cbc_pass(blocks, kKey, &chain, mode);
        const std::string want_chain = hex_of(chain);
        expect_overlap_gives(
            blocks, want,
            [&](const unsigned char *in, unsigned char *out) {
                // Each offset starts from the same IV, since the pass overwrites its record and
                // the final value is compared with want_chain.
                aes_keybuf iv = kIv;
                const int len = static_cast<int>(blocks.size());
                EXPECT_EQ(aes_cbc_encrypt_intface(in, out, &len, &kKey, &iv, mode), 0);
                EXPECT_EQ(hex_of(iv), want_chain);
            },
            mode == 1 ? "encryption pass" : "decryption pass");
    }
}

// Lengths on and beside multiples of 16 and 128, then two long ones. 1000 bytes become 1008 of
// ciphertext, so the message operations try the thinned offsets while the pass over 992 bytes
// tries each one.
INSTANTIATE_TEST_SUITE_P(Lengths, CbcInPlace,
                         testing::Values(0, 1, 15, 16, 17, 127, 128, 129, 143, 144, 255, 256, 257,
                                         1000, 4099),
                         [](const testing::TestParamInfo<int> &i) { return label("n", i.param); });

// --------------------------------------- what the last byte names, in place

struct LastByteCase {
    // Must be a multiple of 16, as the text is encrypted by a pass without padding.
    int len;
    unsigned char last;
};

// The byte is printed as a number; streamed as unsigned char it would appear as a character.
void PrintTo(const LastByteCase &c, std::ostream *os)
{
    *os << "len=" << c.len << " last=" << int{c.last};
}

class CbcLastByte : public testing::TestWithParam<LastByteCase> {};

// Ciphertext of a plaintext that ends in a chosen byte: both decryptions cut
// what it names (1..16) or keep everything (0, above 16). The one-call output
// clears the cut bytes; in place they keep the ciphertext they held.
TEST_P(CbcLastByte, BothDecryptionsCutTheSameBytes)
{
    const LastByteCase c = GetParam();
    Bytes pt = dctest::pseudo_random_bytes(static_cast<std::size_t>(c.len), 21U + c.last);
    pt.back() = c.last;
    aes_keybuf chain = kIv;
    // The pass adds no padding, so the chosen byte stays the last one of the final block. Message
    // encryption would put its own padding behind it.
    const Bytes ct = cbc_pass(pt, kKey, &chain, 1);
    // The last byte alone decides. With 5 and a length of 16, 11 bytes are kept, although the four
    // bytes before the last are pseudo-random and not fives.
    const int cut = c.last >= 1 && c.last <= 16 ? c.last : 0;
    const std::size_t kept = pt.size() - static_cast<std::size_t>(cut);

    Bytes out(ct.size(), 0x66);
    int len = c.len;
    ASSERT_EQ(aes_tmp_decrypt_buf_nopadding_new(ct.data(), out.data(), &len, &kKey, &kIv), 0);
    ASSERT_EQ(len, static_cast<int>(kept));
    EXPECT_EQ(to_hex(slice(out, 0, kept)), to_hex(slice(pt, 0, kept)));
    // When nothing is cut both sides are empty, and the comparison of the kept bytes above covers
    // the whole output.
    EXPECT_EQ(to_hex(slice(out, kept, static_cast<std::size_t>(cut))),
              to_hex(Bytes(static_cast<std::size_t>(cut), 0)));

    Bytes buf = ct;
    len = c.len;
    ASSERT_EQ(aes_cbc_decrypt_intface_bypart(buf.data(), &len, &kKey, &kIv), 0);
    ASSERT_EQ(len, static_cast<int>(kept));
    EXPECT_EQ(to_hex(slice(buf, 0, kept)), to_hex(slice(pt, 0, kept)));
    // The tail is compared with ct, not with zeros: the in-place call leaves there what the buffer
    // held before.
    EXPECT_EQ(to_hex(slice(buf, kept, static_cast<std::size_t>(cut))),
              to_hex(slice(ct, kept, static_cast<std::size_t>(cut))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CbcLastByte, testing::ValuesIn([] {
        std::vector<LastByteCase> v;
        for (int len : {16, 128, 144, 272}) {
            // 0x10 is the largest value that cuts and 0x11 the first that does not; 0x80 and 0xFF
            // have the top bit set.
            for (unsigned char last : {0x00, 0x01, 0x05, 0x10, 0x11, 0x80, 0xFF}) {
                v.push_back({len, last});
            }
        }
        return v;
    }()),
    [](const testing::TestParamInfo<LastByteCase> &i) {
        // The byte converts to a number on the way into label, so the name reads len16_last5.
        return label("len", i.param.len) + label("_last", i.param.last);
    });

// -------------------------------------------------------------- threads

// The operations keep no shared state: threads on distinct buffers get the
// same bytes as one thread.
TEST(CbcThreads, ConcurrentCallsOnDistinctBuffersAgree)
{
    const Bytes pt = dctest::pseudo_random_bytes(1000, 31);
    const Bytes want = one_call_encrypt(pt, kKey, kIv);
    // The threads only count their failures; the one expectation is made after they have ended.
    std::atomic<int> bad{0};
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // pt, want, the key and the IV are shared but only read. The working buffer and its length
        // belong to each round.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                Bytes buf = pt;
                buf.resize(want.size());
                int len = static_cast<int>(pt.size());
                // The order matters: decryption runs only after the ciphertext has matched, and
                // len is compared once decryption has replaced 1008 with the text length.
                if (aes_cbc_encrypt_intface_bypart(buf.data(), &len, &kKey, &kIv) != 0 ||
                    buf != want ||
                    aes_cbc_decrypt_intface_bypart(buf.data(), &len, &kKey, &kIv) != 0 ||
                    len != static_cast<int>(pt.size()) ||
                    !std::equal(pt.begin(), pt.end(), buf.begin())) {
                    ++bad;
                }
            }
        });
    }
    // The threads hold references to locals of this test, so they must end before it returns, and
    // before bad is read.
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

// ------------------------------------------------ chained message calls

// A message spread over several calls of the pass with one chaining record,
// the last part through the message operation, equals one message call.
TEST(CbcChained, PartsThenLastPartEqualOneMessageCall)
{
    // The text is 149 bytes, nine blocks and 5 bytes more, and its message ciphertext is 160
    // bytes.
    const Bytes pt = dctest::pseudo_random_bytes(16 * 9 + 5, 3);
    const Bytes whole = one_call_encrypt(pt, kKey, kIv);
    // Cuts lie on block boundaries from 0 to 144, as the pass takes whole blocks only. At 0 the
    // pass is empty and leaves the IV, so the message call does all the work.
    for (std::size_t cut = 0; cut <= pt.size() - pt.size() % 16; cut += 16) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        aes_keybuf chain = kIv;
        Bytes got = cbc_pass(slice(pt, 0, cut), kKey, &chain, 1);
        // chain now holds the last ciphertext block of the first part and serves as the IV of the
        // rest. At cut 144 the remaining 5 bytes become one padded block.
        const Bytes last = one_call_encrypt(slice(pt, cut, pt.size() - cut), kKey, chain);
        got.insert(got.end(), last.begin(), last.end());
        EXPECT_EQ(to_hex(got), to_hex(whole));

        // Decryption starts from the original IV again; the pass above has moved chain on.
        chain = kIv;
        Bytes back = cbc_pass(slice(whole, 0, cut), kKey, &chain, 0);
        // The rest includes the padding block, so the message call can strip it: at cut 144 it
        // gets 16 bytes and returns 5.
        const Bytes rest = one_call_decrypt(slice(whole, cut, whole.size() - cut), kKey, chain);
        back.insert(back.end(), rest.begin(), rest.end());
        EXPECT_EQ(to_hex(back), to_hex(pt));
    }
}

// --------------------------------------------------- records and modes

TEST(CbcRecords, MessageOperationsLeaveTheIvRecordAsItWas)
{
    const Bytes pt = dctest::pseudo_random_bytes(200, 5);
    const aes_keybuf key = kKey;
    const aes_keybuf iv = kIv;

    // 200 bytes pad to 208, so 8 bytes of the buffer stay spare. len carries the 208 into the
    // decryption below and comes back as 200.
    Bytes ct(216);
    int len = 200;
    ASSERT_EQ(aes_tmp_encrypt_buf_nopadding_new(pt.data(), ct.data(), &len, &key, &iv), 0);
    EXPECT_EQ(hex_of(iv), hex_of(kIv));
    Bytes back(216);
    ASSERT_EQ(aes_tmp_decrypt_buf_nopadding_new(ct.data(), back.data(), &len, &key, &iv), 0);
    EXPECT_EQ(hex_of(iv), hex_of(kIv));
    EXPECT_EQ(hex_of(key), hex_of(kKey));
    EXPECT_EQ(len, 200);
}

TEST(CbcRecords, PassKeepsBytes16To31AndIgnoresThemInTheKey)
{
    const Bytes pt = dctest::pseudo_random_bytes(48, 6);
    aes_keybuf iv = kIv;
    const Bytes ct = cbc_pass(pt, kKey, &iv, 1);
    // The third of three blocks starts at byte 32. The pattern that record puts behind it is what
    // kIv held there before the pass.
    aes_keybuf want = record(slice(ct, 32, 16));
    EXPECT_EQ(hex_of(iv), hex_of(want));

    // Other bytes 16..31 in either record change nothing.
    aes_keybuf key2 = kKey;
    aes_keybuf iv2 = kIv;
    std::memset(key2.buf + 16, 0x00, 16);
    std::memset(iv2.buf + 16, 0xFF, 16);
    // The key tail is now zeros and the IV tail 0xFF, yet the ciphertext must be the same; the
    // next check shows that the IV tail also survives the pass.
    EXPECT_EQ(to_hex(cbc_pass(pt, key2, &iv2, 1)), to_hex(ct));
    EXPECT_EQ(to_hex(iv2.buf + 16, 16), to_hex(Bytes(16, 0xFF)));
    // By now iv2 holds a chaining value. Both calls use it, so the tail of the key is the one
    // difference between them.
    EXPECT_EQ(to_hex(one_call_encrypt(pt, key2, iv2)), to_hex(one_call_encrypt(pt, kKey, iv2)));
}

TEST(CbcRecords, ZeroLengthPassLeavesTheIvRecord)
{
    aes_keybuf iv = kIv;
    const unsigned char in[16] = {};
    unsigned char out[16];
    // The fill shows that a pass of length 0 writes no output.
    std::memset(out, 0x33, sizeof out);
    const int len = 0;
    EXPECT_EQ(aes_cbc_encrypt_intface(in, out, &len, &kKey, &iv, 1), 0);
    EXPECT_EQ(hex_of(iv), hex_of(kIv));
    EXPECT_EQ(to_hex(out, 16), to_hex(Bytes(16, 0x33)));
}

TEST(CbcRecords, EmptyMessageEncryptsToOnePaddingBlock)
{
    aes_keybuf chain = kIv;
    // The expected block comes from the pass, which adds nothing itself: an empty message pads to
    // sixteen bytes of 0x10.
    const Bytes want = cbc_pass(Bytes(16, 0x10), kKey, &chain, 1);
    // Gives the empty message an address that is not null, since a null input is an error even
    // here in cbc_pass's reasoning.
    const unsigned char in = 0;
    Bytes out(16, 0);
    int len = 0;
    ASSERT_EQ(aes_tmp_encrypt_buf_nopadding_new(&in, out.data(), &len, &kKey, &kIv), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(to_hex(out), to_hex(want));
}

class CbcMode : public testing::TestWithParam<int> {};

TEST_P(CbcMode, EveryModeButOneDecrypts)
{
    // A fresh record for each mode, because the pass changes it.
    aes_keybuf iv = record(kNistIv);
    EXPECT_EQ(to_hex(cbc_pass(kNistCipher, record(kNistKey), &iv, GetParam())), to_hex(kNistPlain));
}

INSTANTIATE_TEST_SUITE_P(Modes, CbcMode, testing::Values(0, 2, -1, INT_MIN, INT_MAX),
                         [](const testing::TestParamInfo<int> &i) {
                             switch (i.param) {
                             case INT_MIN:
                                 return std::string("int_min");
                             case INT_MAX:
                                 return std::string("int_max");
                             // Test names may hold letters, digits and underscores, so the minus
                             // sign of label's "m-1" would not do; the two limits get words as
                             // well.
                             case -1:
                                 return std::string("minus1");
                             default:
                                 return label("m", i.param);
                             }
                         });

// ------------------------------------------------------------ wrong key

// Under a wrong key the last decrypted byte is noise: 1..16 strips that many
// bytes (cleared), anything else leaves the length; both report success.
TEST(CbcWrongKey, StripsOnlyWhatTheLastByteNames)
{
    const Bytes pt = dctest::pseudo_random_bytes(64, 8);
    const Bytes ct = one_call_encrypt(pt, kKey, kIv);
    // The two flags make sure that both outcomes were met; without them the test could pass having
    // seen just one.
    bool saw_strip = false;
    bool saw_keep = false;
    // About one byte value in 16 lies in 1..16, so the strip case turns up long before 400 seeds.
    // The seeds are fixed, so each run tries the same keys.
    for (std::uint32_t seed = 1; seed < 400 && !(saw_strip && saw_keep); ++seed) {
        const aes_keybuf wrong = record(dctest::pseudo_random_bytes(16, seed));
        aes_keybuf chain = kIv;
        // The pass strips nothing, so raw shows the full decryption and its last byte tells what
        // the message call must do with the same key.
        const Bytes raw = cbc_pass(ct, wrong, &chain, 0);
        const int last = raw.back();

        Bytes out(ct.size(), 0x99);
        int len = static_cast<int>(ct.size());
        ASSERT_EQ(aes_tmp_decrypt_buf_nopadding_new(ct.data(), out.data(), &len, &wrong, &kIv), 0);
        if (last >= 1 && last <= 16) {
            saw_strip = true;
            // The ciphertext of 64 bytes is 80 long; a last byte of 3 would leave 77 and clear
            // bytes 77..79.
            ASSERT_EQ(len, static_cast<int>(ct.size()) - last);
            EXPECT_EQ(to_hex(slice(out, 0, static_cast<std::size_t>(len))),
                      to_hex(slice(raw, 0, static_cast<std::size_t>(len))));
            EXPECT_EQ(
                to_hex(slice(out, static_cast<std::size_t>(len), static_cast<std::size_t>(last))),
                to_hex(Bytes(static_cast<std::size_t>(last), 0)));
        } else {
            saw_keep = true;
            ASSERT_EQ(len, static_cast<int>(ct.size()));
            EXPECT_EQ(to_hex(out), to_hex(raw));
        }
    }
    EXPECT_TRUE(saw_strip && saw_keep);
}

// -------------------------------------------------- partial blocks refused

class CbcPartialBlock : public testing::TestWithParam<int> {};

TEST_P(CbcPartialBlock, CiphertextOperationsFailWithNothingChanged)
{
    const int n = GetParam();
    // A negative n still gets 16 real bytes of buffer, so a call that did touch memory would show
    // up in the comparison.
    const Bytes in = dctest::pseudo_random_bytes(static_cast<std::size_t>(std::max(n, 0)) + 16, 11);
    const Bytes fill(in.size(), 0x42);

    for (int mode : {1, 0}) {
        aes_keybuf iv = kIv;
        Bytes out = fill;
        // The length goes in through a pointer to const, so there is no changed length to check
        // for the pass.
        EXPECT_EQ(aes_cbc_encrypt_intface(in.data(), out.data(), &n, &kKey, &iv, mode), -1);
        EXPECT_EQ(to_hex(out), to_hex(fill)) << "mode " << mode;
        EXPECT_EQ(hex_of(iv), hex_of(kIv)) << "mode " << mode;
    }

    Bytes out = fill;
    int len = n;
    EXPECT_EQ(aes_tmp_decrypt_buf_nopadding_new(in.data(), out.data(), &len, &kKey, &kIv), -1);
    EXPECT_EQ(len, n);
    EXPECT_EQ(to_hex(out), to_hex(fill));

    Bytes buf = in;
    len = n;
    EXPECT_EQ(aes_cbc_decrypt_intface_bypart(buf.data(), &len, &kKey, &kIv), -1);
    EXPECT_EQ(len, n);
    // Checks the whole buffer: a long input such as 300 bytes must be refused up front and not
    // after its leading whole blocks were overwritten.
    EXPECT_EQ(to_hex(buf), to_hex(in)) << "no piece is decrypted before the refusal";
}

// -16 is a multiple of 16 and still has to be refused, so a test of the remainder alone would not
// pass here.
INSTANTIATE_TEST_SUITE_P(Lengths, CbcPartialBlock,
                         testing::Values(1, 15, 17, 20, 127, 129, 300, -16, -1),
                         [](const testing::TestParamInfo<int> &i) {
                             // The sign is spelled out because a minus is not allowed in a test
                             // name.
                             return i.param < 0 ? label("minus", -i.param) : label("n", i.param);
                         });

// ------------------------------------------------------------ null pointers

struct NullCase {
    const char *name;
    // Each flag makes one argument null; the output and length pointers stay valid in each case.
    bool null_in, null_key, null_iv;
};

void PrintTo(const NullCase &c, std::ostream *os)
{
    *os << "null " << c.name;
}

class CbcNull : public testing::TestWithParam<NullCase> {};

TEST_P(CbcNull, OneCallOperationsFailBeforeWriting)
{
    const NullCase &c = GetParam();
    const Bytes in = dctest::pseudo_random_bytes(32, 12);
    const unsigned char *pin = c.null_in ? nullptr : in.data();
    const aes_keybuf *pkey = c.null_key ? nullptr : &kKey;
    aes_keybuf iv = kIv;
    aes_keybuf *piv = c.null_iv ? nullptr : &iv;
    // 32 bytes of input pad to 48, so the buffer has room for the padded result if a call wrote it
    // by mistake.
    const Bytes fill(48, 0x24);

    Bytes out = fill;
    // The pass reads this length without changing it; the message operations below get len, which
    // they could change.
    const int n = 32;
    EXPECT_EQ(aes_cbc_encrypt_intface(pin, out.data(), &n, pkey, piv, 1), -1);
    EXPECT_EQ(aes_cbc_encrypt_intface(pin, out.data(), &n, pkey, piv, 0), -1);
    int len = 32;
    EXPECT_EQ(aes_tmp_encrypt_buf_nopadding_new(pin, out.data(), &len, pkey, piv), -1);
    EXPECT_EQ(len, 32);
    // The refused encryption must have left len at 32, which is then a whole-block length for
    // decryption.
    EXPECT_EQ(aes_tmp_decrypt_buf_nopadding_new(pin, out.data(), &len, pkey, piv), -1);
    EXPECT_EQ(len, 32);
    EXPECT_EQ(to_hex(out), to_hex(fill));
    EXPECT_EQ(hex_of(iv), hex_of(kIv));
}

INSTANTIATE_TEST_SUITE_P(
    Pointers, CbcNull,
    testing::Values(NullCase{"in", true, false, false}, NullCase{"key", false, true, false},
                    NullCase{"iv", false, false, true}, NullCase{"all", true, true, true}),
    [](const testing::TestParamInfo<NullCase> &i) { return std::string(i.param.name); });

// The in-place operations pass a piece's failure on; lengths under and over
// one piece reach the pass and the message operations respectively.
TEST(CbcNullInPlace, NullBufferOrKeyFails)
{
    for (int n : {16, 128, 144, 400}) {
        SCOPED_TRACE(n);
        // One variable serves all four calls; each refusal has to leave it at n for the next call
        // to mean anything.
        int len = n;
        EXPECT_EQ(aes_cbc_encrypt_intface_bypart(nullptr, &len, &kKey, &kIv), -1);
        EXPECT_EQ(len, n);
        EXPECT_EQ(aes_cbc_decrypt_intface_bypart(nullptr, &len, &kKey, &kIv), -1);
        EXPECT_EQ(len, n);

        // Room for a full padding block, so encryption has no cause to fail other than the null
        // key.
        Bytes buf(static_cast<std::size_t>(n) + 16, 0x31);
        const Bytes before = buf;
        EXPECT_EQ(aes_cbc_encrypt_intface_bypart(buf.data(), &len, nullptr, &kIv), -1);
        EXPECT_EQ(len, n);
        EXPECT_EQ(aes_cbc_decrypt_intface_bypart(buf.data(), &len, nullptr, &kIv), -1);
        EXPECT_EQ(len, n);
        EXPECT_EQ(to_hex(buf), to_hex(before));
    }
    int len = 0;
    EXPECT_EQ(aes_cbc_encrypt_intface_bypart(nullptr, &len, &kKey, &kIv), 0)
        << "an empty buffer is not read";
    EXPECT_EQ(aes_cbc_decrypt_intface_bypart(nullptr, &len, &kKey, &kIv), 0);
    EXPECT_EQ(len, 0);
}

TEST(CbcNullInPlace, UnpaddableLengthsFail)
{
    // INT_MAX and INT_MAX - 15 both pad to 2147483648, one more than an int holds. The buffers
    // have just 16 bytes, so the length must be refused before any data is read or written.
    for (int n : {-1, -16, INT_MIN, INT_MAX, INT_MAX - 15}) {
        SCOPED_TRACE(n);
        unsigned char buf[16] = {};
        int len = n;
        EXPECT_EQ(aes_cbc_encrypt_intface_bypart(buf, &len, &kKey, &kIv), -1);
        EXPECT_EQ(len, n);
        Bytes out(16, 0);
        EXPECT_EQ(aes_tmp_encrypt_buf_nopadding_new(buf, out.data(), &len, &kKey, &kIv), -1);
        EXPECT_EQ(len, n);
    }
}

// ------------------------------------------------------ independent peer

// The message encryption is standard CBC with PKCS #7 padding: compare it
// with Debian's python3-cryptography for a range of lengths.
TEST(CbcPeer, MessageEncryptionMatchesPythonCryptography)
{
    const std::string py = "/usr/bin/python3";
    // Both a missing interpreter and a missing module give a status other than 0, and the test is
    // then skipped.
    if (dctest::run_command(py + " -c 'import cryptography' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-cryptography is not installed";
    }
    const int lengths[] = {0, 1, 15, 16, 17, 100, 128, 129, 1000};
    std::ostringstream script;
    // The script takes key and IV as its first two arguments, drops the leading x of each message
    // and prints one line of upper-case hex per message, the form to_hex gives. PKCS7 takes the
    // block size in bits, so 128 means 16 bytes.
    script << "import sys\n"
              "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
              "from cryptography.hazmat.primitives import padding\n"
              "k = bytes.fromhex(sys.argv[1]); iv = bytes.fromhex(sys.argv[2])\n"
              "for h in sys.argv[3:]:\n"
              "    p = padding.PKCS7(128).padder(); m = p.update(bytes.fromhex(h[1:])) + "
              "p.finalize()\n"
              "    e = Cipher(algorithms.AES(k), modes.CBC(iv)).encryptor()\n"
              "    print((e.update(m) + e.finalize()).hex().upper())\n";
    // The script holds newlines, brackets and semicolons, so it is quoted to reach the interpreter
    // as one argument. The key and IV are plain hex and need no quoting; only their first 16 bytes
    // are sent.
    std::string cmd = py + " -c " + dctest::shell_quote(script.str()) + " " + to_hex(kKey.buf, 16) +
                      " " + to_hex(kIv.buf, 16);
    std::vector<Bytes> msgs;
    for (int n : lengths) {
        msgs.push_back(dctest::pseudo_random_bytes(static_cast<std::size_t>(n), 40U + n));
        cmd += " x" + to_hex(msgs.back()); // leading x keeps empty messages as arguments
    }
    std::string out;
    ASSERT_EQ(dctest::run_command(cmd, &out), 0) << out;
    std::istringstream lines(out);
    // The script answers in argument order, so lines and messages pair up one to one. Fewer lines
    // than messages fail the getline check.
    for (const Bytes &m : msgs) {
        std::string want;
        ASSERT_TRUE(std::getline(lines, want));
        EXPECT_EQ(to_hex(one_call_encrypt(m, kKey, kIv)), want) << "length " << m.size();
    }
}

} // namespace
