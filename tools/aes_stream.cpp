// SPDX-License-Identifier: Apache-2.0

#include "aes_stream.h"

#include <mbedtls/gcm.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tool {

namespace {

constexpr std::size_t kChunk = AES_FILE_CHUNK;
// Plaintext bytes per CBC call: a whole number of chunks, so that every call
// but the last ends on a chunk boundary and its base64 text (a multiple of 3
// bytes) joins the next without pad characters.
constexpr std::size_t kBatch = kChunk * 256;
// Base64 characters decoded per call: whole groups of four.
constexpr std::size_t kText = std::size_t{4} * 32 * 1024;
constexpr std::size_t kTextBytes = kText / 4 * 3;

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

template <typename T> std::span<T> part(T *p, std::size_t n)
{
    return std::span<T>(p, n);
}

} // namespace

bool check_padding(std::span<const unsigned char, 16> block, unsigned *pad) noexcept
{
    const unsigned p = block[15];
    unsigned bad = static_cast<unsigned>(p == 0) | static_cast<unsigned>(p > 16);
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned in_pad = static_cast<unsigned>(15 - i < p);
        bad |= in_pad & static_cast<unsigned>(block[i] != p);
    }
    *pad = p;
    return bad == 0;
}

std::uint64_t encrypt_stream(InputStream &in, Output &out, const aes_keybuf &key,
                             const aes_keybuf &iv, Progress &progress)
{
    const WipedHeap plain_mem = wiped_heap(kBatch);
    unsigned char *plain = plain_mem.get();
    std::vector<unsigned char> cipher(kBatch + 16);
    std::vector<char> text((kBatch + 16) / 3 * 4 + 8);
    Wiped<aes_keybuf> chain(iv);

    auto emit = [&](std::size_t n) {
        const int chars = b64_encode(text.data(), static_cast<int>(text.size()), cipher.data(),
                                     static_cast<int>(n));
        if (chars < 0) {
            fail("base64 encoding failed");
        }
        out.write(std::string_view(text.data(), static_cast<std::size_t>(chars)));
    };
    // Whole chunks, no padding; the chain runs on in the private record.
    auto seal_full = [&](std::size_t n) {
        const int len = static_cast<int>(n);
        if (aes_cbc_encrypt_intface(plain, cipher.data(), &len, &key, chain.get(), 1) != 0) {
            fail("encryption failed");
        }
        emit(n);
    };

    std::size_t fill = 0;
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t want = kBatch - fill;
        const std::size_t n = in.read(part(plain + fill, want));
        fill += n;
        total += n;
        progress.update(total);
        if (n < want) {
            break;
        }
        // The batch is full and more may follow: seal all but its last chunk,
        // which might turn out to be the padded end of the stream.
        seal_full(kBatch - kChunk);
        std::memmove(plain, plain + (kBatch - kChunk), kChunk);
        fill = kChunk;
    }
    if (fill > 0) {
        const std::size_t body = (fill - 1) / kChunk * kChunk;
        if (body > 0) {
            seal_full(body);
        }
        int len = static_cast<int>(fill - body);
        if (aes_tmp_encrypt_buf_nopadding_new(plain + body, cipher.data(), &len, &key,
                                              chain.get()) != 0) {
            fail("encryption failed");
        }
        emit(static_cast<std::size_t>(len));
    }
    return total;
}

std::uint64_t decode_base64_stream(InputStream &in, const std::string &what,
                                   const std::function<void(std::span<const unsigned char>)> &sink,
                                   Progress &progress)
{
    std::vector<unsigned char> raw(kText);
    std::vector<char> text(kText + 8); // the groups held back, and a piece
    std::vector<unsigned char> bytes(kTextBytes + 8);
    const auto damaged = [&what](const char *why) { fail(what + ": damaged file: " + why); };

    // Decodes n characters (whole groups); only the last region may end in "=".
    auto decode = [&](std::size_t n, bool last) {
        const int got = b64_decode(bytes.data(), static_cast<int>(bytes.size()), text.data(),
                                   static_cast<int>(n));
        std::size_t want = n / 4 * 3;
        if (last) {
            want -= static_cast<std::size_t>(text[n - 1] == '=') +
                    static_cast<std::size_t>(text[n - 2] == '=');
        }
        if (got < 0 || static_cast<std::size_t>(got) != want) {
            damaged("not one base64 text (characters outside the alphabet, or padding inside)");
        }
        sink(part<const unsigned char>(bytes.data(), want));
    };

    // White space and line breaks anywhere are skipped, as base64 -d does:
    // the library's decoder gets the text without them.
    std::size_t held = 0;
    std::uint64_t count = 0;
    for (;;) {
        const std::size_t n = in.read(raw);
        count += n;
        progress.update(count);
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_space(static_cast<char>(raw[i]))) {
                text[held++] = static_cast<char>(raw[i]);
            }
        }
        if (n < raw.size()) {
            if (held % 4 != 0) {
                damaged("truncated base64 text");
            }
            if (held > 0) {
                decode(held, true);
            }
            return count;
        }
        // Keep the last group back: it may be the padded end of the text.
        std::size_t region = held / 4 * 4;
        region = region >= 4 ? region - 4 : 0;
        if (region > 0) {
            decode(region, false);
        }
        std::memmove(text.data(), text.data() + region, held - region);
        held -= region;
    }
}

