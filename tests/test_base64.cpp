// SPDX-License-Identifier: Apache-2.0

// b64_encode / b64_decode: published vectors, the room and group rules, the
// trimming, and the precondition assertions.
#include "devcrypt.h"
#include "test_support.h"

#include <mbedtls/base64.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using dctest::PrintTo;

using dctest::Bytes;

// Encodes into a buffer of exactly the room the encoder asks for.
std::string encode(const Bytes &b)
{
    // Four characters for each started group of three bytes, plus the terminator: 4 bytes give 4 *
    // 2 + 1 = 9. An empty input still gives a buffer of one, which keeps the encoder's dstlen > 0
    // precondition.
    std::vector<char> out(4 * ((b.size() + 2) / 3) + 1, '#');
    const int n =
        b64_encode(out.data(), static_cast<int>(out.size()), b.data(), static_cast<int>(b.size()));
    EXPECT_GE(n, 0);
    // The check above is not fatal, so a result of -1 still gets here. Cast to size_t it would
    // become a huge length, hence the empty string on failure.
    return n < 0 ? std::string() : std::string(out.data(), static_cast<std::size_t>(n));
}

// Fill byte for decode buffers. It is not zero, so a stray terminator behind the decoded bytes
// shows up as a change.
constexpr unsigned char kCanary = 0xA5;

// True when every byte of b from `from` on still holds the canary.
bool canary_from(const Bytes &b, std::size_t from)
{
    // The start is clamped to the buffer size, since an iterator past the end is undefined. An
    // empty range counts as intact.
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(std::min(from, b.size())), b.end(),
                       [](unsigned char c) { return c == kCanary; });
}

// Decodes a text with its length given, into a buffer of the smallest size
// the decoder accepts; returns the decoder's result. On success no byte at
// or past the result may have changed.
int decode(const std::string &text, Bytes *out)
{
    // The division comes first, so only whole groups count: 8 characters give 7 bytes of room, 6
    // characters give 4, an empty text gives 1. Since assign replaces the old contents, callers
    // can pass the same vector again.
    out->assign(text.size() / 4 * 3 + 1, kCanary);
    const int n = b64_decode(out->data(), static_cast<int>(out->size()), text.data(),
                             static_cast<int>(text.size()));
    // This has to run before the resize below, which cuts off the very bytes it looks at. After a
    // failed decode the buffer contents are not checked.
    if (n >= 0) {
        EXPECT_TRUE(canary_from(*out, static_cast<std::size_t>(n)))
            << "bytes past the result changed";
    }
    // A failed decode leaves the vector empty, so a caller that compares it can't mistake canary
    // bytes for output.
    out->resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return n;
}

std::vector<dctest::VectorCase> base64_vectors()
{
    return dctest::read_vector_file(dctest::mbedtls_suite_file("test_suite_base64.data"));
}

// The RFC 4648 vectors and the other known answers of the mbed TLS suite.
// Their encode rows give the buffer size, and the room rule is the same: one
// byte for the terminator beyond the text, else too small.
TEST(Base64Vectors, EncodeRowsGiveTextAndRoomRule)
{
    // Counts the rows really used. Without the check after the loop, a file with no matching rows
    // would let the test pass having compared nothing.
    int used = 0;
    for (const auto &c : base64_vectors()) {
        Bytes src;
        // The two row kinds differ only in how the source is written, as plain text or as hex
        // digits. For both, args[1] is the expected text, args[2] the buffer size and args[3] the
        // expected status.
        if (c.function == "mbedtls_base64_encode") {
            src = dctest::bytes_of(c.args[0]);
        } else if (c.function == "base64_encode_hex") {
            src = dctest::from_hex(c.args[0]);
        } else {
            continue;
        }
        const std::string &text = c.args[1];
        const int size = std::stoi(c.args[2]);
        const bool ok = c.args[3] == "0";
        if (size <= 0) {
            continue; // a zero-sized buffer is a precondition failure here
        }
        SCOPED_TRACE(c.description);
        // The buffer is as large as the row says and prefilled, so a refused encode can be shown
        // to have left every character alone.
        std::vector<char> out(static_cast<std::size_t>(size), '#');
        const int n = b64_encode(out.data(), size, src.data(), static_cast<int>(src.size()));
        if (ok) {
            // Fatal on purpose: after a refusal the buffer may hold no NUL, and the next line
            // reads it as a C string.
            ASSERT_EQ(n, static_cast<int>(text.size()));
            EXPECT_EQ(std::string(out.data()), text);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), '#'));
        }
        ++used;
    }
    EXPECT_GT(used, 0) << "no encode rows read";
}

