// SPDX-License-Identifier: Apache-2.0

// Block padding: PKCS #7 with block size 16, and the last-byte check of
// remove_padding.
#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using dctest::PrintTo;

using dctest::Bytes;

// "n" and 17 -> "n17", for test case names.
std::string label(const char *prefix, long long value)
{
    // A negative value would put a minus sign in the result, which GoogleTest does not accept in a
    // test name, so pass only lengths from 0 up.
    std::ostringstream s;
    s << prefix << value;
    return s.str();
}

// The padding routines hand their buffer to the caller, who releases it with free. The default
// deleter of unique_ptr would use delete, which doesn't match.
struct FreeDeleter {
    void operator()(unsigned char *p) const { std::free(p); }
};
using Padded = std::unique_ptr<unsigned char, FreeDeleter>;

using PadFn = unsigned char *(*)(const unsigned char *, int, int *);

struct PadRoutine {
    const char *name;
    PadFn fn;
};
// Both routines are held to the same results by the tests that loop over this table.
const PadRoutine kPadRoutines[] = {{"real_padding_buf", real_padding_buf},
                                   {"padding_buf", padding_buf}};

// ---------------------------------------------------------------- padding

struct PadCase {
    int n;
    int padded;
    // Both the value of each added byte and how many are added.
    unsigned char pad;
};

void PrintTo(const PadCase &c, std::ostream *os)
{
    *os << "n=" << c.n;
}

class PaddingLength : public testing::TestWithParam<PadCase> {};

TEST_P(PaddingLength, CopiesInputThenAppendsPadBytes)
{
    const PadCase c = GetParam();
    // Input bytes that look like padding (0x01, 0x10) and NUL are ordinary data.
    Bytes in = dctest::pseudo_random_bytes(static_cast<std::size_t>(c.n), 7);
    if (c.n > 0) {
        in[0] = 0x00;
        in.back() = 0x01;
    }
    if (c.n > 2) {
        in[1] = 0x10;
    }
    for (const PadRoutine &r : kPadRoutines) {
        SCOPED_TRACE(r.name);
        int len = -12345;
        // An empty vector may return a null data pointer, which the routine would refuse, so n = 0
        // gets the address of a real byte instead.
        const unsigned char dummy = 0;
        Padded out(r.fn(in.empty() ? &dummy : in.data(), c.n, &len));
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(len, c.padded);
        Bytes got(out.get(), out.get() + len);
        Bytes want = in;
        // Appends pad copies of the value pad: 17 bytes gain 15 bytes of 0x0F and end at 32.
        want.insert(want.end(), static_cast<std::size_t>(c.pad), c.pad);
        EXPECT_EQ(dctest::to_hex(got), dctest::to_hex(want));
    }
}

// An input that already fills its blocks gains a whole one, 16 becoming 32, so there is at least
// one pad byte to read back.
INSTANTIATE_TEST_SUITE_P(Lengths, PaddingLength,
                         testing::Values(PadCase{0, 16, 16}, PadCase{1, 16, 15}, PadCase{15, 16, 1},
                                         PadCase{16, 32, 16}, PadCase{17, 32, 15},
                                         PadCase{31, 32, 1}, PadCase{32, 48, 16},
                                         PadCase{100, 112, 12}),
                         [](const testing::TestParamInfo<PadCase> &i) {
                             return label("n", i.param.n);
                         });

TEST(Padding, RemovePaddingGivesBackThePadCount)
{
    for (int n = 0; n <= 80; ++n) {
        // One byte more than is padded, so the data pointer is not null when n is 0.
        const Bytes in = dctest::pseudo_random_bytes(static_cast<std::size_t>(n) + 1,
                                                     static_cast<std::uint32_t>(n));
        int len = 0;
        Padded out(real_padding_buf(in.data(), n, &len));
        ASSERT_NE(out, nullptr) << n;
        const int pad = 16 - n % 16;
        EXPECT_EQ(len, n + pad) << n;
        EXPECT_EQ(len % 16, 0) << n;
        EXPECT_EQ(remove_padding(out.get(), len, 16), pad) << n;
    }
}

