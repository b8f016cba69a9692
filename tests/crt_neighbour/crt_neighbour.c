/* SPDX-License-Identifier: Apache-2.0 */

/* A program with an mbed TLS of its own: a default (CRT) build of the same
 * source, as a shared libmbedcrypto.so.7 like a distribution's. It makes its
 * own CRT private operations, and in the same process uses libdevcrypt's
 * decryption with key texts, the managed pair and the signature check, which
 * need the NO_CRT private operation. Each must reach its own copy.
 * Exits 0 when every check holds; prints each failed check. */
#include <devcrypt.h>

#include <data_management.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define KEY_BITS 512
#define KEY_BYTES (KEY_BITS / 8)
#define TEXT_SIZE (KEY_BITS / 4 + 4)

static int failures;

static void check(int ok, const char *what)
{
    printf("%s  %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok)
        failures++;
}

static void to_hex(const unsigned char *in, size_t len, char *out)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    out[2 * len] = '\0';
}

/* The program's own private operation on N, E, D with P = Q = 1: a CRT build
 * refuses it. */
static int own_copy_refuses_ned_key(const char *n, const char *e, const char *d)
{
    mbedtls_rsa_context rsa;
    unsigned char in[KEY_BYTES] = {0x01, 0x21}, out[KEY_BYTES];
    int ret;

    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    ret = mbedtls_mpi_read_string(&rsa.N, 16, n);
    ret |= mbedtls_mpi_read_string(&rsa.E, 16, e);
    ret |= mbedtls_mpi_read_string(&rsa.D, 16, d);
    ret |= mbedtls_mpi_lset(&rsa.P, 1);
    ret |= mbedtls_mpi_lset(&rsa.Q, 1);
    rsa.len = mbedtls_mpi_size(&rsa.N);
    if (ret == 0)
        ret = mbedtls_rsa_private(&rsa, NULL, NULL, in, out);
    mbedtls_rsa_free(&rsa);
    return ret != 0;
}

/* A fresh store directory for the stand-in, under DEVCRYPT_TEST_TMP. */
static int fresh_store(void)
{
    const char *base = getenv("DEVCRYPT_TEST_TMP");
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/crt-neighbour-XXXXXX",
             base != NULL && *base != '\0' ? base : "/tmp");
    if (mkdtemp(dir) == NULL)
        return -1;
    return setenv("DEVCRYPT_STORE_DIR", dir, 1);
}

