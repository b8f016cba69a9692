// SPDX-License-Identifier: Apache-2.0

// The key sizes and block sizes of the library's RSA routines, stated once:
// the block routines, the managed pair and the devcrypt command take them
// from here. It needs mbed TLS's limits and nothing of the library's state.
#ifndef DEVCRYPT_RSA_LIMITS_H
#define DEVCRYPT_RSA_LIMITS_H

#include "store_entries.h"

#include <mbedtls/bignum.h>

#include <cstddef>

namespace devcrypt {

// The modes of the block routines.
inline constexpr int kModeRaw = 0;
inline constexpr int kModePkcs1 = 1;

// Bytes of PKCS #1 v1.5 padding in each block: a K-byte block carries
// K - 11 bytes of plaintext.
inline constexpr int kPkcs1Overhead = 11;

// Key sizes: whole bytes, from the generator's least up to the largest
// number mbed TLS holds (its public operation refuses a larger modulus).
inline constexpr int kLeastKeyBits = 128;
inline constexpr int kKeyBitsStep = 8;
inline constexpr int kLargestKeyBits = MBEDTLS_MPI_MAX_BITS;

// Room for one text (and its NUL) of the largest key: the widest read of a
// store entry.
inline constexpr std::size_t kWidestKeyText = kLargestKeyBits / 4 + 1;

// Block decryption refuses keys below this size; the managed pair is made
// at any size the generator takes, but decrypts only from here up.
inline constexpr int kLeastDecryptBits = 512;

// The private exponent text of a public key given as key texts.
inline constexpr const char *kNoPrivateExponent = "";

// rsa_verify reads each stored text with room for a pair of the stored
// size, and then as many signature bytes as that modulus has: never more
// than kVerifySignatureMax.
inline constexpr std::size_t kVerifyTextSize = kStoredBits / 4 + 1;
inline constexpr std::size_t kVerifySignatureMax = (kVerifyTextSize - 1) / 2;

// A size a key can have.
constexpr bool key_bits_allowed(int bits) noexcept
{
    return bits >= kLeastKeyBits && bits % kKeyBitsStep == 0 && bits <= kLargestKeyBits;
}

// Plaintext bytes in one block of a key_bytes-byte key; 0 when none fit.
constexpr std::size_t block_plaintext(std::size_t key_bytes, int mode) noexcept
{
    if (mode == kModeRaw) {
        return key_bytes;
    }
    return key_bytes > static_cast<std::size_t>(kPkcs1Overhead) ? key_bytes - kPkcs1Overhead : 0;
}

} // namespace devcrypt

#endif // DEVCRYPT_RSA_LIMITS_H
