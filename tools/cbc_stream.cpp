// SPDX-License-Identifier: Apache-2.0

#include "cbc_stream.h"

#include "b64_stream.h"
#include "common.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace tool {

namespace {

constexpr std::size_t kChunk = AES_FILE_CHUNK;
// Plaintext bytes per CBC call: a whole number of chunks, so that every call
// but the last ends on a chunk boundary and its base64 text (a multiple of 3
// bytes) joins the next without pad characters.
constexpr std::size_t kBatch = kChunk * 256;
// Ciphertext bytes held per decryption call.
constexpr std::size_t kCipherPiece = std::size_t{96} * 1024;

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

std::uint64_t encrypt_stream(ByteSource &in, ByteSink &out, const aes_keybuf &key,
                             const aes_keybuf &iv, ProgressMeter &progress)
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

namespace {

// Decrypts the ciphertext bytes as they come, keeping the last block back for
// the padding check.
class CbcDecryptor {
public:
    CbcDecryptor(ByteSink &out, const aes_keybuf &key, const aes_keybuf &iv,
                 const std::string &what)
        : out_(out), key_(key), chain_(iv), what_(what), cipher_(kCap), plain_(wiped_heap(kCap))
    {
    }

    void push(std::span<const unsigned char> data)
    {
        const std::size_t head = std::min(data.size(), head_.size() - head_len_);
        std::memcpy(head_.data() + head_len_, data.data(), head);
        head_len_ += head;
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
            fail_salted();
            fail(what_ + ": damaged file: the ciphertext is not a whole number of blocks");
        }
        const int len = 16;
        auto *last = plain_.get();
        if (aes_cbc_encrypt_intface(cipher_.data(), last, &len, &key_, chain_.get(), 0) != 0) {
            fail("decryption failed");
        }
        unsigned pad = 0;
        if (!check_padding(std::span<const unsigned char, 16>(last, 16), &pad)) {
            fail_salted();
            fail(what_ + ": decryption failed: wrong key or IV, or a damaged file");
        }
        out_.write(part<const unsigned char>(last, 16 - pad));
    }

private:
    static constexpr std::size_t kCap = kCipherPiece + 32;

    // openssl enc with a password starts its output with "Salted__" and a
    // salt: a file that fails to decrypt and starts so is most likely one.
    void fail_salted() const
    {
        constexpr std::string_view kSalted = "Salted__";
        if (head_len_ == kSalted.size() &&
            std::equal(kSalted.begin(), kSalted.end(), head_.begin())) {
            fail(what_ + ": openssl's own format (openssl enc with a password: a salt, then a key "
                         "made from it), not an encrypted base64 file; decrypt it with openssl "
                         "enc -d");
        }
    }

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

    ByteSink &out_;
    const aes_keybuf &key_;
    Wiped<aes_keybuf> chain_;
    const std::string &what_;
    std::vector<unsigned char> cipher_;
    WipedHeap plain_;
    std::size_t have_ = 0;
    std::uint64_t total_ = 0;
    std::array<unsigned char, 8> head_{};
    std::size_t head_len_ = 0;
};

} // namespace

std::uint64_t decrypt_stream(ByteSource &in, ByteSink &out, const aes_keybuf &key,
                             const aes_keybuf &iv, ProgressMeter &progress)
{
    const std::string what = in.current_name();
    CbcDecryptor cbc(out, key, iv, what);
    const std::uint64_t n = decode_base64_stream(
        in, what, [&cbc](std::span<const unsigned char> b) { cbc.push(b); }, progress);
    cbc.finish();
    return n;
}

} // namespace tool