// Uses the rows whose expected status is 0, skips the others, and also encodes the expected bytes
// again. That second step needs the row's text to be exactly what the encoder produces, with full
// padding and no surrounding blanks.
TEST(Base64Vectors, DecodeRowsGiveBytesBothWays)
{
    int used = 0;
    for (const auto &c : base64_vectors()) {
        Bytes expect;
        // The status column depends on the row kind: args[2] for plain rows, args[3] for hex rows.
        if (c.function == "mbedtls_base64_decode" && c.args[2] == "0") {
            expect = dctest::bytes_of(c.args[1]);
        } else if (c.function == "base64_decode_hex" && c.args[3] == "0") {
            expect = dctest::from_hex(c.args[1]);
        } else {
            continue;
        }
        const std::string &text = c.args[0];
        SCOPED_TRACE(c.description);
        Bytes got;
        ASSERT_EQ(decode(text, &got), static_cast<int>(expect.size()));
        EXPECT_EQ(got, expect);
        EXPECT_EQ(encode(expect), text);
        ++used;
    }
    EXPECT_GT(used, 0) << "no decode rows read";
}

// RFC 4648 section 10, written out.
struct Rfc4648Case {
    // A C string, so a source holding a NUL byte can't be written as one of these cases.
    const char *bytes;
    const char *text;
};
// GoogleTest finds this overload through the argument's namespace and prints the input text in
// place of the struct's raw bytes.
void PrintTo(const Rfc4648Case &c, std::ostream *os)
{
    *os << '"' << c.bytes << '"';
}
class Base64Rfc4648 : public testing::TestWithParam<Rfc4648Case> {};

TEST_P(Base64Rfc4648, EncodesAndDecodes)
{
    const Bytes bytes = dctest::bytes_of(GetParam().bytes);
    const std::string text = GetParam().text;
    EXPECT_EQ(encode(bytes), text);
    Bytes got;
    EXPECT_EQ(decode(text, &got), static_cast<int>(bytes.size()));
    EXPECT_EQ(got, bytes);
}

// Lengths 1 to 6 take each remainder modulo 3 twice, once in a single group and once after a full
// group. The empty input has its own test below.
INSTANTIATE_TEST_SUITE_P(Section10, Base64Rfc4648,
                         testing::Values(Rfc4648Case{"f", "Zg=="}, Rfc4648Case{"fo", "Zm8="},
                                         Rfc4648Case{"foo", "Zm9v"},
                                         Rfc4648Case{"foob", "Zm9vYg=="},
                                         Rfc4648Case{"fooba", "Zm9vYmE="},
                                         Rfc4648Case{"foobar", "Zm9vYmFy"}));

// Zero bytes need 4 * 0 + 1 = 1 character of room, so a dstlen of 1 is enough. The second element
// lies beyond the stated size and must stay as it was.
TEST(Base64Encode, ZeroBytesWriteOnlyTheTerminator)
{
    const unsigned char src[1] = {0x41};
    std::array<char, 2> out = {'#', '#'};
    EXPECT_EQ(b64_encode(out.data(), 1, src, 0), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], '#');
}

// A null source gives 0 even with a positive length, and unlike a zero length it stores no
// terminator. A caller can't read the buffer as a C string after that result.
TEST(Base64Null, EncodeWritesNothing)
{
    std::array<char, 8> out{};
    out.fill('#');
    EXPECT_EQ(b64_encode(out.data(), 8, nullptr, 5), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "########");
}