namespace {

// Decrypts the ciphertext bytes as they come, keeping the last block back for
// the padding check.
class CbcDecryptor {
public:
    CbcDecryptor(Output &out, const aes_keybuf &key, const aes_keybuf &iv, const std::string &what)
        : out_(out), key_(key), chain_(iv), what_(what), cipher_(kCap), plain_(wiped_heap(kCap))
    {
    }

    void push(std::span<const unsigned char> data)
    {
        while (!data.empty()) {
            const std::size_t take = std::min(data.size(), kCap - have_);
            std::memcpy(cipher_.data() + have_, data.data(), take);
            have_ += take;
            total_ += take;
            data = data.subspan(take);
            // Everything but a last partial or full block can go now.
            const std::size_t keep =
                have_ % 16 == 0 ? std::min<std::size_t>(have_, 16) : have_ % 16;
            run(have_ - keep);
            std::memmove(cipher_.data(), cipher_.data() + (have_ - keep), keep);
            have_ = keep;
        }
    }

    void finish()
    {
        if (total_ == 0) {
            return; // the empty file holds the empty stream
        }
        if (have_ != 16) {
            fail(what_ + ": damaged file: the ciphertext is not a whole number of blocks");
        }
        const int len = 16;
        auto *last = plain_.get();
        if (aes_cbc_encrypt_intface(cipher_.data(), last, &len, &key_, chain_.get(), 0) != 0) {
            fail("decryption failed");
        }
        unsigned pad = 0;
        if (!check_padding(std::span<const unsigned char, 16>(last, 16), &pad)) {
            fail(what_ + ": decryption failed: wrong key or IV, or a damaged file");
        }
        out_.write(part<const unsigned char>(last, 16 - pad));
    }

private:
    static constexpr std::size_t kCap = kTextBytes + 32;

    void run(std::size_t n)
    {
        if (n == 0) {
            return;
        }
        const int len = static_cast<int>(n);
        if (aes_cbc_encrypt_intface(cipher_.data(), plain_.get(), &len, &key_, chain_.get(), 0) !=
            0) {
            fail("decryption failed");
        }
        out_.write(part<const unsigned char>(plain_.get(), n));
    }

    Output &out_;
    const aes_keybuf &key_;
    Wiped<aes_keybuf> chain_;
    const std::string &what_;
    std::vector<unsigned char> cipher_;
    WipedHeap plain_;
    std::size_t have_ = 0;
    std::uint64_t total_ = 0;
};

} // namespace

std::uint64_t decrypt_stream(InputStream &in, Output &out, const aes_keybuf &key,
                             const aes_keybuf &iv, Progress &progress)
{
    const std::string what = in.current_name();
    CbcDecryptor cbc(out, key, iv, what);
    const std::uint64_t n = decode_base64_stream(
        in, what, [&cbc](std::span<const unsigned char> b) { cbc.push(b); }, progress);
    cbc.finish();
    return n;
}

namespace {

using GcmContext = Scoped<mbedtls_gcm_context, mbedtls_gcm_init, mbedtls_gcm_free>;
// Bytes per incremental call: a multiple of 16, as mbed TLS requires of every
// call but the last.
constexpr std::size_t kGcmPiece = std::size_t{64} * 1024;

void gcm_start(GcmContext &gcm, int mode, const GcmParams &p)
{
    if (mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, p.key.data(), 128) != 0 ||
        mbedtls_gcm_starts(gcm.get(), mode, p.iv.data(), p.iv.size(), p.aad.data(), p.aad.size()) !=
            0) {
        fail("GCM set-up failed");
    }
}

void gcm_run(GcmContext &gcm, const unsigned char *in, std::size_t n, const WipedHeap &out_buf,
             Output &out)
{
    if (n == 0) {
        return;
    }
    if (mbedtls_gcm_update(gcm.get(), n, in, out_buf.get()) != 0) {
        fail("GCM failed");
    }
    out.write(std::span<const unsigned char>(out_buf.get(), n));
}

std::vector<unsigned char> gcm_tag(GcmContext &gcm, unsigned tag_len)
{
    std::vector<unsigned char> tag(tag_len);
    if (mbedtls_gcm_finish(gcm.get(), tag.data(), tag.size()) != 0) {
        fail("GCM failed");
    }
    return tag;
}

} // namespace

std::vector<unsigned char> gcm_encrypt_stream(InputStream &in, Output &out, const GcmParams &p,
                                              Progress &progress)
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
        if (n < plain.size()) {
            break;
        }
    }
    return gcm_tag(gcm, p.tag_len);
}

void gcm_decrypt_stream(InputStream &in, Output &out, const GcmParams &p,
                        std::span<const unsigned char> tag, Progress &progress)
{
    GcmContext gcm;
    gcm_start(gcm, MBEDTLS_GCM_DECRYPT, p);
    // The input is held back by the trailing tag, and by the bytes that do
    // not fill a block until the end.
    const std::size_t keep = tag.empty() ? p.tag_len : 0;
    const WipedHeap cipher = wiped_heap(kGcmPiece + 32);
    const WipedHeap plain = wiped_heap(kGcmPiece + 32);
    std::vector<unsigned char> trailing;
    std::size_t held = 0;
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = in.read(part(cipher.get() + held, kGcmPiece));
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
        const std::size_t len = (held - keep) / 16 * 16;
        gcm_run(gcm, cipher.get(), len, plain, out);
        std::memmove(cipher.get(), cipher.get() + len, held - len);
        held -= len;
    }
    const std::span<const unsigned char> expected = tag.empty() ? trailing : tag;
    const std::vector<unsigned char> computed = gcm_tag(gcm, p.tag_len);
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
