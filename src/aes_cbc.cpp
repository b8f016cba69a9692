// SPDX-License-Identifier: Apache-2.0

// AES-128-CBC operations over aes_keybuf records.
//
// aes_cbc_encrypt_intface is one pass over whole blocks with the chaining
// value kept in the caller's IV record, so a message can be spread over
// several calls. The two message operations pad (PKCS #7) and encrypt, or
// decrypt and strip the padding, in one call on private copies of the
// records. The two in-place operations walk the caller's buffer in 128-byte
// pieces through a fixed 144-byte scratch area and a private chaining record,
// whatever the buffer's size.

#include "internal/devcrypt_internal.h"

#include <cstdint>
#include <cstring>

namespace {

using devcrypt::AesContext;
using devcrypt::kBlock;
using devcrypt::kMaxPaddable;
using devcrypt::Wiped;
using devcrypt::WipedBytes;
using devcrypt::WipedHeap;

constexpr unsigned kKeyBits = 128;
constexpr int kPiece = 128;               // eight blocks per in-place piece
constexpr int kScratch = kPiece + kBlock; // one piece and one padding block

constexpr bool whole_blocks(int n) noexcept
{
    return n >= 0 && n % kBlock == 0;
}

inline std::size_t size_of(int n) noexcept
{
    return static_cast<std::size_t>(n);
}

// A CBC pass reads each block of its input only as it gets there, so an
// output that starts inside the input would overwrite blocks not yet read.
// When the n bytes at `in` and at `out` overlap without being the same bytes,
// the input is moved to the output first and the pass then runs in place,
// which the cipher supports; the result is the same as for separate buffers.
// Disjoint buffers and in == out are passed through untouched.
const unsigned char *settle_overlap(const unsigned char *in, unsigned char *out,
                                    std::size_t n) noexcept
{
    const auto from = reinterpret_cast<std::uintptr_t>(in);
    const auto to = reinterpret_cast<std::uintptr_t>(out);
    if (from == to || n == 0 || to >= from + n || from >= to + n) {
        return in;
    }
    std::memmove(out, in, n);
    return out;
}

// Walks a buffer of *len bytes in 128-byte pieces: every piece but the last
// is one call of aes_cbc_encrypt_intface into the scratch area, copied back
// over the buffer; the last piece (1..128 bytes) goes through the message
// operation `last`, which may change its length. The chain runs through a
// private copy of the IV record, so the caller's record is left as it was.
template <typename LastPiece>
int in_place(unsigned char *buf, int *len, const aes_keybuf *key, const aes_keybuf *iv, int mode,
             LastPiece last) noexcept
{
    WipedBytes<kScratch> scratch;
    const int total = *len;
    Wiped<aes_keybuf> chain(*iv);

    int rest = total;
    unsigned char *cursor = buf;
    while (rest > kPiece) {
        const int piece = kPiece;
        if (aes_cbc_encrypt_intface(cursor, scratch.data(), &piece, key, chain.get(), mode) != 0) {
            return -1;
        }
        std::memcpy(cursor, scratch.data(), size_of(kPiece));
        cursor += kPiece;
        scratch.clear();
        rest -= kPiece;
    }
    scratch.clear();

    if (rest == 0) {
        *len = total;
        return 0;
    }

    const int head = total - rest;
    if (last(cursor, scratch.data(), &rest, key, chain.get()) != 0) {
        return -1;
    }
    std::memcpy(cursor, scratch.data(), size_of(rest));
    *len = head + rest;
    return 0;
}

} // namespace

DEVCRYPT_API int aes_cbc_encrypt_intface(const unsigned char *in, unsigned char *out,
                                         const int *len, const aes_keybuf *key, aes_keybuf *iv,
                                         int mode)
{
    const int n = *len;
    if (in == nullptr || key == nullptr || iv == nullptr) {
        return -1;
    }
    // A partial block would be refused by the cipher with nothing written;
    // report it rather than pass it off as done.
    if (!whole_blocks(n)) {
        return -1;
    }

    AesContext ctx;
    const bool encrypt = mode == 1;
    const int key_rc = encrypt ? mbedtls_aes_setkey_enc(ctx.get(), key->buf, kKeyBits)
                               : mbedtls_aes_setkey_dec(ctx.get(), key->buf, kKeyBits);
    if (key_rc != 0) {
        return -1;
    }
    const unsigned char *src = settle_overlap(in, out, size_of(n));
    if (mbedtls_aes_crypt_cbc(ctx.get(), encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT,
                              size_of(n), iv->buf, src, out) != 0) {
        return -1;
    }
    return 0;
}

