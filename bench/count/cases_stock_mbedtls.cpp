// SPDX-License-Identifier: Apache-2.0

// Debian's stock libmbedcrypto (libmbedtls-dev, its own configuration: CRT
// private operations, tables built on first use) on the counted cases
// ("stock.<what>"): what a program would link instead of libdevcrypt. The
// RSA keys are whole CRT keys: the N, E, D of the library's cases with the
// primes P and Q of the same key, completed to the CRT values by
// mbedtls_rsa_complete. (Completed from N, E, D alone, Q keeps the width of
// N, and every CRT half then runs at that width.) Its generator is seeded
// over the cases' fixed source, so that its counts repeat too.
#include "cases.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/gcm.h>
#include <mbedtls/rsa.h>

#include <memory>

namespace {

using count::bytes;
using count::kBulk;
using count::Op;
using Bytes = std::vector<unsigned char>;

// Ties init and free of the context to the object's lifetime. Copying is deleted so that one
// object answers for one free; the op shares it by shared_ptr.
struct Aes {
    mbedtls_aes_context ctx;
    Aes() { mbedtls_aes_init(&ctx); }
    ~Aes() { mbedtls_aes_free(&ctx); }
    Aes(const Aes &) = delete;
    Aes &operator=(const Aes &) = delete;
};

// The key schedule is laid out here, once, so a run of the op is the CBC pass alone. The output
// needs no spare block: CBC here adds no padding, and the length, 65536 blocks of 16 bytes, is the
// multiple of 16 that mbedtls_aes_crypt_cbc insists on.
Op cbc(bool enc)
{
    auto key = std::make_shared<Bytes>(bytes(16, 7));
    auto iv = std::make_shared<Bytes>(bytes(16, 8));
    auto in = std::make_shared<Bytes>(bytes(kBulk, 12345));
    auto out = std::make_shared<Bytes>(kBulk);
    auto a = std::make_shared<Aes>();
    // Encryption and decryption use different round keys, so the schedule chosen here has to agree
    // with the mode the op passes later; both follow enc.
    if (enc) {
        mbedtls_aes_setkey_enc(&a->ctx, key->data(), 128);
    } else {
        mbedtls_aes_setkey_dec(&a->ctx, key->data(), 128);
    }
    return [key, iv, in, out, a, enc] {
        // mbedtls_aes_crypt_cbc overwrites the IV it is given with the last ciphertext block.
        // Working on a copy makes every run start from the same IV.
        Bytes chain = *iv;
        return mbedtls_aes_crypt_cbc(&a->ctx, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT,
                                     kBulk, chain.data(), in->data(), out->data()) == 0;
    };
}

// The same ownership as Aes, for a GCM context, whose key set-up allocates memory that the free
// releases.
struct Gcm {
    mbedtls_gcm_context ctx;
    Gcm() { mbedtls_gcm_init(&ctx); }
    ~Gcm() { mbedtls_gcm_free(&ctx); }
    Gcm(const Gcm &) = delete;
    Gcm &operator=(const Gcm &) = delete;
};

Op gcm(bool enc)
{
    auto key = std::make_shared<Bytes>(bytes(16, 1));
    auto iv = std::make_shared<Bytes>(bytes(12, 2));
    auto plain = std::make_shared<Bytes>(bytes(kBulk, 3));
    auto cipher = std::make_shared<Bytes>(kBulk);
    auto back = std::make_shared<Bytes>(kBulk);
    auto tag = std::make_shared<Bytes>(16);
    auto g = std::make_shared<Gcm>();
    // Keying happens once, outside the op, and serves both directions: GCM decryption also runs
    // the block cipher forwards.
    mbedtls_gcm_setkey(&g->ctx, MBEDTLS_CIPHER_ID_AES, key->data(), 128);
    // Makes the ciphertext and the 16-byte tag for the decrypt case. The null pointer and 0 mean
    // no additional data, and the op has to pass the same or the tag would not match.
    mbedtls_gcm_crypt_and_tag(&g->ctx, MBEDTLS_GCM_ENCRYPT, kBulk, iv->data(), 12, nullptr, 0,
                              plain->data(), cipher->data(), 16, tag->data());
    return [=] {
        // Encryption puts its tag here, so the stored tag that decryption verifies is never
        // overwritten. Both directions write to back, which leaves plain and cipher unchanged from
        // run to run.
        unsigned char t[16];
        // mbedtls_gcm_auth_decrypt recomputes the tag and returns nonzero when it differs, so a
        // zero result also confirms the data.
        return enc ? mbedtls_gcm_crypt_and_tag(&g->ctx, MBEDTLS_GCM_ENCRYPT, kBulk, iv->data(), 12,
                                               nullptr, 0, plain->data(), back->data(), 16, t) == 0
                   : mbedtls_gcm_auth_decrypt(&g->ctx, kBulk, iv->data(), 12, nullptr, 0,
                                              tag->data(), 16, cipher->data(), back->data()) == 0;
    };
}

Op b64(bool enc)
{
    auto raw = std::make_shared<Bytes>(bytes(kBulk, 1));
    // The encoder refuses a buffer without room for its terminating NUL, hence the + 1: 1398104
    // characters for 1 MiB, 1398105 bytes.
    auto text = std::make_shared<Bytes>(4 * ((kBulk + 2) / 3) + 1);
    auto back = std::make_shared<Bytes>(kBulk + 4);
    // Receives the number of characters without the NUL, which is the length the decoder has to be
    // given.
    std::size_t text_len = 0;
    mbedtls_base64_encode(text->data(), text->size(), &text_len, raw->data(), kBulk);
    return [raw, text, back, text_len, enc] {
        // A separate length for each run: text_len is captured by value and stays as set-up left
        // it. Decoding reports the true byte count here, with the padding already taken off.
        std::size_t n = 0;
        return enc ? mbedtls_base64_encode(text->data(), text->size(), &n, raw->data(), kBulk) == 0
                   : mbedtls_base64_decode(back->data(), back->size(), &n, text->data(),
                                           text_len) == 0;
    };
}

// Keeps the generator beside the key because both directions draw from it: encryption for its
// random padding, the private operation for blinding. Sharing one Rsa keeps the two alive together
// for as long as the op exists.
struct Rsa {
    mbedtls_ctr_drbg_context drbg;
    mbedtls_rsa_context ctx;
    Rsa()
    {
        mbedtls_ctr_drbg_init(&drbg);
        // Fixes PKCS #1 v1.5 for every later call on this context; the hash identifier, 0, plays
        // no part in that padding.
        mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    }
    ~Rsa()
    {
        mbedtls_rsa_free(&ctx);
        mbedtls_ctr_drbg_free(&drbg);
    }
    Rsa(const Rsa &) = delete;
    Rsa &operator=(const Rsa &) = delete;
};

Op rsa(int bits, bool enc)
{
    const count::KeyText t = count::key_text(bits);
    auto k = std::make_shared<Rsa>();
    mbedtls_mpi n, p, q, d, e;
    // All five are initialised before the chain below, so they can be freed together wherever it
    // stops.
    for (mbedtls_mpi *x : {&n, &p, &q, &d, &e}) {
        mbedtls_mpi_init(x);
    }
    // Each step relies on those before it: the numbers are read as hexadecimal, imported,
    // completed with the CRT values, and only then checked as a private key. The first failure
    // skips the rest.
    const bool ok =
        mbedtls_ctr_drbg_seed(&k->drbg, count::fixed_entropy, nullptr, nullptr, 0) == 0 &&
        mbedtls_mpi_read_string(&n, 16, t.n.c_str()) == 0 &&
        mbedtls_mpi_read_string(&p, 16, t.p.c_str()) == 0 &&
        mbedtls_mpi_read_string(&q, 16, t.q.c_str()) == 0 &&
        mbedtls_mpi_read_string(&d, 16, t.d.c_str()) == 0 &&
        mbedtls_mpi_read_string(&e, 16, t.e.c_str()) == 0 &&
        mbedtls_rsa_import(&k->ctx, &n, &p, &q, &d, &e) == 0 &&
        mbedtls_rsa_complete(&k->ctx) == 0 && mbedtls_rsa_check_privkey(&k->ctx) == 0;
    // The import copied the values into the context, so these can go whether or not the key
    // loaded.
    for (mbedtls_mpi *x : {&n, &p, &q, &d, &e}) {
        mbedtls_mpi_free(x);
    }
    if (!ok) {
        std::fprintf(stderr, "the %d-bit key does not load\n", bits);
        std::exit(2);
    }
    const auto len = mbedtls_rsa_get_len(&k->ctx);
    // The longest message v1.5 padding allows, 11 bytes less than the modulus: 64 - 11 = 53, or
    // 256 - 11 = 245.
    auto in = std::make_shared<Bytes>(len - 11, 'm');
    auto c = std::make_shared<Bytes>(len);
    auto out = std::make_shared<Bytes>(len);
    // Prepares the ciphertext for the decrypt case. It also advances the generator, so the op's
    // first draw comes after this one in both directions.
    mbedtls_rsa_pkcs1_encrypt(&k->ctx, mbedtls_ctr_drbg_random, &k->drbg, MBEDTLS_RSA_PUBLIC,
                              in->size(), in->data(), c->data());
    return [k, in, c, out, len, enc] {
        std::size_t olen = 0;
        // Encryption writes to out, not c, so the prepared ciphertext survives. For decryption,
        // len - 11 is the room offered in out, and a longer message would be an error; the message
        // made above fits it exactly.
        return enc ? mbedtls_rsa_pkcs1_encrypt(&k->ctx, mbedtls_ctr_drbg_random, &k->drbg,
                                               MBEDTLS_RSA_PUBLIC, in->size(), in->data(),
                                               out->data()) == 0
                   : mbedtls_rsa_pkcs1_decrypt(&k->ctx, mbedtls_ctr_drbg_random, &k->drbg,
                                               MBEDTLS_RSA_PRIVATE, &olen, c->data(), out->data(),
                                               len - 11) == 0;
    };
}

// The names after "stock." and the arguments given to bytes are the same as in the OpenSSL cases,
// so the rows can be set side by side. Set-up runs when a factory is called, not when the table is
// built.
const count::Case kCases[] = {
    {"stock.cbc-encrypt", kBulk, [] { return cbc(true); }},
    {"stock.cbc-decrypt", kBulk, [] { return cbc(false); }},
    {"stock.gcm-encrypt", kBulk, [] { return gcm(true); }},
    {"stock.gcm-decrypt", kBulk, [] { return gcm(false); }},
    {"stock.base64-encode", kBulk, [] { return b64(true); }},
    {"stock.base64-decode", kBulk, [] { return b64(false); }},
    {"stock.rsa512-private", 0, [] { return rsa(512, false); }},
    {"stock.rsa2048-private", 0, [] { return rsa(2048, false); }},
    {"stock.rsa512-encrypt", 0, [] { return rsa(512, true); }},
    {"stock.rsa2048-encrypt", 0, [] { return rsa(2048, true); }},
};

} // namespace

int main(int argc, char **argv)
{
    return count::run(kCases, argc, argv);
}
