/* SPDX-License-Identifier: Apache-2.0 */

/*
 * devcrypt.h - the C interface of libdevcrypt.
 *
 * AES-128-CBC and AES-128-GCM over caller buffers, encrypted base64 files,
 * a process-wide AES key and IV, RSA over upper-case hex text with caller keys
 * or a managed key pair, RSA PKCS #1 v1.5 SHA-256 signature checks, request
 * sequence numbers, and base64 / hex / decimal text conversions.
 *
 * Unless a function says otherwise it returns 0 on success and -1 on failure.
 * Byte buffers are unsigned char, texts are char; lengths are byte counts.
 * Process-wide state is not locked: callers that use the key store, the
 * managed RSA pair or the sequence number from several threads serialise
 * those calls. The shared random generator is the exception: it is seeded
 * once, by whichever call comes first, and the library draws from it under a
 * lock of its own, so RSA calls on distinct contexts may run on several
 * threads (a caller that draws from ctr_drbg itself serialises its draws).
 *
 * fork(): a child's first draw through the library (key generation, PKCS #1
 * v1.5 padding, blinding) reseeds the generator from fresh entropy, so
 * parent and children draw streams of their own; when that reseed fails, the
 * operation fails (NULL or -1) rather than use the parent's stream. A fork
 * while another thread draws is safe (fork handlers, registered at the first
 * seeding, hold the generator's locks across it). A caller that draws from
 * ctr_drbg directly in a child keeps the parent's stream until the library's
 * next draw there. A child made with a raw clone() system call while other
 * threads draw is not supported: no fork handler runs, and its first draw
 * can wait for ever on a lock held by a thread it does not have.
 */
#ifndef DEVCRYPT_H
#define DEVCRYPT_H

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The declarations keep the layout of the published interface. */
/* clang-format off */

/* 32-byte key or IV record; bytes 0..15 are the AES-128 key or the IV. */
typedef struct aes_keybuf { unsigned char buf[32]; } aes_keybuf;

/* One node of a buffer list (aes_argList_add). pBuf is the caller's buffer,
 * neither owned nor copied. */
typedef struct aes_argNode {
    struct aes_argNode *pNext;
    struct aes_argNode *pPrev;
    const unsigned char *pBuf;
    unsigned int bufLen;
} aes_argNode;

/* Plaintext bytes per chunk of the encrypted base64 file writers. */
#define AES_FILE_CHUNK 384

/* ---------------------------------------------------------------- base64 */

/* b64_encode: writes the standard base64 text of srclen bytes and a NUL.
 * Returns the number of characters (without the NUL), 0 for a null src, -1
 * (nothing written) when dstlen is not above 4 * ceil(srclen / 3): room for
 * the text and its NUL. Aborts (assertion) unless dst != NULL && dstlen > 0
 * && srclen >= 0: the process stops, the message naming the library's
 * source file. */
int b64_encode(char *dst, int dstlen, const unsigned char *src, int srclen);

/* b64_decode: decodes base64 text; srclen < 0 means NUL-terminated. Leading
 * and trailing white space is ignored. Returns the number of bytes written,
 * 0 for a null src or an empty text, -1 for a malformed text or when dstlen
 * is not above 3 bytes per group of four characters. Decoding stops at the
 * end of the first group that holds '=': the groups after it are not
 * examined ("QUJ=REVG" gives 2), though they count in the text's length and
 * in the room dstlen must give. So a text of n groups needs a dstlen of at
 * least 3 * n + 1, whatever its padding ("QUJDREVG" into 6 bytes gives -1,
 * into 7 gives 6; "QUI=" needs 4 for its 2 bytes). Line breaks inside the
 * text are malformed: wrapped base64 gives -1. No terminator is written.
 * Aborts (assertion) unless dst != NULL && dstlen > 0. */
int b64_decode(unsigned char *dst, int dstlen, const char *src, int srclen);

/* ------------------------------------------------------ hex and decimal */

/* l_itohex: the character code of hex digit 0..15 ('0'..'9', 'A'..'F'),
 * 255 for any other value. */
int  l_itohex(int value);
/* ch2hex: writes len bytes as 2 * len upper-case hex digits and a NUL
 * (just the NUL when len <= 0). -1 for a null pointer, nothing written. */
int  ch2hex(const unsigned char *src, char *dst, int len);
/* hex2ch: reads each pair of characters of a NUL-terminated text with
 * strtol(base 16) into one byte; writes strlen(src) / 2 bytes. -1 for a null
 * pointer. Malformed pairs are not rejected. */
