// SPDX-License-Identifier: Apache-2.0

// The command's secret strings: no text they held is left in memory they
// free, however often they grew on the way, and none in the object itself
// once it goes.
#include "alloc_fault.h"

#include "internal/owners.h"
#include "rsa_key_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

namespace {

using devcrypt::WipedString;

std::string g_secret;
bool g_found = false;

// Pieces of kPiece characters of the secret, at multiples of kPiece: any run
// of 2 * kPiece - 1 characters of it holds one of them.
constexpr std::size_t kPiece = 12;

bool holds_secret(const void *block, std::size_t size)
{
    for (std::size_t at = 0; at + kPiece <= g_secret.size() && size >= kPiece; at += kPiece) {
        if (memmem(block, size, g_secret.data() + at, kPiece) != nullptr) {
            return true;
        }
    }
    return false;
}

void look_for_secret(const void *block, std::size_t size)
{
    if (holds_secret(block, size)) {
        g_found = true;
    }
}

// A secret hex text of n characters, made in place so that no earlier copy
// of it lies in freed memory.
void make_secret(std::size_t n)
{
    g_secret.clear();
    g_secret.reserve(n + 16);
    for (int i = 0; g_secret.size() < n; ++i) {
        g_secret += "C0FFEE" + std::to_string(i * 7919);
    }
    g_secret.resize(n);
}

struct Growth {
    const char *name;
    std::size_t length; // of the secret
    void (*grow)();     // builds and drops secret strings while frees are watched
};

void PrintTo(const Growth &c, std::ostream *os)
{
    *os << c.name;
}

// Appended a few characters at a time, past several capacities.
void appended_in_pieces()
{
    WipedString text;
    for (std::size_t at = 0; at < g_secret.size(); at += 7) {
        text.s.append(g_secret, at, 7);
    }
    EXPECT_EQ(text.s.size(), g_secret.size());
}

// Starts short, in the object, then outgrows it and every block after.
void assigned_then_grown()
{
    WipedString text;
    text.s.assign(g_secret, 0, 8);
    text.s.append(g_secret, 8, 40);
    text.s.append(g_secret, 48, std::string::npos);
    EXPECT_EQ(text.s.size(), g_secret.size());
}

// A private key written in the text form: the file's text grows by a line
// at a time around the private exponent.
void key_text_written()
{
    tool::RsaTexts key;
    key.mod.s.assign("C4F1");
    key.pub.s.assign("010001");
    key.pri.s.assign(g_secret.begin(), g_secret.end());
    const WipedString text = tool::write_rsa_key(tool::KeyFormat::text, key, true);
    EXPECT_NE(text.s.find(key.pri.s), std::string::npos);
}

class SecretStringGrowth : public ::testing::TestWithParam<Growth> {};

TEST_P(SecretStringGrowth, LeavesNoTextInFreedMemory)
{
    if (!dcfault::available()) {
        GTEST_SKIP() << "the allocator cannot be watched in this build";
    }
    make_secret(GetParam().length);
    g_found = false;
    dcfault::watch_frees(look_for_secret);
    GetParam().grow();
    dcfault::watch_frees(nullptr);
    EXPECT_FALSE(g_found) << "part of the secret is left in freed memory";
}

INSTANTIATE_TEST_SUITE_P(Ways, SecretStringGrowth,
                         ::testing::Values(Growth{"AppendedInPieces", 1000, appended_in_pieces},
                                           Growth{"AssignedThenGrown", 700, assigned_then_grown},
                                           Growth{"KeyTextWritten", 1024, key_text_written}),
                         [](const auto &info) { return std::string(info.param.name); });

// A text short enough to sit in the object itself is wiped there when the
// string goes, and so is a moved-from string's.
TEST(SecretString, LeavesNoTextInItsObject)
{
    make_secret(14);
    alignas(WipedString) unsigned char room[2][sizeof(WipedString)];
    auto *from = new (room[0]) WipedString;
    from->s.assign(g_secret.begin(), g_secret.end());
    auto *to = new (room[1]) WipedString(std::move(*from));
    EXPECT_EQ(to->s, std::string_view(g_secret));
    from->~WipedString();
    to->~WipedString();
    for (const auto &object : room) {
        EXPECT_FALSE(memmem(object, sizeof object, g_secret.data(), 8) != nullptr);
    }
}

} // namespace
