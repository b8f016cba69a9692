/* SPDX-License-Identifier: Apache-2.0 */

/*
 * The configuration of the bundled mbed TLS 2.28, for every architecture:
 * the modules libdevcrypt.so and the devcrypt command call, nothing else.
 * The build installs this file as the -dev package's mbedtls/config.h, so a
 * program that includes devcrypt.h sees the structures the library was built
 * with.
 *
 * Options that change the layout of a context keep mbed TLS's default
 * (threading off, the SHA-512 entropy accumulator, MBEDTLS_ENTROPY_MAX_SOURCES,
 * no HAVEGE or NV seed, a cipher context with padding support), and no option
 * here depends on the target: the include tree is the same on every
 * architecture.
 *
 * The library links only what it references, so the modules only the command
 * uses (pk, pkparse, pkwrite, PEM, ASN.1, base64) stay out of it; the command
 * links the same build.
 */
#ifndef MBEDTLS_CONFIG_H
#define MBEDTLS_CONFIG_H

/* System support */
#define MBEDTLS_HAVE_ASM /* bignum multiplication in assembly, AES-NI */
#define MBEDTLS_FS_IO

/* Modes and options */
#define MBEDTLS_CIPHER_MODE_CBC
/* The only padding mode, it keeps the cipher context's default layout. */
#define MBEDTLS_CIPHER_PADDING_PKCS7
/* Constant AES tables: no lazy set-up, no RAM. */
#define MBEDTLS_AES_ROM_TABLES
/* One AES table per direction, its rotations computed: 8 KiB less, and on
 * armhf about 6 % fewer instructions for CBC. */
#define MBEDTLS_AES_FEWER_TABLES
#define MBEDTLS_GENPRIME
#define MBEDTLS_PKCS1_V15
/* The private operation on keys given as N, E and D. */
#define MBEDTLS_RSA_NO_CRT
/* mbedtls_strerror without the error module: an empty string. */
#define MBEDTLS_ERROR_STRERROR_DUMMY

/* Modules */
#define MBEDTLS_AES_C
#define MBEDTLS_AESNI_C /* x86-64 only; inert elsewhere */
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_CIPHER_C /* for GCM, with AES alone */
#define MBEDTLS_CTR_DRBG_C
#define MBEDTLS_ENTROPY_C /* with the platform source */
#define MBEDTLS_GCM_C
#define MBEDTLS_MD_C
#define MBEDTLS_OID_C
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_RSA_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA512_C /* the entropy accumulator */

/* The command's key files */
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_BASE64_C
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_PEM_WRITE_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_PK_WRITE_C

#include "mbedtls/check_config.h"

#endif /* MBEDTLS_CONFIG_H */