int  hex2ch(const char *src, unsigned char *dst);
/* str2num: value = value * 10 + (c - '0') for every character, wrapping in
 * 32 bits, without any check. 0 for a null pointer. */
int  str2num(const char *text);
/* printf_buff: diagnostic hook; does nothing. */
void printf_buff(const char *label, const void *buf, int len);

/* --------------------------------------------------------- block padding */

/* real_padding_buf: a new malloc'd PKCS #7 padded copy (block 16) of len
 * bytes: the input, then 1..16 bytes each holding their count. The padded
 * length is stored through padded_len, also when the allocation then fails.
 * NULL, with nothing stored, for a null pointer, a negative length or one
 * above INT_MAX - 16 (its padded length would not fit); NULL for no memory.
 * The caller frees the result. */
unsigned char *real_padding_buf(const unsigned char *in, int len, int *padded_len);
/* padding_buf: real_padding_buf without the null-pointer tests. */
unsigned char *padding_buf(const unsigned char *in, int len, int *padded_len);
/* remove_padding: the pad count named by the last byte (0..min(len,
 * block_size)), or -1 when it names an impossible count or an argument is
 * null or not positive. Only the last byte is examined. */
int remove_padding(const unsigned char *buf, int len, int block_size);

/* ------------------------------------------------------------ AES-128-CBC */

/* aes_cbc_encrypt_intface: one CBC pass over *len bytes (a multiple of 16)
 * without padding; mode 1 encrypts, any other mode decrypts. The first 16
 * bytes of *iv become the chaining value for a following call. -1 for a null
 * in, key or iv, or a length that is not a multiple of 16 (nothing changed).
 * len and out are not tested and must not be null. out may overlap in in any
 * way (in == out included). */
int aes_cbc_encrypt_intface(const unsigned char *in, unsigned char *out, const int *len,
                            const aes_keybuf *key, aes_keybuf *iv, int mode);
/* aes_tmp_encrypt_buf_nopadding_new: despite the name, pads (PKCS #7) and
 * encrypts *len bytes into out (room for *len + 16); *len becomes the
 * ciphertext length. -1 for a null in, key or iv, a refused key or no memory
 * (*len unchanged). out may overlap in in any way (in == out included). */
int aes_tmp_encrypt_buf_nopadding_new(const unsigned char *in, unsigned char *out, int *len,
                                      const aes_keybuf *key, const aes_keybuf *iv);
/* aes_tmp_decrypt_buf_nopadding_new: decrypts *len bytes and strips the
 * padding the last byte names (clearing those bytes); returns 0 also when the
 * padding is not accepted (then *len stays). -1 for a null in, key or iv, a
 * refused key, or a length that is not a multiple of 16 (out untouched).
 * out may overlap in in any way (in == out included).
 * A wrong key also returns 0: the sign is that *len keeps the ciphertext
 * length (check the result, then *len < the ciphertext length). Only the
 * last byte is examined, so about one wrong key in 16 passes that check with
 * a wrong, shorter plaintext: CBC cannot tell a wrong key for sure (GCM
 * can). */
int aes_tmp_decrypt_buf_nopadding_new(const unsigned char *in, unsigned char *out, int *len,
                                      const aes_keybuf *key, const aes_keybuf *iv);
/* aes_cbc_encrypt_intface_bypart: pads and encrypts buf in place (room for
 * *len + 16) in 128-byte pieces with fixed working memory; same bytes as
 * aes_tmp_encrypt_buf_nopadding_new, *len becomes the ciphertext length. An
 * empty buffer stays empty. -1 when a piece fails (null buf or key, refused
 * key, no memory): earlier pieces are then already encrypted, *len stays.
 * The caller's iv record is not changed. */
int aes_cbc_encrypt_intface_bypart(unsigned char *buf, int *len,
                                   const aes_keybuf *key, const aes_keybuf *iv);
/* aes_cbc_decrypt_intface_bypart: decrypts buf in place and strips the
 * padding the last byte names; returns 0 also when it is not accepted (then
 * *len stays). The bytes cut off keep their ciphertext. -1 before any change
 * for a length that is not a multiple of 16; -1 when a piece fails (null buf
 * or key, refused key). The caller's iv record is not changed. A wrong key
 * returns 0 with *len unchanged, as aes_tmp_decrypt_buf_nopadding_new. */
int aes_cbc_decrypt_intface_bypart(unsigned char *buf, int *len,
                                   const aes_keybuf *key, const aes_keybuf *iv);