DEVCRYPT_API int aes_tmp_encrypt_buf_nopadding_new(const unsigned char *in, unsigned char *out,
                                                   int *len, const aes_keybuf *key,
                                                   const aes_keybuf *iv)
{
    const int n = *len;
    if (in == nullptr || key == nullptr || iv == nullptr) {
        return -1;
    }
    Wiped<aes_keybuf> key_copy(*key);
    Wiped<aes_keybuf> chain(*iv);

    AesContext ctx;
    if (mbedtls_aes_setkey_enc(ctx.get(), key_copy.get()->buf, kKeyBits) < 0) {
        return -1;
    }
    if (n < 0 || n > kMaxPaddable) {
        return -1;
    }

    // Only the partial last block needs a padded copy: the whole blocks
    // before it are encrypted from the input (moved to the output first when
    // the two overlap), which gives the same bytes as encrypting a padded
    // copy of the whole message. The copy is made before anything is
    // written, so a failed allocation leaves the output as it was, and an
    // output over the input's last bytes cannot spoil it.
    const int head = n - n % kBlock;
    int tail_len = 0;
    WipedHeap tail;
    {
        unsigned char *padded = real_padding_buf(in + head, n - head, &tail_len);
        if (padded == nullptr) {
            return -1;
        }
        tail = WipedHeap(padded, size_of(tail_len));
    }

    const unsigned char *src = settle_overlap(in, out, size_of(head));
    if (head > 0 && mbedtls_aes_crypt_cbc(ctx.get(), MBEDTLS_AES_ENCRYPT, size_of(head),
                                          chain.get()->buf, src, out) != 0) {
        return -1;
    }
    if (mbedtls_aes_crypt_cbc(ctx.get(), MBEDTLS_AES_ENCRYPT, size_of(tail_len), chain.get()->buf,
                              tail.get(), out + head) != 0) {
        return -1;
    }
    *len = head + tail_len;
    return 0;
}

DEVCRYPT_API int aes_tmp_decrypt_buf_nopadding_new(const unsigned char *in, unsigned char *out,
                                                   int *len, const aes_keybuf *key,
                                                   const aes_keybuf *iv)
{
    int n = *len;
    if (in == nullptr || key == nullptr || iv == nullptr) {
        return -1;
    }
    // Ciphertext is whole blocks; anything else cannot be decrypted.
    if (!whole_blocks(n)) {
        return -1;
    }
    Wiped<aes_keybuf> key_copy(*key);
    Wiped<aes_keybuf> chain(*iv);

    {
        AesContext ctx;
        if (mbedtls_aes_setkey_dec(ctx.get(), key_copy.get()->buf, kKeyBits) < 0) {
            return -1;
        }
        const unsigned char *src = settle_overlap(in, out, size_of(n));
        if (mbedtls_aes_crypt_cbc(ctx.get(), MBEDTLS_AES_DECRYPT, size_of(n), chain.get()->buf, src,
                                  out) != 0) {
            return -1;
        }
    }

    // Padding that is not accepted is left in place; the caller gets every
    // decrypted byte.
    const int pad = remove_padding(out, n, kBlock);
    if (pad != -1) {
        n -= pad;
        devcrypt::wipe(out + n, size_of(pad));
    }
    *len = n;
    return 0;
}

DEVCRYPT_API int aes_cbc_encrypt_intface_bypart(unsigned char *buf, int *len, const aes_keybuf *key,
                                                const aes_keybuf *iv)
{
    // A length that could not take its padding fails before any piece.
    if (*len > kMaxPaddable) {
        return -1;
    }
    return in_place(buf, len, key, iv, 1, aes_tmp_encrypt_buf_nopadding_new);
}

DEVCRYPT_API int aes_cbc_decrypt_intface_bypart(unsigned char *buf, int *len, const aes_keybuf *key,
                                                const aes_keybuf *iv)
{
    // Refused before any byte of the buffer changes: a partial block cannot
    // be ciphertext.
    if (!whole_blocks(*len)) {
        return -1;
    }
    return in_place(buf, len, key, iv, 0, aes_tmp_decrypt_buf_nopadding_new);
}
