/* SPDX-License-Identifier: Apache-2.0 */

/*
 * devcrypt_example.c - libdevcrypt as a device program uses it.
 *
 * Installs the default AES key and IV, writes a header buffer and a payload
 * buffer as one encrypted base64 file, reads the public half of the managed
 * RSA key pair and draws a request sequence number.
 *
 *   devcrypt_example <output file>
 *
 * The managed key pair lives in the platform configuration store; the
 * project's stand-in keeps it in the directory named by DEVCRYPT_STORE_DIR.
 * Exits 0 when every step succeeds.
 */
#include <devcrypt.h>

#include <stdio.h>
#include <string.h>

#define PAYLOAD_LEN 1000

/* Clears a key copy in a way the compiler does not drop. */
static void wipe(void *p, size_t n)
{
    volatile unsigned char *v = (volatile unsigned char *)p;
    while (n--)
        *v++ = 0;
}

static int fail(const char *step)
{
    fprintf(stderr, "devcrypt_example: %s failed\n", step);
    return 1;
}

int main(int argc, char **argv)
{
    static const unsigned char header[] = "devcrypt example: header record\n";
    unsigned char payload[PAYLOAD_LEN];
    aes_keybuf key;
    aes_keybuf iv;
    const char *pub = NULL;
    const char *mod = NULL;
    int written;
    int seq;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }

    /* A payload that spans several 384-byte chunks of the file writer. */
    for (i = 0; i < PAYLOAD_LEN; i++)
        payload[i] = (unsigned char)(i * 7 + 3);

    if (aes_genKey() != 0)
        return fail("aes_genKey");
    if (aes_getKey(&key, &iv) != 0)
        return fail("aes_getKey");
    written = aes_enBufToFile(argv[1], header, (int)(sizeof header - 1), &key, &iv, payload,
                              (unsigned int)sizeof payload);
    wipe(&key, sizeof key);
    wipe(&iv, sizeof iv);
    aes_free_KeyandIv();
    if (written <= 0)
        return fail("aes_enBufToFile");
    printf("encrypted file: %s (%d base64 characters)\n", argv[1], written);

    if (http_rsa_getPubKey(&pub, &mod, 512) != 0 || pub == NULL || mod == NULL)
        return fail("http_rsa_getPubKey");
    printf("public exponent: %s\n", pub);
    printf("modulus: %s\n", mod);

    seq = http_seq_getRandSeq();
    if (seq < 0)
        return fail("http_seq_getRandSeq");
    printf("sequence number: %d\n", seq);
    if (http_seq_getSeq() != seq)
        return fail("http_seq_getSeq");
    return 0;
}
