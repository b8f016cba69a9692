// SPDX-License-Identifier: Apache-2.0

// Block-wise RSA over hex text: input cut into blocks, each block encrypted
// with the public key (PKCS #1 v1.5 or raw) and appended as 2 * K upper-case
// hex digits; hex ciphertext decrypted block by block with the private key and
// appended as text. K is the context's modulus size in bytes.
#include "internal/devcrypt_internal.h"

#include <mbedtls/ctr_drbg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace {

using devcrypt::kLeastDecryptBits;
using devcrypt::kModePkcs1;
using devcrypt::kModeRaw;

bool valid_mode(int mode) noexcept
{
    return mode == kModeRaw || mode == kModePkcs1;
}

// The key size argument must match the context: blocks are cut by it while
// the crypto library always works on K-byte blocks.
bool bits_match(const mbedtls_rsa_context *ctx, int bits) noexcept
{
    const std::size_t k = mbedtls_rsa_get_len(ctx);
    return k != 0 && bits > 0 && static_cast<std::size_t>(bits) % 8 == 0 &&
           static_cast<std::size_t>(bits) / 8 == k;
}

// The largest block the crypto library computes with: its public operation
// refuses a larger modulus, so the encryption's blocks fit on the stack.
constexpr std::size_t kMaxBlock = MBEDTLS_MPI_MAX_SIZE;
using Block = std::array<unsigned char, kMaxBlock>;

// Runs one block operation on a context made for the call from three key
// texts and released afterwards. A key that does not load leaves the context
// unusable, so the operation's first block fails.
template <typename BlockOp>
int with_key_texts(const char *mod, const char *pub, const char *pri, BlockOp op) noexcept
{
    const devcrypt::RsaKeyPtr ctx(rsa_key_new());
    if (!ctx) {
        return -1;
    }
    (void)rsa_initial_key(mod, pub, pri, ctx.get());
    return op(ctx.get()) >= 0 ? 0 : -1;
}

} // namespace

DEVCRYPT_API int rsa_tmp_encrypt_bypart(const unsigned char *in, int len, char *out,
                                        int /*out_size*/, mbedtls_rsa_context *ctx, int mode,
                                        int bits)
{
    if (out == nullptr || in == nullptr || !valid_mode(mode)) {
        return -1;
    }
    if (len <= 0) {
        return 0;
    }
    if (ctx == nullptr || !bits_match(ctx, bits)) {
        return -1;
    }
    const std::size_t key_len = mbedtls_rsa_get_len(ctx);
    const std::size_t per_block = devcrypt::block_plaintext(key_len, mode);
    if (per_block == 0) {
        return -1; // no plaintext byte would fit a block
    }
    // The caller's context may come from anywhere; the generator it draws
    // on is seeded when nothing has seeded it yet. PKCS #1 padding draws
    // before anything else of a block, and a draw seeds first where needed;
    // raw mode draws nothing, so it seeds here, and a failure, which may
    // come before the first draw, seeds on its way out.
    if (mode == kModeRaw) {
        devcrypt::seed_generator();
    }
    const auto failed = [mode] {
        if (mode == kModePkcs1) {
            devcrypt::seed_generator();
        }
        return -1;
    };
    if (key_len > kMaxBlock) {
        return failed(); // the crypto library refuses such a key's every block
    }

    // The ciphertext block, and for raw mode a short last block completed
    // with zeros. A full raw block is read where it is, as the crypto
    // library reads K bytes from its input. PKCS #1 padding builds the padded
    // plaintext in the ciphertext block, which the public operation
    // overwrites: a failed block leaves it there, so it is wiped.
    Block cipher;
    Block last;
    const std::span<const unsigned char> input(in, static_cast<std::size_t>(len));
    char *tail = out + std::strlen(out);
    for (std::size_t pos = 0; pos < input.size();) {
        const std::size_t m = std::min(input.size() - pos, per_block);
        const auto block = input.subspan(pos, m);
        int ret = 0;
        if (mode == kModePkcs1) {
            ret = mbedtls_rsa_pkcs1_encrypt(ctx, devcrypt::generator_random, &ctr_drbg,
                                            MBEDTLS_RSA_PUBLIC, m, block.data(), cipher.data());
        } else if (m == key_len) {
            ret = mbedtls_rsa_public(ctx, block.data(), cipher.data());
        } else {
            // The public operation never reads past the input.
            const auto copy = std::ranges::copy(block, last.begin()).out;
            std::fill(copy, last.begin() + static_cast<std::ptrdiff_t>(key_len), 0);
            ret = mbedtls_rsa_public(ctx, last.data(), cipher.data());
            devcrypt::wipe(last.data(), m);
        }
        if (ret != 0) {
            devcrypt::wipe(cipher.data(), key_len);
            return failed();
        }
        // The crypto library wrote all K bytes; 2 * K digits and a NUL follow.
        tail = devcrypt::write_hex(std::span(cipher).first(key_len), tail);
        *tail = '\0';
        pos += m;
    }
    return 0;
}