/* ---------------------------------------------------- AES key and IV store */

/* aes_genKey: installs the default key and IV (l_key, l_v) as current pair.
 * -1 when a record cannot be allocated. */
int aes_genKey(void);
/* aes_getKey: copies the current 32-byte records out; -1 (nothing written)
 * when no pair is installed. key and iv are not tested and must not be
 * null. */
int aes_getKey(aes_keybuf *key, aes_keybuf *iv);
/* aes_set_KeyandIv: installs copies of the caller's records; -1 for a null
 * argument (store unchanged) or no memory. */
int aes_set_KeyandIv(const aes_keybuf *key, const aes_keybuf *iv);
/* aes_free_KeyandIv: wipes and releases the current pair; always 0. */
int aes_free_KeyandIv(void);

/* ------------------------------------------------------------ AES-128-GCM */

/* aes_gcm_encrypt_mbedtls: GCM encryption with a 16-byte key. -1 for a key
 * length other than 16, a null key, iv, output or tag, or a refused key;
 * otherwise the result of mbedtls_gcm_crypt_and_tag (0 or its error). input
 * and aad are not tested: each may be null only when its length is 0. */
int aes_gcm_encrypt_mbedtls(const unsigned char *input, unsigned int input_len,
                            const unsigned char *aad, unsigned int aad_len,
                            const unsigned char *key, unsigned int key_len,
                            const unsigned char *iv, unsigned int iv_len,
                            unsigned char *output, unsigned char *tag, unsigned int tag_len);
/* aes_gcm_decrypt_mbedtls: checks the tag and decrypts. -1 for the wrapper's
 * own refusals as above; otherwise the result of mbedtls_gcm_auth_decrypt
 * (0, or MBEDTLS_ERR_GCM_AUTH_FAILED, or another library error). input and
 * aad are not tested: each may be null only when its length is 0.
 * MBEDTLS_ERR_GCM_AUTH_FAILED is defined in <mbedtls/gcm.h>, which this
 * header does not include: a caller that tests for it includes that. */
int aes_gcm_decrypt_mbedtls(const unsigned char *input, unsigned int input_len,
                            const unsigned char *aad, unsigned int aad_len,
                            const unsigned char *tag, unsigned int tag_len,
                            const unsigned char *key, unsigned int key_len,
                            const unsigned char *iv, unsigned int iv_len,
                            unsigned char *output);
/* aes_gcm_encrypt: aes_gcm_encrypt_mbedtls with no additional data, a
 * 12-byte IV and a 16-byte tag; returns its result (-1 for a null key, iv,
 * output or tag, and for a negative *input_len, with nothing written). The
 * ciphertext is *input_len bytes, and *input_len is stored through output_len
 * whatever the result. input_len and output_len are not tested and must not
 * be null; input may be null only when *input_len is 0. */
int aes_gcm_encrypt(const unsigned char *input, const int *input_len,
                    const unsigned char *key, const unsigned char *iv,
                    unsigned char *output, int *output_len, unsigned char *tag);
/* aes_gcm_decrypt: aes_gcm_decrypt_mbedtls with no additional data, a
 * 12-byte IV and a 16-byte tag (note the order: output second, len by value
 * third); 0, MBEDTLS_ERR_GCM_AUTH_FAILED for a mismatching tag, or -1 for a
 * null key, iv, output or tag or a negative len (nothing written). input is
 * not tested: it may be null only when len is 0. Use output only after a
 * result of 0. MBEDTLS_ERR_GCM_AUTH_FAILED: include <mbedtls/gcm.h>. */
int aes_gcm_decrypt(const unsigned char *input, unsigned char *output, int len,
                    const unsigned char *key, const unsigned char *iv,
                    const unsigned char *tag);

/* ------------------------------------------------ encrypted base64 files */

/* aes_enBufToFile: encrypts buf1 (len1 <= 0: not read) then buf2 as one
 * AES-128-CBC stream with PKCS #7 padding into a file of base64 text,
 * created or truncated first. Returns the number of characters written (0
 * for no data), -1 when the file cannot be opened or written in full or an
 * encryption fails, and -1 before any byte is read when the text would pass
 * INT_MAX characters (the file is then empty). The caller's records are not
 * changed. */
int aes_enBufToFile(const char *path, const unsigned char *buf1, int len1,
                    const aes_keybuf *key, const aes_keybuf *iv,
                    const unsigned char *buf2, unsigned int len2);
