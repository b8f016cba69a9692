// SPDX-License-Identifier: Apache-2.0

// The writers' character count at the limit of their int result. A stream
// whose text would pass INT_MAX characters is refused with -1 instead of a
// count that wrapped; one whose text just fits gives its exact count. The
// list writer makes the ~1.6 GB streams from one buffer of 96 MiB, with every
// node pointing at it; the text goes to /dev/null.
#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace {

using dctest::PrintTo;

constexpr std::size_t kBuffer = std::size_t{96} << 20; // a multiple of the 384-byte chunk

struct LimitCase {
    const char *name;
    unsigned nodes;   // each of kBuffer bytes
    unsigned shorter; // bytes fewer in the last node
    int result;
};

// The file's length for a stream of t bytes: 4 * ceil(16 * (t / 16 + 1) / 3).
std::int64_t text_length(std::int64_t t)
{
    const std::int64_t cipher = 16 * (t / 16 + 1);
    return 4 * ((cipher + 2) / 3);
}

class WriterLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(WriterLimit, CountStaysAnInt)
{
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND != 0) {
        GTEST_SKIP() << "encrypting 1.6 GB under valgrind takes hours; the Release stage runs it";
    }
#endif
    const LimitCase &c = GetParam();
    const std::vector<unsigned char> data(kBuffer, 0x5A);
    aes_keybuf key{};
    aes_keybuf iv{};
    for (unsigned char i = 0; i < 16; ++i) {
        key.buf[i] = i;
        iv.buf[i] = static_cast<unsigned char>(0xF0 ^ i);
    }
    aes_argNode *head = nullptr;
    for (unsigned i = 0; i < c.nodes; ++i) {
        const auto len = static_cast<unsigned>(kBuffer) - (i + 1 == c.nodes ? c.shorter : 0U);
        ASSERT_EQ(aes_argList_add(&head, data.data(), len), 0);
    }
    const int r = aes_enBufToFile_ByArgList("/dev/null", &head, &key, &iv);
    aes_argList_flush(&head);
    EXPECT_EQ(r, c.result);
}

// 16 full nodes: 1,610,612,736 bytes, a text of 2,147,483,672 characters.
// 32 bytes fewer: the longest text below INT_MAX, 2,147,483,628 characters.
INSTANTIATE_TEST_SUITE_P(
    Streams, WriterLimit,
    ::testing::Values(LimitCase{"PastIntMax", 16, 0, -1},
                      LimitCase{"JustBelowIntMax", 16, 32,
                                static_cast<int>(text_length(16 * std::int64_t{kBuffer} - 32))}),
    dctest::case_name);

static_assert(16 * std::int64_t{kBuffer} / 16 * 16 == 16 * std::int64_t{kBuffer});

} // namespace
