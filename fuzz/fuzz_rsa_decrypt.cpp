// SPDX-License-Identifier: Apache-2.0

// rsa_tmp_decrypt_bypart over any hex text and any output capacity, in both
// modes (and refused ones), on a fixed 512-bit key: the build's fallback pair,
// with the right key size argument and with others.
// The same input's bytes are also encrypted block by block and must decrypt
// back. Outputs are sized as the caller must size them, and no larger.
#include "fuzz_support.h"

#include "devcrypt.h"
#include "devcrypt_config.h"

#include <algorithm>
#include <string>

namespace {

constexpr int kBits = 512;
constexpr int kBytes = kBits / 8;                               // K
constexpr int kDigits = 2 * kBytes;                             // digits per ciphertext block
constexpr std::size_t kMaxText = std::size_t{3} * kDigits + 40; // private ops are slow
constexpr std::size_t kMaxPlain = std::size_t{3} * kBytes;

mbedtls_rsa_context *key()
{
    static mbedtls_rsa_context *ctx = [] {
        mbedtls_rsa_context *c = rsa_key_new();
        DC_FUZZ_CHECK(c != nullptr);
        DC_FUZZ_CHECK(rsa_initial_key(RSA_FALLBACK_MOD, "010001", RSA_FALLBACK_PRI, c) == 0);
        return c;
    }();
    return ctx;
}

int mode_of(std::uint8_t b)
{
    // Mostly 0 and 1; sometimes a refused mode.
    if ((b & 0xF0) == 0xF0) {
        return static_cast<std::int8_t>(b) + 8 * (b & 1); // -16..-1, and some positives
    }
    return b & 1;
}

// What decryption appends for plaintext blocks: each up to its first zero.
std::string appended(const unsigned char *p, std::size_t n, std::size_t per_block)
{
    std::string s;
    for (std::size_t off = 0; off < n; off += per_block) {
        const std::size_t m = n - off < per_block ? n - off : per_block;
        for (std::size_t i = 0; i < m && p[off + i] != 0; ++i) {
            s.push_back(static_cast<char>(p[off + i]));
        }
    }
    return s;
}

void decrypt_any(std::span<const std::uint8_t> text, int mode, int capacity, bool prefix)
{
    const std::string pre = prefix ? "pre" : "";
    const std::size_t blocks = (text.size() + kDigits - 1) / kDigits;
    const std::size_t need = pre.size() + blocks * kBytes + 1;
    // Appends are bounded by the capacity, so a buffer of exactly that many
    // bytes must do; below K + 1 the call is refused, and the buffer is
    // then sized for the text alone.
    const auto cap = static_cast<std::size_t>(capacity);
    const std::size_t room = cap >= kBytes + 1 && cap > pre.size() ? cap : need;
    auto out = dcfuzz::alloc<char>(room);
    std::memset(out.get(), 0x5A, room);
    std::memcpy(out.get(), pre.c_str(), pre.size() + 1);
    auto src = dcfuzz::text_of(text);

    const int r = rsa_tmp_decrypt_bypart(src.get(), static_cast<int>(text.size()), out.get(),
                                         capacity, key(), mode, kBits);
    DC_FUZZ_CHECK(r == 0 || r == -1);
    DC_FUZZ_CHECK(std::memchr(out.get(), '\0', room) != nullptr);
    DC_FUZZ_CHECK(std::strlen(out.get()) < room);
    DC_FUZZ_CHECK(std::strncmp(out.get(), pre.c_str(), pre.size()) == 0);
    if ((mode != 0 && mode != 1) || capacity < kBytes + 1) {
        DC_FUZZ_CHECK(r == -1);
        DC_FUZZ_CHECK(std::strcmp(out.get(), pre.c_str()) == 0);
    }
    if (r == 0) {
        const std::size_t per = mode == 1 ? kBytes - 11 : kBytes;
        DC_FUZZ_CHECK(std::strlen(out.get()) <= pre.size() + blocks * per);
    }
    if (text.empty() && mode >= 0 && mode <= 1 && capacity >= kBytes + 1) {
        DC_FUZZ_CHECK(r == 0);
    }
}

void round_trip(std::span<const std::uint8_t> plain, int mode)
{
    if (mode != 0 && mode != 1) {
        return;
    }
    const std::size_t per = mode == 1 ? kBytes - 11 : kBytes;
    const std::size_t blocks = (plain.size() + per - 1) / per;
    const std::size_t room = blocks * kDigits + 1;
    auto out = dcfuzz::alloc<char>(room);
    out[0] = '\0';
    // Raw blocks are the input read as a number below the modulus; a last
    // block shorter than K is the implementation's to complete or refuse.
    auto in = dcfuzz::copy_of(plain);
    const int r = rsa_tmp_encrypt_bypart(in.get(), static_cast<int>(plain.size()), out.get(), 0,
                                         key(), mode, kBits);
    DC_FUZZ_CHECK(r == 0 || r == -1);
    if (mode == 1) {
        DC_FUZZ_CHECK(r == 0); // PKCS#1 v1.5 takes any bytes
    }
    if (r != 0) {
        return;
    }
    const std::size_t digits = std::strlen(out.get());
    DC_FUZZ_CHECK(digits == blocks * kDigits);
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = out[i];
        DC_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    }
    if (mode == 0 && plain.size() % kBytes != 0) {
        return; // the completion of a short raw block is not fixed
    }
    // Decryption asks for a capacity of at least K + 1 whatever the text.
    const std::size_t back_room = std::max<std::size_t>(blocks * kBytes + 1, kBytes + 1);
    auto back = dcfuzz::alloc<char>(back_room);
    back[0] = '\0';
    DC_FUZZ_CHECK(rsa_tmp_decrypt_bypart(out.get(), static_cast<int>(digits), back.get(),
                                         static_cast<int>(back_room), key(), mode, kBits) == 0);
    DC_FUZZ_CHECK(std::string(back.get()) == appended(in.get(), plain.size(), per));
}

