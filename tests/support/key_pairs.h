// SPDX-License-Identifier: Apache-2.0

// Key pairs and signatures for the managed-pair tests.
#ifndef DEVCRYPT_TEST_KEY_PAIRS_H
#define DEVCRYPT_TEST_KEY_PAIRS_H

#include "devcrypt.h"
#include "fake_store.h"
#include "internal/store_entries.h"
#include "test_support.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace dctest {

// Puts a pair into the in-memory store's entries 419, 420, 421.
inline void store_pair(const KeyPair &key)
{
    fakestore::set_entry(devcrypt::kRsaCfgPub, key.pub);
    fakestore::set_entry(devcrypt::kRsaCfgPri, key.pri);
    fakestore::set_entry(devcrypt::kRsaCfgMod, key.mod);
}

// The pair the in-memory store holds.
inline KeyPair stored_pair()
{
    return {fakestore::entry(devcrypt::kRsaCfgMod), fakestore::entry(devcrypt::kRsaCfgPub),
            fakestore::entry(devcrypt::kRsaCfgPri)};
}

// A newly generated pair as the library writes its texts.
inline KeyPair generate_pair(int bits)
{
    mbedtls_rsa_context *ctx = rsa_key_generate(bits);
    if (ctx == nullptr) {
        throw std::runtime_error("rsa_key_generate failed");
    }
    const int text_size = bits / 4 + 4;
    const auto size = static_cast<std::size_t>(text_size);
    std::vector<char> mod(size), pub(size), pri(size);
    const int rc = rsa_export_key(ctx, mod.data(), pub.data(), pri.data(), static_cast<int>(size));
    rsa_key_free(ctx);
    if (rc != 0) {
        throw std::runtime_error("rsa_export_key failed");
    }
    return {mod.data(), pub.data(), pri.data()};
}

inline KeyPair fallback_pair()
{
    return {l_mod, l_pub, l_pri};
}

// A 512-bit pair whose modulus is below the fallback private exponent as a
// number (most are: the development value is 0.97 times its modulus).
inline const KeyPair &pair_below_fallback_private()
{
    static const KeyPair low = [] {
        for (int i = 0; i < 64; ++i) {
            KeyPair k = generate_pair(512);
            if (k.mod < std::string(l_pri)) {
                return k;
            }
        }
        throw std::runtime_error("no modulus below the fallback private exponent");
    }();
    return low;
}

inline Bytes sha256(const std::string &message)
{
    Bytes digest(32);
    const auto *p = reinterpret_cast<const unsigned char *>(message.data());
    if (mbedtls_sha256_ret(p, message.size(), digest.data(), 0) != 0) {
        throw std::runtime_error("sha256 failed");
    }
    return digest;
}

// PKCS #1 v1.5 signature of a SHA-256 digest, made by mbed TLS from the
// modulus and private exponent alone.
inline Bytes sign_with_mbedtls(const KeyPair &key, const Bytes &digest)
{
    mbedtls_rsa_context *ctx = rsa_key_new();
    if (ctx == nullptr ||
        rsa_initial_key(key.mod.c_str(), key.pub.c_str(), key.pri.c_str(), ctx) != 0) {
        rsa_key_free(ctx);
        throw std::runtime_error("key does not load");
    }
    Bytes sig(mbedtls_rsa_get_len(ctx));
    const int rc =
        mbedtls_rsa_pkcs1_sign(ctx, mbedtls_ctr_drbg_random, &ctr_drbg, MBEDTLS_RSA_PRIVATE,
                               MBEDTLS_MD_SHA256, 32, digest.data(), sig.data());
    rsa_key_free(ctx);
    if (rc != 0) {
        throw std::runtime_error("mbedtls_rsa_pkcs1_sign failed");
    }
    return sig;
}

// The same signature made by Python's cryptography package over the message
// itself (it hashes the message on its own).
inline Bytes sign_with_python(const KeyPair &key, const std::string &message)
{
    const std::string cmd =
        "/usr/bin/python3 " +
        shell_quote(std::string(DEVCRYPT_TEST_SOURCE_DIR) + "/support/sign.py") + " " + key.mod +
        " " + key.pub + " " + key.pri + " " + to_hex(bytes_of(message));
    std::string out;
    if (run_command(cmd, &out) != 0) {
        throw std::runtime_error("sign.py failed");
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return from_hex(out);
}

} // namespace dctest

#endif // DEVCRYPT_TEST_KEY_PAIRS_H