/* aes_argList_add: appends a node for buf at the tail; -1 when no node can
 * be allocated (list unchanged). The buffer stays the caller's. head (the
 * address of the head pointer) is not tested and must not be null. */
int aes_argList_add(aes_argNode **head, const unsigned char *buf, unsigned int len);
/* aes_argList_flush: releases every node and sets *head to NULL; -1 for an
 * empty list. head is not tested and must not be null. */
int aes_argList_flush(aes_argNode **head);
/* aes_enBufToFile_ByArgList: writes the list's bytes, in order, in the
 * format of aes_enBufToFile. Nodes that complete a chunk are left advanced
 * past the bytes taken (pBuf and bufLen of the caller's nodes change): a
 * second call on the same list writes only what the first left (three
 * 200-byte nodes: 600 bytes, then 216). Build the list afresh for each file.
 * Results as for aes_enBufToFile. */
int aes_enBufToFile_ByArgList(const char *path, aes_argNode **head,
                              const aes_keybuf *key, const aes_keybuf *iv);

/* ---------------------------------------------- RSA contexts and key texts */

/* rsa_key_new: a new empty PKCS #1 v1.5 context (seeds the shared generator
 * first); NULL when memory runs out. Free it with rsa_key_free. */
mbedtls_rsa_context *rsa_key_new(void);
/* rsa_key_generate: a new context with a generated key of bits bits and
 * public exponent 65537; NULL when generation fails. */
mbedtls_rsa_context *rsa_key_generate(int bits);
/* rsa_initial_key: loads N, E, D from hex key texts (P = Q = 1). A null
 * pointer writes "rsa_initial_key Error " to stderr; -1 on any failure. */
int rsa_initial_key(const char *mod, const char *pub, const char *pri,
                    mbedtls_rsa_context *ctx);
/* rsa_export_key: writes N, E, D as upper-case hex texts into buffers of
 * size bytes each (b / 4 + 4 for a b-bit key); 0 or the library's negative
 * error of the first write that failed. No pointer is tested: ctx, mod, pub
 * and pri must not be null. The key texts come in three argument orders:
 * modulus, public, private here and in rsa_initial_key and rsa_tmp_*;
 * public, modulus, private in http_rsa_getPubKey and http_rsa_getAllKey;
 * public, private, modulus (the store's order) in http_rsa_loadKeys and
 * http_rsa_saveKeys. */
int rsa_export_key(const mbedtls_rsa_context *ctx, char *mod, char *pub, char *pri, int size);
/* rsa_key_free: releases a context (NULL allowed); always 0. */
int rsa_key_free(mbedtls_rsa_context *ctx);

/* --------------------------------------------- block-wise RSA over hex text */

/* rsa_tmp_encrypt_bypart: encrypts len bytes block by block (mode 1: PKCS #1
 * v1.5, K - 11 bytes a block; mode 0: raw, K bytes a block, a short last block
 * completed with zeros) and appends each block as 2 * K upper-case hex digits
 * to the text in out, which must have room for them and the NUL. out_size is
 * not read. bits must equal 8 * K (K = the modulus size in bytes), else -1
 * with nothing appended. len <= 0 appends nothing and gives 0. -1 for a null
 * pointer, another mode, or a block the key refuses (earlier blocks stay). */
int rsa_tmp_encrypt_bypart(const unsigned char *in, int len, char *out, int out_size,
                           mbedtls_rsa_context *ctx, int mode, int bits);
/* rsa_tmp_decrypt_bypart: decrypts hex ciphertext (a multiple of 2 * K
 * digits, either case) and appends each block's bytes up to its first zero
 * byte to the text in out, within out_size bytes including the NUL; a
 * negative out_size means no limit (it is compared as unsigned), and out must
 * then have room for the plaintext. -1 before anything is appended for bits
 * below 512 or other than 8 * K, out_size from 0 to K, a partial block, a
 * null pointer or another mode; -1 after the earlier blocks for a block that
 * does not decrypt or does not fit. */
int rsa_tmp_decrypt_bypart(const char *in, int len, char *out, int out_size,
                           mbedtls_rsa_context *ctx, int mode, int bits);
/* rsa_tmp_encrypt: rsa_tmp_encrypt_bypart with a key given as key texts, in
 * the order modulus, public, private. With only a public key, pass "" as
 * pri: NULL makes rsa_initial_key print "rsa_initial_key Error " and the
 * call fail. */
int rsa_tmp_encrypt(const unsigned char *in, int len, char *out, int out_size,
                    const char *mod, const char *pub, const char *pri, int mode, int bits);