// Key size arguments other than the context's 512 bits (which the block
// functions cut by, while the crypto library works on 64-byte blocks): any
// result, but no access outside the buffers, and decryption refuses sizes
// below 512 bits with the output unchanged.
void other_size(std::span<const std::uint8_t> body, int mode, int bits, int capacity)
{
    const auto plain = body.subspan(0, body.size() < kMaxPlain ? body.size() : kMaxPlain);
    auto in = dcfuzz::copy_of(plain);
    // At most one block per input byte, whatever the size argument.
    const std::size_t room = (plain.size() + 1) * kDigits + 1;
    auto out = dcfuzz::alloc<char>(room);
    out[0] = '\0';
    int r = rsa_tmp_encrypt_bypart(in.get(), static_cast<int>(plain.size()), out.get(), 0, key(),
                                   mode, bits);
    DC_FUZZ_CHECK(r == 0 || r == -1);
    DC_FUZZ_CHECK(std::strlen(out.get()) % kDigits == 0);

    const auto cap = static_cast<std::size_t>(capacity);
    const std::size_t need = (body.size() + 1) * kBytes + 1;
    const std::size_t droom = cap >= kBytes + 1 ? cap : need;
    auto text = dcfuzz::text_of(body);
    auto back = dcfuzz::alloc<char>(droom);
    back[0] = '\0';
    r = rsa_tmp_decrypt_bypart(text.get(), static_cast<int>(body.size()), back.get(), capacity,
                               key(), mode, bits);
    DC_FUZZ_CHECK(r == 0 || r == -1);
    DC_FUZZ_CHECK(std::strlen(back.get()) < droom);
    if (bits < kBits) {
        DC_FUZZ_CHECK(r == -1 && back[0] == '\0');
    }
}

constexpr int kSizes[8] = {kBits, 520, 504, 1024, 256, 8, 0, -512};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    dcfuzz::Input in(data, size);
    const int mode = mode_of(in.u8());
    const int capacity = in.u16() % 1024;
    const std::uint8_t flags = in.u8();
    const bool prefix = (flags & 1) != 0;
    const int bits = kSizes[(flags >> 1) & 7];
    const bool encrypt = in.flag();
    auto body = in.bytes(kMaxText);
    if (bits != kBits) {
        other_size(body, mode, bits, capacity);
    } else if (encrypt) {
        round_trip(body.subspan(0, body.size() < kMaxPlain ? body.size() : kMaxPlain), mode);
    } else {
        decrypt_any(body, mode, capacity, prefix);
    }
    return 0;
}
