// SPDX-License-Identifier: Apache-2.0

// Hex and decimal text: l_itohex, ch2hex, hex2ch, str2num, printf_buff.
#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using dctest::PrintTo;

// ---------------------------------------------------------------- l_itohex

struct ItohexCase {
    int value;
    int expected;
};
void PrintTo(const ItohexCase &c, std::ostream *os)
{
    *os << c.value;
}

class ItohexTest : public ::testing::TestWithParam<ItohexCase> {};

TEST_P(ItohexTest, DigitOr255)
{
    EXPECT_EQ(l_itohex(GetParam().value), GetParam().expected);
}

// Both sides of each limit: 9 gives 57, which is '9', and 10 jumps to 65, which is 'A'. From 16 up
// and below 0 the result is 255, which is no digit code, so a caller can test for it.
INSTANTIATE_TEST_SUITE_P(HexText, ItohexTest,
                         ::testing::Values(ItohexCase{0, '0'}, ItohexCase{9, 57},
                                           ItohexCase{10, 65}, ItohexCase{15, 70},
                                           ItohexCase{16, 255}, ItohexCase{-1, 255},
                                           ItohexCase{255, 255}, ItohexCase{INT_MIN, 255},
                                           ItohexCase{INT_MAX, 255}));

TEST(HexText, ItohexAllDigitsAreUpperCase)
{
    const char *digits = "0123456789ABCDEF";
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(l_itohex(v), digits[v]) << v;
    }
}

// ------------------------------------------------------------------ ch2hex

struct Ch2hexCase {
    const char *name;
    std::vector<unsigned char> src;
    // Number of source bytes to convert, which may be less than src holds. Zero or a negative
    // count writes only the NUL and still returns 0.
    int len;
    std::string expected; // text written, before the NUL
};

class Ch2hexTest : public ::testing::TestWithParam<Ch2hexCase> {};

TEST_P(Ch2hexTest, WritesDigitsAndNul)
{
    const auto &c = GetParam();
    // Each byte takes two characters and the NUL one more, so 64 has room for at most 31 source
    // bytes in a case.
    std::array<char, 64> out{};
    out.fill('#');
    // Fatal, because after a failure there may be no NUL for the string comparison below to stop
    // at.
    ASSERT_EQ(ch2hex(c.src.data(), out.data(), c.len), 0);
    EXPECT_EQ(std::string(out.data()), c.expected);
    // Nothing is written past the NUL.
    const std::size_t end = c.expected.size() + 1;
    for (std::size_t i = end; i < out.size(); ++i) {
        EXPECT_EQ(out[i], '#') << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    HexText, Ch2hexTest,
    ::testing::Values(Ch2hexCase{"ThreeBytes", {0x00, 0x5A, 0xFF}, 3, "005AFF"},
                      Ch2hexCase{"LeadingZeros", {0x01, 0x0A, 0x00}, 3, "010A00"},
                      Ch2hexCase{"Nibbles", {0x12, 0x34, 0xAB, 0xCD, 0xEF}, 5, "1234ABCDEF"},
                      Ch2hexCase{"CountBelowLength", {0xDE, 0xAD, 0xBE}, 2, "DEAD"},
                      Ch2hexCase{"Zero", {0x11}, 0, ""}, Ch2hexCase{"Negative", {0x11}, -4, ""}),
    dctest::case_name);

// With either pointer null the result is -1 and not even the NUL is stored, unlike a count of
// zero.
TEST(HexText, Ch2hexNullPointersWriteNothing)
{
    const unsigned char src[2] = {1, 2};
    std::array<char, 8> out{};
    out.fill('#');
    EXPECT_EQ(ch2hex(nullptr, out.data(), 2), -1);
    EXPECT_EQ(ch2hex(src, nullptr, 2), -1);
    for (char c : out) {
        EXPECT_EQ(c, '#');
    }
}

TEST(HexText, Ch2hexRoundTripsEveryByteValue)
{
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    }
    // Two digits for each of 256 bytes, plus the NUL.
    std::vector<char> text(513);
    ASSERT_EQ(ch2hex(all.data(), text.data(), 256), 0);
    EXPECT_EQ(std::string(text.data()), dctest::to_hex(all));
    // One element more than the bytes decoded. It must keep its fill value, as hex2ch adds no
    // terminator to its binary output.
    std::vector<unsigned char> back(257, 0xEE);
    ASSERT_EQ(hex2ch(text.data(), back.data()), 0);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), back.begin()));
    EXPECT_EQ(back[256], 0xEE);
}

