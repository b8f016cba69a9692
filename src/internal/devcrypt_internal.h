// SPDX-License-Identifier: Apache-2.0

// Shared internals of libdevcrypt: export marker, the one-time AES set-up
// and the shared generator. The key-text reader and the rule of the stored
// pair are in pair_rule.h, the RSA routines' sizes in rsa_limits.h, the
// owners of contexts, heap blocks and secrets in owners.h. Nothing here is
// public.
#ifndef DEVCRYPT_INTERNAL_H
#define DEVCRYPT_INTERNAL_H

#include "devcrypt.h"
#include "owners.h"
#include "pair_rule.h"
#include "rsa_limits.h"

#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>

// Every public entry point is defined with DEVCRYPT_API: C linkage and default
// visibility (the rest of the library is built with -fvisibility=hidden, and
// the linker version script lists exactly the exported names).
#define DEVCRYPT_API extern "C" __attribute__((visibility("default")))

namespace devcrypt {

inline constexpr int kBlock = 16;
// The largest length whose PKCS #7 padded length still fits in an int.
inline constexpr int kMaxPaddable = INT_MAX - kBlock;

// mbed TLS builds some AES state on its first key set-up behind plain flags
// (the tables, unless they are constant data, and the AES-NI probe). One key
// set-up made once, before any other AES use of the library, builds that
// state and makes it visible to every thread that passes here later.
inline void aes_first_use() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        mbedtls_aes_context ctx;
        mbedtls_aes_init(&ctx);
        const std::array<unsigned char, kBlock> key{};
        (void)mbedtls_aes_setkey_enc(&ctx, key.data(), 8 * kBlock);
        mbedtls_aes_free(&ctx);
    });
}

// The shared CTR_DRBG generator (ctr_drbg): seeded when alreadyInit is 0 or
// it was never seeded, by one thread at a time; the others wait for it.
void seed_generator() noexcept;
// The generator as the crypto library's random callback, drbg being
// &ctr_drbg: seeds first when needed, reseeds first in a forked child, and
// draws under one lock, so that RSA operations on separate contexts may run
// on several threads.
int generator_random(void *drbg, unsigned char *out, std::size_t len) noexcept;

// The AES and GCM owners make sure of the one-time AES set-up first.
inline void aes_init_once_set_up(mbedtls_aes_context *ctx) noexcept
{
    aes_first_use();
    mbedtls_aes_init(ctx);
}
inline void gcm_init_once_set_up(mbedtls_gcm_context *ctx) noexcept
{
    aes_first_use();
    mbedtls_gcm_init(ctx);
}

using AesContext = Scoped<mbedtls_aes_context, aes_init_once_set_up, mbedtls_aes_free>;
using GcmContext = Scoped<mbedtls_gcm_context, gcm_init_once_set_up, mbedtls_gcm_free>;
using RsaContext = Scoped<mbedtls_rsa_context, mbedtls_rsa_init, mbedtls_rsa_free>;

// Writes the 2 * n upper-case hex digits of the n bytes to dst, without a
// NUL; returns the end of the digits (ch2hex's digits).
char *write_hex(std::span<const unsigned char> bytes, char *dst) noexcept;

// A new context with a generated key of bits bits, as rsa_key_generate makes
// it; null on failure, with the crypto library's code of it in ret.
RsaKeyPtr generate_key(int bits, int &ret) noexcept;

} // namespace devcrypt

#endif // DEVCRYPT_INTERNAL_H
