// SPDX-License-Identifier: Apache-2.0

// Block-wise RSA against an independent implementation (python3-cryptography,
// run as a host program): ciphertext made here decrypts there and the other
// way round, with keys made on either side.
#include "devcrypt.h"
#include "internal/owners.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using dctest::PrintTo;

using devcrypt::RsaKeyPtr;

// Each case takes one key as three texts, made on either side, and runs the same printable input
// both ways: encrypted here and decrypted by the Python script, then encrypted there and decrypted
// here. Keys and data pass between the two sides only as text, in command-line arguments and
// output. The helpers record failures with EXPECT and still return, so the test body itself stops
// on an empty modulus or a ciphertext of the wrong length.
struct KeyTexts {
    std::string mod, pub, pri;
    int bits = 0;
};

// Runs the peer script; fails the test on a non-zero exit.
std::string peer(const std::string &args)
{
    // Only the script's path is quoted; args goes in as it is, so callers pass plain words,
    // decimal numbers and hex digits.
    const std::string cmd =
        "/usr/bin/python3 " +
        dctest::shell_quote(std::string(DEVCRYPT_TEST_SOURCE_DIR) + "/rsa_interop/rsa_peer.py") +
        " " + args;
    std::string out;
    EXPECT_EQ(dctest::run_command(cmd, &out), 0) << cmd;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// The text in a buffer, up to its NUL.
std::string text_in(const std::string &buf)
{
    return buf.substr(0, buf.find('\0'));
}

KeyTexts our_key(int bits)
{
    devcrypt::RsaKeyPtr k(rsa_key_generate(bits));
    EXPECT_NE(k, nullptr);
    if (!k) {
        return {};
    }
    // A modulus has bits / 4 hex digits, and the 4 bytes more hold the NUL and some slack: 512
    // bits give 132 bytes for 128 digits.
    const auto size = static_cast<std::size_t>(bits) / 4 + 4;
    std::string m(size, '\0'), e(size, '\0'), d(size, '\0');
    EXPECT_EQ(rsa_export_key(k.get(), m.data(), e.data(), d.data(), static_cast<int>(size)), 0);
    return {text_in(m), text_in(e), text_in(d), bits};
}

KeyTexts peer_key(int bits)
{
    // One text a line, in this order. When the script prints nothing, the texts stay empty and the
    // test stops on the modulus.
    std::istringstream lines(peer("genkey " + std::to_string(bits)));
    KeyTexts t;
    std::getline(lines, t.mod);
    std::getline(lines, t.pub);
    std::getline(lines, t.pri);
    t.bits = bits;
    return t;
}

devcrypt::RsaKeyPtr load(const KeyTexts &t)
{
    devcrypt::RsaKeyPtr k(rsa_key_new());
    EXPECT_EQ(rsa_initial_key(t.mod.c_str(), t.pub.c_str(), t.pri.c_str(), k.get()), 0);
    return k;
}

std::string encrypt_here(const KeyTexts &t, const dctest::Bytes &in, int mode)
{
    devcrypt::RsaKeyPtr k = load(t);
    const std::size_t block_digits = static_cast<std::size_t>(t.bits) / 4;
    // Dividing by 50, less than the 53 bytes of the smallest padded block, overestimates the block
    // count: 100 bytes at 512 bits get room for 4 blocks where 2 are needed. The extra byte ends
    // the returned string.
    std::vector<char> out(block_digits * (in.size() / 50 + 2) + 1, '\0');
    EXPECT_EQ(rsa_tmp_encrypt_bypart(in.data(), static_cast<int>(in.size()), out.data(), 0, k.get(),
                                     mode, t.bits),
              0);
    return out.data();
}

std::string decrypt_here(const KeyTexts &t, const std::string &hex, int mode)
{
    devcrypt::RsaKeyPtr k = load(t);
    // Two hex digits make one byte, so the text needs at most half of this. The returned string
    // stops at the first zero byte, so the input must hold none.
    std::vector<char> out(hex.size() + 1, '\0');
    EXPECT_EQ(rsa_tmp_decrypt_bypart(hex.c_str(), static_cast<int>(hex.size()), out.data(),
                                     static_cast<int>(out.size()), k.get(), mode, t.bits),
              0);
    return out.data();
}

// Printable bytes: no zero byte, so each block comes back whole.
dctest::Bytes text_bytes(std::size_t n, std::uint32_t seed)
{
    auto b = dctest::pseudo_random_bytes(n, seed);
    for (auto &c : b) {
        // Values run from 33 to 122. The top bit is thus clear, which also keeps a raw block, read
        // as a number, below a modulus of full length.
        c = static_cast<unsigned char>('!' + c % 90);
    }
    return b;
}

struct InteropCase {
    const char *name;
    int bits;
    bool key_from_peer;
    int mode;
    std::size_t len;
};

class RsaInterop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(RsaInterop, OursDecryptsThereTheirsDecryptsHere)
{
    const auto &c = GetParam();
    const KeyTexts key = c.key_from_peer ? peer_key(c.bits) : our_key(c.bits);
    ASSERT_FALSE(key.mod.empty());
    const std::size_t k = static_cast<std::size_t>(c.bits) / 8;
    // Padding takes 11 bytes of a block: at 512 bits 53 of the 64 bytes carry text, so 100 bytes
    // make (100 + 52) / 53 = 2 blocks, or 256 hex digits.
    const std::size_t per_block = c.mode == 1 ? k - 11 : k;
    const dctest::Bytes in = text_bytes(c.len, static_cast<std::uint32_t>(c.len + c.bits));
    const std::string in_hex = dctest::to_hex(in);

    const std::string ours = encrypt_here(key, in, c.mode);
    EXPECT_EQ(ours.size(), 2 * k * ((c.len + per_block - 1) / per_block));
    EXPECT_EQ(peer("decrypt " + key.mod + " " + key.pub + " " + key.pri + " " +
                   std::to_string(c.mode) + " " + ours),
              in_hex);

    const std::string theirs =
        peer("encrypt " + key.mod + " " + key.pub + " " + std::to_string(c.mode) + " " + in_hex);
    ASSERT_EQ(theirs.size(), ours.size());
    const std::string back = decrypt_here(key, theirs, c.mode);
    EXPECT_EQ(dctest::to_hex(reinterpret_cast<const unsigned char *>(back.data()), back.size()),
              in_hex);
}

// The lengths cover one exactly full block (53 padded at 512 bits, 512 raw at 4096), two full ones
// (128 raw) and a short last one, such as 70 = 64 + 6.
INSTANTIATE_TEST_SUITE_P(
    RsaInterop, RsaInterop,
    ::testing::Values(InteropCase{"Pkcs1_512_100", 512, false, 1, 100},
                      InteropCase{"Pkcs1_512_53", 512, false, 1, 53},
                      InteropCase{"Raw_512_128", 512, false, 0, 128},
                      InteropCase{"Raw_512_70", 512, false, 0, 70},
                      InteropCase{"PeerKey_Pkcs1_1024_200", 1024, true, 1, 200},
                      InteropCase{"PeerKey_Raw_1024_130", 1024, true, 0, 130},
                      // A block's hex text of 1024 digits and more.
                      InteropCase{"PeerKey_Pkcs1_4096_600", 4096, true, 1, 600},
                      InteropCase{"PeerKey_Raw_4096_512", 4096, true, 0, 512}),
    dctest::case_name);

} // namespace