// Every length up to three rounds of sixteen bytes and a tail, from every
// start within a round: the digits of the bytes, the NUL, nothing after it.
TEST(HexText, Ch2hexEveryLengthAndStart)
{
    std::vector<unsigned char> src(16 + 56);
    for (std::size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    for (std::size_t start = 0; start < 16; ++start) {
        for (int len = 0; len <= 56; ++len) {
            SCOPED_TRACE(testing::Message() << "start " << start << ", length " << len);
            const auto n = static_cast<std::size_t>(len);
            std::vector<char> out(2 * n + 8, '#');
            ASSERT_EQ(ch2hex(src.data() + start, out.data(), len), 0);
            EXPECT_EQ(std::string(out.data()), dctest::to_hex(src.data() + start, n));
            EXPECT_EQ(std::string(out.begin() + static_cast<long>(2 * n + 1), out.end()),
                      std::string(7, '#'));
        }
    }
}

// ------------------------------------------------------------------ hex2ch

struct Hex2chCase {
    const char *name;
    const char *src;
    std::vector<unsigned char> expected; // exactly the bytes written
};

class Hex2chTest : public ::testing::TestWithParam<Hex2chCase> {};

TEST_P(Hex2chTest, WritesHalfTheLength)
{
    const auto &c = GetParam();
    std::array<unsigned char, 16> out{};
    out.fill(0xEE);
    ASSERT_EQ(hex2ch(c.src, out.data()), 0);
    // Checks the table against itself: the expected bytes must number half the text length,
    // rounded down, so "4f2" has one.
    ASSERT_EQ(std::strlen(c.src) / 2, c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(out[i], c.expected[i]) << "byte " << i;
    }
    for (std::size_t i = c.expected.size(); i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0xEE) << "byte " << i << " touched";
    }
}

// Bad digits are not reported: the result is still 0, so a caller can't detect malformed text by
// it. Each pair is read alone, the way strtol reads base 16: "1G" stops at the G and gives 1, "G1"
// gives 0, and "-1" becomes 0xFF as a byte. "0x1f" is two pairs, "0x" giving 0 and "1f" giving
// 0x1F.
INSTANTIATE_TEST_SUITE_P(HexText, Hex2chTest,
                         ::testing::Values(Hex2chCase{"OddLengthIgnoresLast", "4f2", {0x4F}},
                                           Hex2chCase{"Empty", "", {}},
                                           Hex2chCase{"BadFirstDigit", "G1", {0x00}},
                                           Hex2chCase{"BadSecondDigit", "1G", {0x01}},
                                           Hex2chCase{"LeadingBlank", " 7", {0x07}},
                                           Hex2chCase{"MinusSign", "-1", {0xFF}},
                                           Hex2chCase{"PlusSign", "+f", {0x0F}},
                                           Hex2chCase{"MixedCase", "aBcD", {0xAB, 0xCD}},
                                           Hex2chCase{"PairsReadAlone", "0x1f", {0x00, 0x1F}},
                                           Hex2chCase{"Upper", "005AFF", {0x00, 0x5A, 0xFF}}),
                         dctest::case_name);

// A null pointer on either side is the one failure tested for hex2ch, and it leaves the output as
// it was.
TEST(HexText, Hex2chNullPointersWriteNothing)
{
    std::array<unsigned char, 4> out{};
    out.fill(0xEE);
    EXPECT_EQ(hex2ch(nullptr, out.data()), -1);
    EXPECT_EQ(hex2ch("AB", nullptr), -1);
    for (unsigned char c : out) {
        EXPECT_EQ(c, 0xEE);
    }
}

// ----------------------------------------------------------------- str2num

struct Str2numCase {
    const char *name;
    const char *text;
    int expected;
};

class Str2numTest : public ::testing::TestWithParam<Str2numCase> {};

TEST_P(Str2numTest, FoldsEveryCharacter)
{
    EXPECT_EQ(str2num(GetParam().text), GetParam().expected);
}

// Each character is folded in as value * 10 + (code - 48), with no check that it is a digit. The
// minus sign has code 45 and counts as -3, so "-5" gives -3 * 10 + 5 = -25; "1a" gives 10 + 49 =
// 59. Too large numbers wrap modulo 2^32, so 4294967297 gives 1. Codes are taken as unsigned, so
// 0xff gives 255 - 48 = 207.
INSTANTIATE_TEST_SUITE_P(
    DecText, Str2numTest,
    ::testing::Values(Str2numCase{"Twelve", "12", 12}, Str2numCase{"LeadingZeros", "007", 7},
                      Str2numCase{"MinusCountsAsMinus3", "-5", -25},
                      Str2numCase{"LetterCounts", "1a", 59}, Str2numCase{"Null", nullptr, 0},
                      Str2numCase{"Empty", "", 0}, Str2numCase{"Max", "2147483647", INT_MAX},
                      Str2numCase{"WrapsToMin", "2147483648", INT_MIN},
                      Str2numCase{"WrapsAround", "4294967297", 1},
                      Str2numCase{"BlankCounts", " 1", -159},
                      Str2numCase{"HighByteUnsigned", "\xff", 207}),
    dctest::case_name);

// ------------------------------------------------------------- printf_buff

TEST(HexText, PrintfBuffChangesNothing)
{
    std::array<unsigned char, 4> buf = {1, 2, 3, 4};
    printf_buff("label", buf.data(), 4);
    // Null pointers with a negative length must simply return. The printed text itself is not
    // checked here.
    printf_buff(nullptr, nullptr, -1);
    EXPECT_EQ(buf, (std::array<unsigned char, 4>{1, 2, 3, 4}));
}

} // namespace
