// SPDX-License-Identifier: Apache-2.0

// PKCS #1 v1.5 signature check over a SHA-256 digest against the managed key
// pair as the configuration store holds it.
#include "internal/devcrypt_internal.h"
#include "internal/pair_rule.h"

#include <mbedtls/md.h>

namespace {

using devcrypt::kStoredBits;
// Room for the texts of a 512-bit pair: 128 digits and the NUL.
constexpr std::size_t kTextSize = devcrypt::kVerifyTextSize;
constexpr unsigned kDigestLen = 32;

} // namespace

DEVCRYPT_API int rsa_verify(const unsigned char *digest, const unsigned char *sig)
{
    devcrypt::RsaContext ctx(MBEDTLS_RSA_PKCS_V15, 0);
    devcrypt::WipedBytes<kTextSize> pub;
    devcrypt::WipedBytes<kTextSize> pri;
    devcrypt::WipedBytes<kTextSize> mod;

    // Refresh the managed pair first: a store without a usable modulus gets
    // a new pair, and the check below is then made against that one.
    (void)http_rsa_genKeys(kStoredBits);

    auto *pub_text = reinterpret_cast<char *>(pub.data());
    auto *pri_text = reinterpret_cast<char *>(pri.data());
    auto *mod_text = reinterpret_cast<char *>(mod.data());
    if (http_rsa_loadKeys(pub_text, pri_text, mod_text, static_cast<int>(kTextSize)) != 0) {
        return 0;
    }
    // Loaded as every key text is: N, E and D, P = Q = 1 (which the public
    // operation does not use), and the key length the byte length of N.
    mbedtls_rsa_context *rsa = ctx.get();
    if (rsa_initial_key(mod_text, pub_text, pri_text, rsa) != 0) {
        return 0;
    }
    return mbedtls_rsa_pkcs1_verify(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                    kDigestLen, digest, sig) == 0
               ? 1
               : 0;
}