// n bytes need 4 * ceil(n / 3) characters and a terminator.
TEST(Base64Encode, RoomForTheTerminator)
{
    const Bytes src = dctest::pseudo_random_bytes(64, 7);
    for (int n = 0; n <= 64; ++n) {
        SCOPED_TRACE(n);
        const int need = 4 * ((n + 2) / 3);
        std::vector<char> out(static_cast<std::size_t>(need) + 1, '#');
        // For n = 0 the size one too small would be 0, which trips the encoder's assertion instead
        // of returning -1.
        if (need > 0) {
            // One character short, room for the text but not for the terminator: 4 bytes need 8
            // characters, so 8 is refused and 9 is accepted. The refusal must come before anything
            // is written.
            EXPECT_EQ(b64_encode(out.data(), need, src.data(), n), -1);
            EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), '#'));
        }
        EXPECT_EQ(b64_encode(out.data(), need + 1, src.data(), n), need);
        EXPECT_EQ(out[static_cast<std::size_t>(need)], '\0');
    }
}

// INT_MAX bytes would need 4 * 715827883 = 2863311532 characters, more than an int holds. Wrapped
// arithmetic could make that look small enough. The source has one byte and the buffer sixteen, so
// the refusal has to come before any data is touched.
TEST(Base64Encode, HugeLengthIsTooSmallNotOverflow)
{
    const unsigned char src[1] = {0};
    std::array<char, 16> out{};
    out.fill('#');
    EXPECT_EQ(b64_encode(out.data(), INT_MAX, src, INT_MAX), -1);
    EXPECT_EQ(b64_encode(out.data(), 16, src, INT_MAX - 1), -1);
    EXPECT_EQ(out[0], '#');
}

struct PadCase {
    // Source length; its remainder modulo 3 decides the padding: 1 gives two pads, 2 gives one, 0
    // gives none.
    int n;
    const char *tail;
};
void PrintTo(const PadCase &c, std::ostream *os)
{
    *os << c.n << " bytes";
}
class Base64EncodePad : public testing::TestWithParam<PadCase> {};

TEST_P(Base64EncodePad, TextEndsAsTheRemainderSays)
{
    const Bytes src = dctest::pseudo_random_bytes(static_cast<std::size_t>(GetParam().n), 3);
    const std::string text = encode(src);
    ASSERT_EQ(text.size(), 4 * ((src.size() + 2) / 3));
    const std::string tail = GetParam().tail;
    // Counts the "=" characters at the end. For 400 bytes the text has 536 characters, the last
    // other one at index 533, so 536 - 533 - 1 = 2.
    const std::size_t pads = text.size() - text.find_last_not_of('=') - 1;
    EXPECT_EQ(pads, tail.size());
}

INSTANTIATE_TEST_SUITE_P(Lengths, Base64EncodePad,
                         testing::Values(PadCase{1, "=="}, PadCase{2, "="}, PadCase{3, ""},
                                         PadCase{4, "=="}, PadCase{5, "="}, PadCase{6, ""},
                                         PadCase{400, "=="}, PadCase{401, "="}));