/* rsa_tmp_decrypt: rsa_tmp_decrypt_bypart with a key given as key texts, in
 * the order modulus, public, private. */
int rsa_tmp_decrypt(const char *in, int len, char *out, int out_size,
                    const char *mod, const char *pub, const char *pri, int mode, int bits);

/* ------------------------------------------------------- managed key pair */

/* http_rsa_genKeys: makes a pair current. At 512 bits a stored pair (store
 * entries 419, 420, 421) is reused: any texts whose modulus text has 2 or
 * more digits, except texts that could be one 512-bit key (a modulus of 128
 * hex digits led by a nonzero one, a nonzero hex public exponent below it, a
 * hex private exponent of more significant digits than half the modulus's,
 * below the modulus or not) yet do not form one pair (checked once per
 * distinct texts; reused when memory runs out in the check). A provisioned public key with a placeholder private
 * exponent ("", "00", "01") is reused. Otherwise a new bits-bit pair is
 * generated, written to the store and read back (another process's whole
 * pair found there becomes current instead, never the fallback pair: then
 * this one is written again); a write that stops part way puts back the
 * entries it replaced. A read that fails is made again with room for the
 * largest key, up to 6 times with pauses: texts that fit are used; longer
 * ones (a pair of another size) are replaced by a new pair at 512 bits, and
 * make the call fail at other sizes. At 512 bits texts of two pairs are read
 * again, up to 7 times with pauses, before they count as no pair (another
 * process may be writing its pair). Only 512-bit pairs persist: any other
 * size generates on every call. 0 on success; -1 when the store cannot be read, the generation or the
 * store write fails (after a failed write the new pair is current); -1 with
 * nothing read, allocated or changed for a size no pair can have (below
 * 128, not a multiple of 8, above MBEDTLS_MPI_MAX_BITS), and -1 with nothing
 * written and the earlier pair current when memory runs out. Texts equal to
 * ones the process already holds are not copied again: memory grows only
 * with the distinct pairs. The library decrypts only with pairs of 512 bits
 * or more: a pair of 128 to 504 bits is made current as asked, and
 * encrypts, but http_rsa_decrypt with it fails. */
int http_rsa_genKeys(int bits);
/* http_rsa_getPubKey: refreshes the pair with http_rsa_genKeys(bits) and
 * hands out its public exponent and modulus texts; when that fails, makes
 * the fallback pair (l_pub, l_mod) current and hands it out. It writes the
 * fallback pair to the store only when the store cannot be read (7 reads
 * that all failed, docs/store.md): never over texts a read gave, nor for a
 * refused size. When memory runs out with a pair current, that pair stays
 * current and is handed out. The key handed out is always the current pair,
 * which http_rsa_getAllKey hands out and http_rsa_decrypt uses. The fallback pair is published: a caller
 * tells it by its modulus text, strcmp(*mod, l_mod) == 0 (a store holding
 * the fallback pair gives a copy, so compare the text, not the pointer).
 * Always 0. Texts handed out stay valid, unchanged, for the life of the
 * process; the caller only reads them. pub and mod are not tested and must
 * not be null. The library decrypts only with pairs of 512 bits or more:
 * below 512 bits the key handed out is the current pair, yet nothing
 * encrypted to it can be decrypted here. */
int http_rsa_getPubKey(const char **pub, const char **mod, int bits);
/* http_rsa_getAllKey: hands out the three current texts, in the order
 * public, modulus, private (not rsa_export_key's); when there is no
 * pair yet, first makes one with http_rsa_genKeys(bits), or takes the
 * fallback pair without writing it. bits is otherwise ignored. Always 0. */
int http_rsa_getAllKey(const char **pub, const char **mod, const char **pri, int bits);
/* http_rsa_encrypt: encrypts the bytes of the NUL-terminated text in with
 * the current pair (the fallback pair when there is none) as
 * rsa_tmp_encrypt_bypart does, with the size of that pair, appending hex
 * ciphertext to out. out_size is not read. 0 or -1. */
int http_rsa_encrypt(const char *in, char *out, int out_size, int mode);
/* http_rsa_decrypt: decrypts the NUL-terminated hex ciphertext in with the
 * current pair (the fallback pair when there is none) as
 * rsa_tmp_decrypt_bypart does, with the size of that pair, appending the
 * plaintext to out within out_size bytes (a negative out_size means no
 * limit). 0 or -1. The library decrypts only with pairs of 512 bits or
 * more: -1 with a current pair of fewer bits (128 to 504, which
 * http_rsa_genKeys makes as asked). */
