// SPDX-License-Identifier: Apache-2.0

// AES-128-GCM over caller buffers: two general forms that take every GCM
// parameter, and two short forms with no additional data, a 12-byte IV and a
// 16-byte tag. -1 is only ever the wrapper's own refusal; once the operation
// has run, the crypto library's result is passed on unchanged.
#include "internal/devcrypt_internal.h"

#include <mbedtls/cipher.h>

namespace {

constexpr unsigned int kKeyBytes = 16;
constexpr unsigned int kShortIvBytes = 12;
constexpr unsigned int kShortTagBytes = 16;

// Keys ctx with a 128-bit AES key; false when the library refuses it.
bool set_aes128_key(devcrypt::GcmContext &ctx, const unsigned char *key)
{
    return mbedtls_gcm_setkey(ctx.get(), MBEDTLS_CIPHER_ID_AES, key, kKeyBytes * 8) == 0;
}

} // namespace

DEVCRYPT_API int aes_gcm_encrypt_mbedtls(const unsigned char *input, unsigned int input_len,
                                         const unsigned char *aad, unsigned int aad_len,
                                         const unsigned char *key, unsigned int key_len,
                                         const unsigned char *iv, unsigned int iv_len,
                                         unsigned char *output, unsigned char *tag,
                                         unsigned int tag_len)
{
    if (key_len != kKeyBytes || key == nullptr) {
        return -1;
    }
    if (output == nullptr || iv == nullptr || tag == nullptr) {
        return -1;
    }
    devcrypt::GcmContext ctx;
    if (!set_aes128_key(ctx, key)) {
        return -1;
    }
    return mbedtls_gcm_crypt_and_tag(ctx.get(), MBEDTLS_GCM_ENCRYPT, input_len, iv, iv_len, aad,
                                     aad_len, input, output, tag_len, tag);
}

DEVCRYPT_API int aes_gcm_decrypt_mbedtls(const unsigned char *input, unsigned int input_len,
                                         const unsigned char *aad, unsigned int aad_len,
                                         const unsigned char *tag, unsigned int tag_len,
                                         const unsigned char *key, unsigned int key_len,
                                         const unsigned char *iv, unsigned int iv_len,
                                         unsigned char *output)
{
    if (key_len != kKeyBytes || key == nullptr) {
        return -1;
    }
    if (tag == nullptr || iv == nullptr || output == nullptr) {
        return -1;
    }
    devcrypt::GcmContext ctx;
    if (!set_aes128_key(ctx, key)) {
        return -1;
    }
    return mbedtls_gcm_auth_decrypt(ctx.get(), input_len, iv, iv_len, aad, aad_len, tag, tag_len,
                                    input, output);
}

DEVCRYPT_API int aes_gcm_encrypt(const unsigned char *input, const int *input_len,
                                 const unsigned char *key, const unsigned char *iv,
                                 unsigned char *output, int *output_len, unsigned char *tag)
{
    const int len = *input_len;
    // A negative length is refused here: as unsigned it would ask for a
    // message of several GiB.
    const int ret = len < 0 ? -1
                            : aes_gcm_encrypt_mbedtls(input, static_cast<unsigned int>(len),
                                                      nullptr, 0, key, kKeyBytes, iv, kShortIvBytes,
                                                      output, tag, kShortTagBytes);
    // The ciphertext is as long as the plaintext; reported whatever the result.
    *output_len = len;
    return ret;
}

DEVCRYPT_API int aes_gcm_decrypt(const unsigned char *input, unsigned char *output, int len,
                                 const unsigned char *key, const unsigned char *iv,
                                 const unsigned char *tag)
{
    if (len < 0) {
        return -1;
    }
    return aes_gcm_decrypt_mbedtls(input, static_cast<unsigned int>(len), nullptr, 0, tag,
                                   kShortTagBytes, key, kKeyBytes, iv, kShortIvBytes, output);
}