// Against the mbed TLS encoder as a peer, and back, for every length up to
// several fast-path runs and across all byte values.
TEST(Base64RoundTrip, MatchesPeerAndDecodesBack)
{
    for (std::size_t n = 0; n <= 200; ++n) {
        SCOPED_TRACE(n);
        // The seed changes with the length, so each round encodes a different byte sequence and
        // not just a longer prefix of the same one.
        const Bytes src = dctest::pseudo_random_bytes(n, static_cast<std::uint32_t>(n) + 11);
        const std::string text = encode(src);

        // The mbed TLS encoder also wants room for a terminator but leaves it out of peer_len, so
        // the comparison below covers the text alone.
        std::vector<unsigned char> peer(text.size() + 1);
        std::size_t peer_len = 0;
        ASSERT_EQ(mbedtls_base64_encode(peer.data(), peer.size(), &peer_len, src.data(), n), 0);
        EXPECT_EQ(std::string(peer.begin(), peer.begin() + static_cast<long>(peer_len)), text);

        Bytes got;
        EXPECT_EQ(decode(text, &got), static_cast<int>(n));
        EXPECT_EQ(got, src);

        // The same text NUL-terminated, length measured by the decoder; the
        // room behind the bytes keeps its canary.
        Bytes got2(text.size() / 4 * 3 + 1, kCanary);
        EXPECT_EQ(b64_decode(got2.data(), static_cast<int>(got2.size()), text.c_str(), -1),
                  static_cast<int>(n));
        // Checked before the resize, which would drop the bytes behind the result.
        EXPECT_TRUE(canary_from(got2, n));
        got2.resize(n);
        EXPECT_EQ(got2, src);
    }
}

struct DecodeCase {
    // Becomes part of the test name, so it must be unique in the table and use only letters,
    // digits or underscores.
    const char *name;
    std::string text;
    int srclen; // -2: the text's size; -1: NUL-terminated
    // Size told to the decoder, which wants 3 bytes per group of the trimmed text plus one. Pads
    // earn no discount: "Zm9vYg==" yields 4 bytes but is refused with 6 and accepted with 7.
    int dstlen;
    int result;
    // A std::string built with a length can hold NUL bytes, which the cases with 24 zero bytes
    // need.
    std::string bytes; // expected output when result >= 0
};

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, Case)
{
    const DecodeCase &c = GetParam();
    // Four bytes more than the decoder is told about, so a write past dstlen lands on a canary and
    // is seen.
    std::vector<unsigned char> out(static_cast<std::size_t>(c.dstlen) + 4, kCanary);
    const int srclen = c.srclen == -2 ? static_cast<int>(c.text.size()) : c.srclen;
    const int n = b64_decode(out.data(), c.dstlen, c.text.c_str(), srclen);
    ASSERT_EQ(n, c.result);
    if (n >= 0) {
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.bytes);
        // No terminator or anything else behind the bytes.
        for (std::size_t i = static_cast<std::size_t>(n); i < out.size(); ++i) {
            EXPECT_EQ(out[i], kCanary) << "byte " << i;
        }
    }
}

using namespace std::string_literals;