int http_rsa_decrypt(const char *in, char *out, int out_size, int mode);

/* --------------------------------------------------------- signature check */

/* rsa_verify: 1 when sig (as many bytes as the stored modulus) is a valid
 * PKCS #1 v1.5 signature of the 32-byte SHA-256 digest under the pair in the
 * store, 0 otherwise (a failed store read included). It first refreshes the
 * managed pair with http_rsa_genKeys(512), so a store without a usable
 * modulus gets a new pair, against which earlier signatures fail. Only a
 * 512-bit stored pair can check. digest and sig are not tested and must not
 * be null. Unlike the rest of the interface, success is 1: test
 * rsa_verify(digest, sig) == 1 (a test for 0 accepts every bad signature). */
int rsa_verify(const unsigned char *digest, const unsigned char *sig);

/* ------------------------------------------------ request sequence numbers */

/* http_seq_genSeq: a random 32-bit value from /dev/urandom modulo modulus
 * (unreduced for 0, handed back as an int of the same bits, so negative when
 * the top bit is set); -1 when the device cannot be opened, which a modulus
 * of 0 cannot tell from a value with all bits set. A failed or short read
 * leaves the missing bytes 0. */
int http_seq_genSeq(unsigned int modulus);
/* http_seq_getRandSeq: draws a new current number below 2^30 (l_seq when
 * the draw gives 0, -1 when the device cannot be opened) and returns it. */
int http_seq_getRandSeq(void);
/* http_seq_getSeq: the current number (l_pSeq) without drawing. */
int http_seq_getSeq(void);

/* ------------------------------- used inside the library; exported as well */

/* rsa_rng_init: seeds the shared generator and sets alreadyInit when
 * alreadyInit is 0, or when ctr_drbg was never seeded whatever alreadyInit
 * says; one thread at a time, the others wait. A caller that seeded ctr_drbg
 * itself and set alreadyInit to 1 keeps its generator; one that clears it to
 * 0 gets a new seeding at the next RSA call. A failed seeding is not
 * reported; every draw then gathers fresh entropy first, and fails while
 * there is none. The block-wise RSA functions seed it first as well,
 * whatever made their context. */
void rsa_rng_init(void);
/* http_rsa_loadKeys: reads store entries 419, 420, 421 into pub, pri, mod
 * (this order: public, private, modulus), each a buffer of size bytes that
 * gets the entry's text and its NUL. The reads go in that order and stop at
 * the first that fails: an entry whose text and NUL do not fit in size bytes
 * (a b-bit pair's texts need b / 4 + 1) fails, as does a store that cannot
 * be read. 0 when all three were read; -1 for a null pointer or a failed
 * read, and then the buffers read before it hold their texts and the others
 * are as the store left them (untouched by the stand-in). */
int http_rsa_loadKeys(char *pub, char *pri, char *mod, int size);
/* http_rsa_saveKeys: writes pub, pri, mod (public, private, modulus) to store
 * entries 419, 420, 421, in that order; 0, or -1 for a null pointer or at the
 * first write that fails (the entries before it keep their new texts). */
int http_rsa_saveKeys(const char *pub, const char *pri, const char *mod);

/* --------------------------------------------------- exported data objects */

extern const char *l_key;          /* default AES key text  */
extern const char *l_v;            /* default AES IV text   */
extern const char l_mod[129];      /* fallback modulus text */
extern const char l_pri[129];      /* fallback private exponent text */
extern const char l_pub[7];        /* "010001" */
/* ctr_drbg: the shared generator. A caller may seed it itself and set
 * alreadyInit to 1. Seeded over the collector below (mbedtls_entropy_func
 * with &entropy), it is reseeded from that collector at the library's first
 * RSA call in each process, so children forked before that call draw apart;
 * while that reseed fails, every draw fails. Seeded over a source of the
 * caller's own, it is left as it is at that call, and that source is not
 * called there: a caller that forks before its first RSA call must reseed
 * ctr_drbg in each child (mbedtls_ctr_drbg_reseed), or the children share
 * one stream. Forks after the library's first RSA call: see fork() above. */
extern mbedtls_ctr_drbg_context ctr_drbg;
extern mbedtls_entropy_context entropy;
extern int alreadyInit;
extern int l_seq;                  /* fallback sequence number, 198989025 */
extern int l_pSeq;                 /* current sequence number */

/* clang-format on */

#ifdef __cplusplus
}
#endif

#endif /* DEVCRYPT_H */
