/* SPDX-License-Identifier: Apache-2.0 */

/* Configure-time probe: the private RSA operation must work on a key given
 * only as N, E, D with P = Q = 1 (an mbed TLS build with MBEDTLS_RSA_NO_CRT).
 * Exits 0 when it does. */
#include <mbedtls/rsa.h>
#include <stdio.h>
#include <string.h>

static int fixed_rng(void *ctx, unsigned char *out, size_t len)
{
    (void)ctx;
    memset(out, 0x5a, len);
    return 0;
}

int main(void)
{
    static const char n[] =
        "E57A840316F163E4E02AAEF5BE3684538DC1CE05E5BDBD0105EED5B0BB98E6E1"
        "27AA4DE93F449F5A3AC38374D4A16978A0A7BA65230837C8A359B04CB51F1679";
    static const char d[] =
        "DEA9400A576AA588E0D1C9ADFC809D690D352D989F50B96192C6296630C0ADD3"
        "978BCFC2AC841F79EE58D5815C5F0AB36211D37734E3DAF4D7D381CDC2724961";
    mbedtls_rsa_context rsa;
    unsigned char in[64], mid[64], out[64];
    int ret;

    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    ret = mbedtls_mpi_read_string(&rsa.N, 16, n);
    ret |= mbedtls_mpi_read_string(&rsa.E, 16, "010001");
    ret |= mbedtls_mpi_read_string(&rsa.D, 16, d);
    ret |= mbedtls_mpi_read_string(&rsa.P, 16, "1");
    ret |= mbedtls_mpi_read_string(&rsa.Q, 16, "1");
    rsa.len = mbedtls_mpi_size(&rsa.N);
    memset(in, 0x21, sizeof in);
    in[0] = 0x01;
    if (ret == 0)
        ret = mbedtls_rsa_public(&rsa, in, mid);
    if (ret == 0)
        ret = mbedtls_rsa_private(&rsa, fixed_rng, NULL, mid, out);
    if (ret == 0 && memcmp(in, out, sizeof in) != 0)
        ret = -1;
    mbedtls_rsa_free(&rsa);
    printf("private operation on an N, E, D key: %s (%d)\n", ret == 0 ? "ok" : "refused", ret);
    return ret == 0 ? 0 : 1;
}