// Any negative length, not just -1, means NUL-terminated. White space is trimmed at both ends but
// is an error inside. A padded group ends the text, so "Zm8=!!!!" gives "fo" with the rest unread.
// Leftover bits are ignored: "Zh==" and "Zg==" both give "f", as only the low four bits of the
// second character differ. The byte 0xc1 is 'A' with the top bit set, so masking to seven bits
// would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    Rules, Base64Decode,
    testing::Values(
        DecodeCase{"EightCharsSeven", "Zm9vYmFy", -2, 7, 6, "foobar"},
        DecodeCase{"EightCharsSix", "Zm9vYmFy", -2, 6, -1, ""},
        DecodeCase{"FourBytesNeedSeven", "Zm9vYg==", -2, 7, 4, "foob"},
        DecodeCase{"FourBytesSixTooSmall", "Zm9vYg==", -2, 6, -1, ""},
        DecodeCase{"OneGroupNeedsFour", "Zg==", -2, 3, -1, ""},
        DecodeCase{"SixChars", "Zm9vYm", -2, 16, -1, ""},
        DecodeCase{"LengthZero", "Zm9v", 0, 16, 0, ""},
        DecodeCase{"NulTerminated", "Zm9vYmE=", -1, 16, 5, "fooba"},
        DecodeCase{"NegativeLength", "Zm9v", -7, 16, 3, "foo"},
        DecodeCase{"LengthCutsText", "Zm9vYmFy", 4, 16, 3, "foo"},
        DecodeCase{"EmptyNulTerminated", "", -1, 1, 0, ""},
        DecodeCase{"TrimmedFrontAndBack", " \t\r\n\v\fZm9v\n\r\t \v\f", -2, 4, 3, "foo"},
        DecodeCase{"OnlyWhiteSpace", " \t\n\r  ", -2, 1, 0, ""},
        DecodeCase{"RoomAfterTrimming", "  Zm9v  ", -2, 4, 3, "foo"},
        DecodeCase{"LineBreakInside", "Zm9v\nYmF", -2, 16, -1, ""},
        DecodeCase{"SpaceInsideGroup", "Zm 9", -2, 16, -1, ""},
        DecodeCase{"CodeAbove127", "Zm9\x80", -2, 16, -1, ""},
        DecodeCase{"CodeAbove127LowBitsInAlphabet", "Zm9\xc1", -2, 16, -1, ""},
        DecodeCase{"Code255", "\xffm9v", -2, 16, -1, ""},
        DecodeCase{"NulInside", "Zm\0v"s, -2, 16, -1, ""},
        DecodeCase{"PadFirst", "=m9v", -2, 16, -1, ""},
        DecodeCase{"PadSecond", "Z=9v", -2, 16, -1, ""},
        DecodeCase{"PadSecondAndLater", "Z===", -2, 16, -1, ""},
        DecodeCase{"AllPads", "====", -2, 16, -1, ""},
        DecodeCase{"PadThirdThenLetter", "Zm=v", -2, 16, -1, ""},
        DecodeCase{"TwoPads", "Zg==", -2, 16, 1, "f"},
        DecodeCase{"OnePad", "Zm8=", -2, 16, 2, "fo"},
        DecodeCase{"UnusedBitsNotExamined2", "Zh==", -2, 16, 1, "f"},
        DecodeCase{"UnusedBitsNotExamined1", "Zm9=", -2, 16, 2, "fo"},
        DecodeCase{"EndAfterTwoPads", "Zg==Zm9vYmFy", -2, 16, 1, "f"},
        DecodeCase{"EndAfterOnePadIgnoresJunk", "Zm8=!!!!", -2, 16, 2, "fo"},
        DecodeCase{"EndAfterPadsInLongText",
                   "Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZg==****Zm9vYmFyZm9vYmFyZm9vYmFy", -2,
                   64, 31, "foobarfoobarfoobarfoobarfoobarf"},
        // Behind a full run of eight groups, a last group of one or two bytes
        // leaves every byte past the result as it was.
        DecodeCase{"TwoPadsAfterFastRun", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAQQ==", -2, 28, 25,
                   std::string(24, '\0') + "A"},
        DecodeCase{"OnePadAfterFastRun", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAQUE=", -2, 28, 26,
                   std::string(24, '\0') + "AA"},
        DecodeCase{"BadCharAfterFastRuns",
                   "Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYm*yZm9vYmFy", -2, 64, -1,
                   ""}),
    [](const testing::TestParamInfo<DecodeCase> &i) { return std::string(i.param.name); });

// Every position of a long text: a bad character anywhere fails, a "=" ends
// the text where the group rules say so.
TEST(Base64DecodePositions, BadCharacterAndPadAtEveryPlace)
{
    // 72 is a multiple of 3, so the text has 24 full groups and no pads of its own. Any "=" in it
    // was put there by this test.
    const Bytes src = dctest::pseudo_random_bytes(72, 5);
    const std::string text = encode(src);
    ASSERT_EQ(text.size(), 96U);
    for (std::size_t i = 0; i < text.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes got;
        std::string bad = text;
        bad[i] = '*';
        EXPECT_EQ(decode(bad, &got), -1);
        // The same character with its top bit set, so a table lookup that drops that bit would let
        // it through.
        bad[i] = static_cast<char>(0x80 | static_cast<unsigned char>(text[i]));
        EXPECT_EQ(decode(bad, &got), -1);

        std::string pad = text;
        pad[i] = '=';
        const std::size_t group = i / 4;
        const std::size_t place = i % 4;
        const int n = decode(pad, &got);
        if (place < 3) {
            EXPECT_EQ(n, -1); // "=" first, second, or third before a letter
        } else {
            // A pad in the fourth place ends the text there, with two bytes from its group: at i =
            // 7 the group is 1 and the result 3 * 1 + 2 = 5. The low two bits of the character
            // before it belong to the lost third byte and must not matter.
            ASSERT_EQ(n, static_cast<int>(3 * group + 2));
            EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin()));
        }
    }
}

