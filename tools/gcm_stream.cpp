// SPDX-License-Identifier: Apache-2.0

#include "gcm_stream.h"

#include "common.h"

#include <mbedtls/gcm.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tool {

namespace {

using GcmContext = Scoped<mbedtls_gcm_context, mbedtls_gcm_init, mbedtls_gcm_free>;
// Bytes per incremental call: a multiple of 16, as mbed TLS requires of every
// call but the last.
constexpr std::size_t kGcmPiece = std::size_t{64} * 1024;

void gcm_start(GcmContext &gcm, int mode, const GcmParams &p)
{
    // The order matters: the key must be set before the message is started with its IV and
    // additional data, and the || skips the start when setting the key failed. The 128 counts
    // bits, matching the 16-byte key.
    if (mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, p.key.data(), 128) != 0 ||
        mbedtls_gcm_starts(gcm.get(), mode, p.iv.data(), p.iv.size(), p.aad.data(), p.aad.size()) !=
            0) {
        fail("GCM set-up failed");
    }
}

// out_buf must hold at least n bytes. Calls must follow the order of the data, since the context
// carries the counter and the running tag from one piece to the next.
void gcm_run(GcmContext &gcm, const unsigned char *in, std::size_t n, const WipedHeap &out_buf,
             ByteSink &out)
{
    if (n == 0) {
        return;
    }
    if (mbedtls_gcm_update(gcm.get(), n, in, out_buf.get()) != 0) {
        fail("GCM failed");
    }
    out.write(std::span<const unsigned char>(out_buf.get(), n));
}

// Finishing closes the message, so this comes once per context, after the last gcm_run.
std::vector<unsigned char> gcm_tag(GcmContext &gcm, unsigned tag_len)
{
    std::vector<unsigned char> tag(tag_len);
    if (mbedtls_gcm_finish(gcm.get(), tag.data(), tag.size()) != 0) {
        fail("GCM failed");
    }
    return tag;
}

} // namespace

std::vector<unsigned char> gcm_encrypt_stream(ByteSource &in, ByteSink &out, const GcmParams &p,
                                              ProgressMeter &progress)
{
    GcmContext gcm;
    gcm_start(gcm, MBEDTLS_GCM_ENCRYPT, p);
    const WipedHeap plain = wiped_heap(kGcmPiece);
    const WipedHeap cipher = wiped_heap(kGcmPiece);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = in.read(std::span(plain.get(), plain.size()));
        total += n;
        progress.update(total);
        gcm_run(gcm, plain.get(), n, cipher, out);
        // A short read marks the end of the stream. An input of exactly 65536 bytes therefore
        // takes a second round, which reads 0 bytes, encrypts nothing and stops.
        if (n < plain.size()) {
            break;
        }
    }
    return gcm_tag(gcm, p.tag_len);
}

// Plaintext reaches out piece by piece before the tag is known to match, so the caller must commit
// out only after this has returned.
void gcm_decrypt_stream(ByteSource &in, ByteSink &out, const GcmParams &p,
                        std::span<const unsigned char> tag, ProgressMeter &progress)
{
    GcmContext gcm;
    gcm_start(gcm, MBEDTLS_GCM_DECRYPT, p);
    // The input is held back by the trailing tag, and by the bytes that do
    // not fill a block until the end.
    const std::size_t keep = tag.empty() ? p.tag_len : 0;
    // The 32 extra bytes make room for what a round carries over: at most 16 tag bytes plus 15 of
    // an unfilled block, in front of the next full read.
    const WipedHeap cipher = wiped_heap(kGcmPiece + 32);
    const WipedHeap plain = wiped_heap(kGcmPiece + 32);
    std::vector<unsigned char> trailing;
    std::size_t held = 0;
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = in.read(std::span(cipher.get() + held, kGcmPiece));
        held += n;
        total += n;
        progress.update(total);
        if (n < kGcmPiece) {
            if (held < keep) {
                fail(in.current_name() + ": shorter than the tag");
            }
            gcm_run(gcm, cipher.get(), held - keep, plain, out);
            trailing.assign(cipher.get() + held - keep, cipher.get() + held);
            break;
        }
        // Rounded down to whole blocks, because more data may follow. With a 16-byte trailing tag,
        // the first round holds 65536 bytes, decrypts 65520 and carries 16 over; the next holds
        // 65552 and decrypts 65536.
        const std::size_t len = (held - keep) / 16 * 16;
        gcm_run(gcm, cipher.get(), len, plain, out);
        // The carried bytes move to the front, where the next read continues after them. The
        // regions may overlap, hence memmove.
        std::memmove(cipher.get(), cipher.get() + len, held - len);
        held -= len;
    }
    const std::span<const unsigned char> expected = tag.empty() ? trailing : tag;
    const std::vector<unsigned char> computed = gcm_tag(gcm, p.tag_len);
    // Unequal lengths set diff at once, so a tag that matches only over the shorter length still
    // fails. The loop gathers differences with OR and does not stop at the first, so its duration
    // does not tell where the tags differ.
    unsigned char diff = expected.size() == computed.size() ? 0 : 1;
    for (std::size_t i = 0; i < computed.size() && i < expected.size(); ++i) {
        diff |= static_cast<unsigned char>(computed[i] ^ expected[i]);
    }
    if (diff != 0) {
        fail(in.current_name() +
             ": authentication failed: wrong key, IV or additional data, or damaged input");
    }
}

} // namespace tool