TEST(Padding, RealPaddingBufRefusesNullPointers)
{
    const unsigned char in[4] = {1, 2, 3, 4};
    int len = -7;
    EXPECT_EQ(real_padding_buf(nullptr, 4, &len), nullptr);
    EXPECT_EQ(len, -7) << "nothing is stored for a null input";
    EXPECT_EQ(real_padding_buf(in, 4, nullptr), nullptr);
    EXPECT_EQ(real_padding_buf(nullptr, 0, nullptr), nullptr);
}

// A negative length, or one whose padded length would not fit in an int,
// gives null and leaves the length where it was.
TEST(Padding, UnpaddableLengthsGiveNullAndStoreNothing)
{
    const unsigned char in[16] = {};
    // With n = -1, 16 - n % 16 is 17 and the sum is 16, a plausible length, so negatives need
    // their own check. INT_MAX - 15 is a multiple of 16 and the smallest length whose padded size
    // overflows, by one. The input has only 16 bytes, so a refusal must come before any copying.
    const int lengths[] = {-1, -15, -16, -17, INT_MIN, INT_MAX, INT_MAX - 15};
    for (const PadRoutine &r : kPadRoutines) {
        for (int n : lengths) {
            SCOPED_TRACE(testing::Message() << r.name << " n=" << n);
            int len = 4242;
            unsigned char *out = r.fn(in, n, &len);
            EXPECT_EQ(out, nullptr);
            // Null is expected and free ignores it; if the expectation fails, the buffer is still
            // released.
            std::free(out);
            EXPECT_EQ(len, 4242);
        }
    }
}

// ---------------------------------------------------------- remove_padding

struct RemoveCase {
    const char *name;
    Bytes tail; // last bytes of the buffer
    int len;    // buffer length (tail padded in front with 0xAA)
    int block;
    int want;
};

class RemovePadding : public testing::TestWithParam<RemoveCase> {};

TEST_P(RemovePadding, ExaminesTheLastByteOnly)
{
    const RemoveCase &c = GetParam();
    // A length of zero or less still gets one byte, so the pointer is valid and a one-byte tail
    // fits. The result then depends on the length argument alone.
    Bytes buf(static_cast<std::size_t>(c.len > 0 ? c.len : 1), 0xAA);
    std::copy(c.tail.begin(), c.tail.end(), buf.end() - static_cast<long>(c.tail.size()));
    const Bytes before = buf;
    EXPECT_EQ(remove_padding(buf.data(), c.len, c.block), c.want);
    EXPECT_EQ(buf, before) << "remove_padding changes nothing";
}

// The last byte is the result if it exceeds neither the block size nor the buffer length,
// otherwise -1. A 0x00 gives 0, not an error. In 0x80 and 0xFF the top bit is set, so reading them
// as signed would make them negative and slip under the limit. A tail of 0x07, 0x02 gives 2,
// although proper padding would repeat the 0x02.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemovePadding,
    testing::Values(
        RemoveCase{"full_block", {0x10}, 32, 16, 16}, RemoveCase{"one", {0x01}, 32, 16, 1},
        RemoveCase{"zero", {0x00}, 32, 16, 0}, RemoveCase{"above_block", {0x11}, 32, 16, -1},
        RemoveCase{"high_0x80", {0x80}, 32, 16, -1}, RemoveCase{"high_0xff", {0xFF}, 32, 16, -1},
        RemoveCase{"above_length", {0x04}, 3, 16, -1}, RemoveCase{"equal_length", {0x04}, 4, 16, 4},
        RemoveCase{"single_byte", {0x01}, 1, 16, 1}, RemoveCase{"zero_length", {0x01}, 0, 16, -1},
        RemoveCase{"zero_block", {0x01}, 32, 0, -1},
        RemoveCase{"negative_length", {0x01}, -5, 16, -1},
        RemoveCase{"negative_block", {0x01}, 32, -16, -1},
        RemoveCase{"earlier_bytes_not_compared", {0x07, 0x02}, 32, 16, 2},
        RemoveCase{"small_block", {0x09}, 32, 8, -1},
        RemoveCase{"small_block_fits", {0x08}, 32, 8, 8}),
    [](const testing::TestParamInfo<RemoveCase> &i) { return std::string(i.param.name); });

// A null buffer gives the same -1 as bad padding, so the caller can't tell the two apart.
TEST(Padding, RemovePaddingRefusesNullBuffer)
{
    EXPECT_EQ(remove_padding(nullptr, 16, 16), -1);
}

} // namespace