int main(void)
{
    mbedtls_entropy_context own_entropy;
    mbedtls_ctr_drbg_context own_drbg;
    mbedtls_rsa_context own_key;
    char n[TEXT_SIZE], e[TEXT_SIZE], d[TEXT_SIZE];
    size_t olen;

    if (fresh_store() != 0) {
        puts("FAIL  no store directory");
        return 1;
    }

    /* The program's own key, with its CRT values, from its own generator. */
    mbedtls_entropy_init(&own_entropy);
    mbedtls_ctr_drbg_init(&own_drbg);
    mbedtls_rsa_init(&own_key, MBEDTLS_RSA_PKCS_V15, 0);
    int ret = mbedtls_ctr_drbg_seed(&own_drbg, mbedtls_entropy_func, &own_entropy,
                                    (const unsigned char *)"crt-neighbour", 13);
    if (ret == 0)
        ret = mbedtls_rsa_gen_key(&own_key, mbedtls_ctr_drbg_random, &own_drbg, KEY_BITS, 65537);
    if (ret == 0)
        ret = mbedtls_mpi_write_string(&own_key.N, 16, n, sizeof n, &olen) |
              mbedtls_mpi_write_string(&own_key.E, 16, e, sizeof e, &olen) |
              mbedtls_mpi_write_string(&own_key.D, 16, d, sizeof d, &olen);
    if (ret != 0) {
        printf("FAIL  the program's own key (%d)\n", ret);
        return 1;
    }
    check(own_copy_refuses_ned_key(n, e, d),
          "the program's mbed TLS is a CRT build (refuses a private operation on N, E, D)");

    /* Its own CRT private operation: a signature over a SHA-256 digest. */
    unsigned char digest[32], sig[KEY_BYTES];
    static const char message[] = "a message the program signs with its own key";
    check(mbedtls_sha256_ret((const unsigned char *)message, sizeof message - 1, digest, 0) == 0,
          "the program hashes with its own mbed TLS");
    check(mbedtls_rsa_pkcs1_sign(&own_key, mbedtls_ctr_drbg_random, &own_drbg, MBEDTLS_RSA_PRIVATE,
                                 MBEDTLS_MD_SHA256, 32, digest, sig) == 0,
          "the program signs (its own CRT private operation)");

    /* libdevcrypt decrypts, with the key as texts, what the program encrypted. */
    static const char secret[] = "for libdevcrypt's eyes";
    unsigned char cipher[KEY_BYTES];
    char cipher_hex[2 * KEY_BYTES + 1], plain[KEY_BYTES + 1] = "";
    check(mbedtls_rsa_pkcs1_encrypt(&own_key, mbedtls_ctr_drbg_random, &own_drbg,
                                    MBEDTLS_RSA_PUBLIC, sizeof secret - 1,
                                    (const unsigned char *)secret, cipher) == 0,
          "the program encrypts to its key");
    to_hex(cipher, sizeof cipher, cipher_hex);
    check(rsa_tmp_decrypt(cipher_hex, (int)strlen(cipher_hex), plain, (int)sizeof plain, n, e, d, 1,
                          KEY_BITS) == 0 &&
              strcmp(plain, secret) == 0,
          "rsa_tmp_decrypt with key texts gives the program's plaintext");

    /* The managed pair: the program's key in the store. */
    const char *pub = NULL, *mod = NULL;
    check(set_config_data_temp(419, e, (int)strlen(e)) == 0 &&
              set_config_data_temp(420, d, (int)strlen(d)) == 0 &&
              set_config_data_temp(421, n, (int)strlen(n)) == 0,
          "the program stores its key as the managed pair");
    check(http_rsa_getPubKey(&pub, &mod, KEY_BITS) == 0 && mod != NULL && strcmp(mod, n) == 0,
          "http_rsa_getPubKey hands out the stored pair");
    char managed_hex[2 * KEY_BYTES + 1] = "", managed_plain[KEY_BYTES + 1] = "";
    static const char managed_secret[] = "through the managed pair";
    check(http_rsa_encrypt(managed_secret, managed_hex, (int)sizeof managed_hex, 1) == 0 &&
              http_rsa_decrypt(managed_hex, managed_plain, (int)sizeof managed_plain, 1) == 0 &&
              strcmp(managed_plain, managed_secret) == 0,
          "http_rsa_encrypt and http_rsa_decrypt round trip with the managed pair");
    /* The program's own CRT decryption of what the managed pair encrypted. */
    unsigned char managed_cipher[KEY_BYTES], own_plain[KEY_BYTES];
    int ok = strlen(managed_hex) == 2 * KEY_BYTES;
    for (size_t i = 0; ok && i < KEY_BYTES; i++) {
        unsigned int byte;
        ok = sscanf(managed_hex + 2 * i, "%2X", &byte) == 1;
        managed_cipher[i] = (unsigned char)byte;
    }
    olen = 0;
    check(ok &&
              mbedtls_rsa_pkcs1_decrypt(&own_key, mbedtls_ctr_drbg_random, &own_drbg,
                                        MBEDTLS_RSA_PRIVATE, &olen, managed_cipher, own_plain,
                                        sizeof own_plain) == 0 &&
              olen == sizeof managed_secret - 1 && memcmp(own_plain, managed_secret, olen) == 0,
          "the program decrypts the managed pair's ciphertext itself (CRT)");

    /* The signature check against the stored pair. */
    check(rsa_verify(digest, sig) == 1, "rsa_verify accepts the program's signature");
    sig[KEY_BYTES / 2] ^= 0x01;
    check(rsa_verify(digest, sig) == 0, "rsa_verify refuses the signature with one bit changed");

    /* The program's copy is still its own after libdevcrypt's calls. */
    check(own_copy_refuses_ned_key(n, e, d) &&
              mbedtls_rsa_pkcs1_sign(&own_key, mbedtls_ctr_drbg_random, &own_drbg,
                                     MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256, 32, digest,
                                     sig) == 0 &&
              mbedtls_rsa_pkcs1_verify(&own_key, NULL, NULL, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                       32, digest, sig) == 0,
          "the program's own CRT operations still work afterwards");

    mbedtls_rsa_free(&own_key);
    mbedtls_ctr_drbg_free(&own_drbg);
    mbedtls_entropy_free(&own_entropy);
    printf("%s\n", failures == 0 ? "every check held" : "some checks failed");
    return failures == 0 ? 0 : 1;
}
