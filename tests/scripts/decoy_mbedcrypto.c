/* SPDX-License-Identifier: Apache-2.0 */

/* A stand-in for a foreign libmbedcrypto.so.7 that a program loads first
 * (LD_PRELOAD): its AES, RSA and generator calls all fail. libdevcrypt's
 * calls reach the mbed TLS inside it, so a program using libdevcrypt works
 * unchanged. It says when it is loaded, so a run without it cannot pass. */
#include <stdio.h>

__attribute__((constructor)) static void announce(void)
{
    fputs("decoy libmbedcrypto.so.7 loaded\n", stderr);
}

int mbedtls_aes_setkey_enc(void *c, const unsigned char *k, unsigned b)
{
    (void)c;
    (void)k;
    (void)b;
    return -0x20;
}

int mbedtls_aes_setkey_dec(void *c, const unsigned char *k, unsigned b)
{
    (void)c;
    (void)k;
    (void)b;
    return -0x20;
}

int mbedtls_ctr_drbg_seed(void *c, void *f, void *p, const unsigned char *s, unsigned long n)
{
    (void)c;
    (void)f;
    (void)p;
    (void)s;
    (void)n;
    return -0x34;
}

int mbedtls_rsa_gen_key(void *c, void *f, void *p, unsigned b, int e)
{
    (void)c;
    (void)f;
    (void)p;
    (void)b;
    (void)e;
    return -0x4080;
}

int mbedtls_rsa_private(void *c, void *f, void *p, const unsigned char *i, unsigned char *o)
{
    (void)c;
    (void)f;
    (void)p;
    (void)i;
    (void)o;
    return -0x4300;
}