DEVCRYPT_API int rsa_tmp_decrypt_bypart(const char *in, int len, char *out, int out_size,
                                        mbedtls_rsa_context *ctx, int mode, int bits)
{
    if (bits < kLeastDecryptBits || out == nullptr || in == nullptr || !valid_mode(mode) ||
        ctx == nullptr) {
        return -1;
    }
    const std::size_t key_len = mbedtls_rsa_get_len(ctx);
    // The capacity is compared as an unsigned number, as devcrypt.h states
    // it: a negative capacity means no limit (it reads as a very large one,
    // passes here and bounds no append below), and the output is as large as
    // the caller made it. Only a capacity from 0 up to K is refused.
    const std::size_t capacity = static_cast<unsigned>(out_size);
    if (key_len + 1 > capacity) {
        return -1;
    }
    if (len <= 0) {
        return 0;
    }
    if (!bits_match(ctx, bits)) {
        return -1;
    }
    const std::size_t digits_per_block = 2 * key_len;
    const auto text_len = static_cast<std::size_t>(len);
    if (text_len % digits_per_block != 0) {
        return -1; // a partial block cannot be decrypted
    }
    const std::size_t limit = devcrypt::block_plaintext(key_len, mode);
    devcrypt::seed_generator();

    // Plaintext (limit + 1), one block of digits (2 * K + 1), its bytes (K + 1).
    auto work = devcrypt::WipedHeap::alloc(limit + 1 + digits_per_block + 1 + key_len + 1);
    if (!work) {
        return -1;
    }
    const std::span<unsigned char> all(work.get(), work.size());
    const auto plain = all.subspan(0, limit + 1);
    const auto digits = all.subspan(limit + 1, digits_per_block + 1);
    const auto cipher = all.subspan(limit + 1 + digits_per_block + 1, key_len + 1);
    auto *digit_text = reinterpret_cast<char *>(digits.data());

    std::size_t used = std::strlen(out);
    for (std::size_t pos = 0; pos < text_len; pos += digits_per_block) {
        devcrypt::wipe(all.data(), all.size());
        std::memcpy(digit_text, in + pos, digits_per_block);
        (void)hex2ch(digit_text, cipher.data());
        std::size_t olen = 0;
        int ret = 0;
        if (mode == kModePkcs1) {
            ret = mbedtls_rsa_pkcs1_decrypt(ctx, devcrypt::generator_random, &ctr_drbg,
                                            MBEDTLS_RSA_PRIVATE, &olen, cipher.data(), plain.data(),
                                            limit);
        } else {
            ret = mbedtls_rsa_private(ctx, devcrypt::generator_random, &ctr_drbg, cipher.data(),
                                      plain.data());
            olen = key_len;
        }
        if (ret < 0) {
            return -1;
        }
        // The block is appended as text: up to its first zero byte.
        const auto block = plain.first(std::min(olen, limit));
        const auto n = static_cast<std::size_t>(std::ranges::find(block, 0) - block.begin());
        if (used + n + 1 > capacity) {
            return -1;
        }
        std::memcpy(out + used, block.data(), n);
        used += n;
        out[used] = '\0';
    }
    return 0;
}

DEVCRYPT_API int rsa_tmp_encrypt(const unsigned char *in, int len, char *out, int out_size,
                                 const char *mod, const char *pub, const char *pri, int mode,
                                 int bits)
{
    if (in == nullptr || out == nullptr) {
        return -1;
    }
    return with_key_texts(mod, pub, pri, [&](mbedtls_rsa_context *ctx) {
        return rsa_tmp_encrypt_bypart(in, len, out, out_size, ctx, mode, bits);
    });
}

DEVCRYPT_API int rsa_tmp_decrypt(const char *in, int len, char *out, int out_size, const char *mod,
                                 const char *pub, const char *pri, int mode, int bits)
{
    if (in == nullptr || out == nullptr) {
        return -1;
    }
    return with_key_texts(mod, pub, pri, [&](mbedtls_rsa_context *ctx) {
        return rsa_tmp_decrypt_bypart(in, len, out, out_size, ctx, mode, bits);
    });
}
