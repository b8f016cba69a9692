/* SPDX-License-Identifier: Apache-2.0 */

/* The sizes a program that includes devcrypt.h sees: each one is the size of
 * an array, so the object file is only compiled, never run, and its symbol
 * table (nm -S) gives them on any target. check_abi_sizes.cmake compares the
 * exported objects with their symbols in libdevcrypt.so. */
#include <devcrypt.h>

#define DEVCRYPT_SIZE_OF(name, what) unsigned char devcrypt_sizeof_##name[sizeof(what)];

/* The exported objects. */
DEVCRYPT_SIZE_OF(l_key, l_key)
DEVCRYPT_SIZE_OF(l_v, l_v)
DEVCRYPT_SIZE_OF(l_mod, l_mod)
DEVCRYPT_SIZE_OF(l_pri, l_pri)
DEVCRYPT_SIZE_OF(l_pub, l_pub)
DEVCRYPT_SIZE_OF(ctr_drbg, ctr_drbg)
DEVCRYPT_SIZE_OF(entropy, entropy)
DEVCRYPT_SIZE_OF(alreadyInit, alreadyInit)
DEVCRYPT_SIZE_OF(l_seq, l_seq)
DEVCRYPT_SIZE_OF(l_pSeq, l_pSeq)

/* The contexts the header names, and the ones they hold. */
DEVCRYPT_SIZE_OF(mbedtls_rsa_context, mbedtls_rsa_context)
DEVCRYPT_SIZE_OF(mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_context)
DEVCRYPT_SIZE_OF(mbedtls_entropy_context, mbedtls_entropy_context)
DEVCRYPT_SIZE_OF(mbedtls_entropy_source_state, mbedtls_entropy_source_state)
DEVCRYPT_SIZE_OF(mbedtls_aes_context, mbedtls_aes_context)
DEVCRYPT_SIZE_OF(mbedtls_sha512_context, mbedtls_sha512_context)
DEVCRYPT_SIZE_OF(mbedtls_mpi, mbedtls_mpi)