// The preconditions abort, in every build type, with the C library's
// assertion layout: "file:line: function: Assertion `expression' failed.",
// the function named by its plain name.
struct EncodeDeath {
    const char *name;
    bool null_dst;
    int dstlen;
    int srclen;
};
class Base64EncodeDeath : public testing::TestWithParam<EncodeDeath> {};

// EXPECT_DEATH runs the call in a child process and matches its error output. The pattern spells
// out the whole asserted expression, so rewording or reordering that assertion breaks these tests.
// The message is the same whichever of the three conditions failed.
TEST_P(Base64EncodeDeath, Aborts)
{
    const EncodeDeath &c = GetParam();
    std::array<char, 16> buf{};
    const unsigned char src[4] = {1, 2, 3, 4};
    char *dst = c.null_dst ? nullptr : buf.data();
    EXPECT_DEATH(b64_encode(dst, c.dstlen, src, c.srclen),
                 "base64\\.cpp:[0-9]+: b64_encode: Assertion `dst != NULL && dstlen > 0 && "
                 "srclen >= 0' failed\\.");
}

// The last case shows that the assertion comes before any shortcut for an empty source.
INSTANTIATE_TEST_SUITE_P(Preconditions, Base64EncodeDeath,
                         testing::Values(EncodeDeath{"NullDst", true, 16, 1},
                                         EncodeDeath{"ZeroSize", false, 0, 1},
                                         EncodeDeath{"NegativeSize", false, -1, 1},
                                         EncodeDeath{"NegativeSource", false, 16, -1},
                                         EncodeDeath{"NullDstEmptySource", true, 16, 0}),
                         [](const testing::TestParamInfo<EncodeDeath> &i) {
                             return std::string(i.param.name);
                         });

struct DecodeDeath {
    const char *name;
    bool null_dst;
    int dstlen;
    // A null source alone is no failure and gives 0; it is combined with a null destination to
    // show that the assertion is evaluated first.
    bool null_src;
};
class Base64DecodeDeath : public testing::TestWithParam<DecodeDeath> {};

TEST_P(Base64DecodeDeath, Aborts)
{
    const DecodeDeath &c = GetParam();
    std::array<unsigned char, 16> buf{};
    unsigned char *dst = c.null_dst ? nullptr : buf.data();
    // The call passes -1 as the length, so a source that isn't null must be NUL-terminated.
    const char *src = c.null_src ? nullptr : "Zm9v";
    EXPECT_DEATH(b64_decode(dst, c.dstlen, src, -1),
                 "base64\\.cpp:[0-9]+: b64_decode: Assertion `dst != NULL && dstlen > 0' "
                 "failed\\.");
}

INSTANTIATE_TEST_SUITE_P(Preconditions, Base64DecodeDeath,
                         testing::Values(DecodeDeath{"NullDst", true, 16, false},
                                         DecodeDeath{"ZeroSize", false, 0, false},
                                         DecodeDeath{"NegativeSize", false, -3, false},
                                         DecodeDeath{"NullDstNullSource", true, 16, true}),
                         [](const testing::TestParamInfo<DecodeDeath> &i) {
                             return std::string(i.param.name);
                         });

// The null source wins over the given length of 8: the result is 0 and the buffer stays untouched.
TEST(Base64Null, DecodeWritesNothing)
{
    std::array<unsigned char, 4> out = {9, 9, 9, 9};
    EXPECT_EQ(b64_decode(out.data(), 4, nullptr, 8), 0);
    EXPECT_EQ(out, (std::array<unsigned char, 4>{9, 9, 9, 9}));
}

} // namespace
