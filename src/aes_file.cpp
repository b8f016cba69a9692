// SPDX-License-Identifier: Apache-2.0

// Encrypted base64 files: a stream of bytes, taken from two buffers or from a
// list of buffers, is encrypted with AES-128-CBC and PKCS #7 padding and
// written as one continuous base64 text. The stream is cut into chunks of
// AES_FILE_CHUNK bytes at fixed offsets; every chunk but the last is
// encrypted without padding, the chain running on through a private copy of
// the IV record, and each chunk's text is written before the next is read, so
// memory does not grow with the data.

#include "internal/devcrypt_internal.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr int kChunk = AES_FILE_CHUNK;
constexpr std::size_t kChunkBytes = AES_FILE_CHUNK;
constexpr int kTextRoom = 1024;
constexpr std::size_t kIoBuffer = std::size_t{32} * 512; // the text of 32 full chunks

// One write: the open file, the fixed working storage and the running count.
// seal() is the one place where a block is encrypted, encoded, written and
// counted; both writers only fill the block and say whether it is the last.
class ChunkWriter {
public:
    ChunkWriter(std::FILE *file, const aes_keybuf *key, const aes_keybuf *iv) noexcept
        : file_(file), key_(key), io_(static_cast<char *>(std::malloc(kIoBuffer)))
    {
        // Give stdio room for the text of many chunks, so that the file sees
        // a few large writes instead of one per 4 KiB. Without the memory
        // stdio keeps its own buffer.
        if (io_) {
            std::setvbuf(file_, io_.get(), _IOFBF, kIoBuffer);
        }
        if (iv != nullptr) {
            chain_.emplace(*iv);
        }
    }
    ChunkWriter(const ChunkWriter &) = delete;
    ChunkWriter &operator=(const ChunkWriter &) = delete;
    ~ChunkWriter()
    {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    unsigned char *block() noexcept { return block_.data(); }
    void clear_block() noexcept { std::memset(block_.data(), 0, kChunkBytes); }

    // Encrypts the first len bytes of the block (a full chunk without padding,
    // the last chunk with it), writes their text and counts it. False when
    // the encryption or the write fails; the write is then over.
    bool seal(int len, bool last) noexcept
    {
        int n = len;
        const int rc =
            last ? aes_tmp_encrypt_buf_nopadding_new(block_.data(), cipher_.data(), &n, key_,
                                                     chain())
                 : aes_cbc_encrypt_intface(block_.data(), cipher_.data(), &n, key_, chain(), 1);
        if (rc != 0) {
            return false;
        }
        auto *text = reinterpret_cast<char *>(text_.data());
        const int chars = b64_encode(text, kTextRoom, cipher_.data(), n);
        // The writers refuse a stream whose text would pass INT_MAX
        // characters before they start; the count is checked all the same.
        if (chars < 0 || chars > INT_MAX - count_ ||
            std::fwrite(text, 1, static_cast<std::size_t>(chars), file_) !=
                static_cast<std::size_t>(chars)) {
            return false;
        }
        count_ += chars;
        // Clear both buffers for the next chunk; past what this chunk used
        // they are still zero.
        std::memset(cipher_.data(), 0, static_cast<std::size_t>(n));
        std::memset(text_.data(), 0, static_cast<std::size_t>(chars) + 1);
        return true;
    }

    // Closes the file: the character count, or -1 when any step failed or
    // the file could not be flushed and closed.
    int finish(bool ok) noexcept
    {
        const int closed = std::fclose(file_);
        file_ = nullptr;
        return ok && closed == 0 ? count_ : -1;
    }

private:
    aes_keybuf *chain() noexcept { return chain_ ? chain_->get() : nullptr; }

    std::FILE *file_;
    const aes_keybuf *key_;
    devcrypt::MallocPtr<char> io_; // stdio buffer; freed after the file is closed
    // No IV record: none to copy, and the encryption calls refuse the
    // missing record.
    std::optional<devcrypt::Wiped<aes_keybuf>> chain_;
    devcrypt::WipedBytes<kChunkBytes + 17> block_;
    devcrypt::WipedBytes<kChunkBytes + 17> cipher_;
    devcrypt::WipedBytes<kTextRoom + 1> text_;
    int count_ = 0;
};

// The number of characters of the file of a stream of t bytes: its padded
// ciphertext, 16 * (t / 16 + 1) bytes, in base64; none for an empty stream.
constexpr std::uint64_t text_length(std::uint64_t t) noexcept
{
    return t == 0 ? 0 : 4 * ((16 * (t / 16 + 1) + 2) / 3);
}

// Whether the text of a stream of t bytes can be counted in the int result.
constexpr bool countable(std::uint64_t t) noexcept
{
    return text_length(t) <= static_cast<std::uint64_t>(INT_MAX);
}

// The same for the stream of a list, walked once without reading a buffer.
// The sum stops growing past the limit, so it cannot wrap.
bool countable(const aes_argNode *node) noexcept
{
    std::uint64_t total = 0;
    for (; node != nullptr; node = node->pNext) {
        total += node->bufLen;
        if (!countable(total)) {
            return false;
        }
    }
    return true;
}

// Copies n bytes of a caller's buffer into the block at offset at.
void put(ChunkWriter &w, std::size_t at, const unsigned char *from, std::size_t n) noexcept
{
    if (n != 0) {
        std::memcpy(w.block() + at, from, n);
    }
}

bool bytes_from(const aes_argNode *node) noexcept
{
    for (; node != nullptr; node = node->pNext) {
        if (node->bufLen != 0) {
            return true;
        }
    }
    return false;
}

// Writes the stream of a list. Each node is read through local cursors (the
// load step); a block left part-filled by a node is completed from the
// following nodes, the donors, whose pBuf and bufLen are advanced past the
// bytes taken (the fill step). False when a seal fails.
bool write_list(ChunkWriter &w, aes_argNode *node) noexcept
{
    while (node != nullptr) {
        const unsigned char *cur = node->pBuf;
        std::size_t left = node->bufLen;
        while (left > kChunkBytes) {
            put(w, 0, cur, kChunkBytes);
            if (!w.seal(kChunk, false)) {
                return false;
            }
            cur += kChunk;
            left -= kChunkBytes;
        }
        if (left == 0) {
            node = node->pNext;
            continue;
        }
        w.clear_block();
        put(w, 0, cur, left);
        std::size_t filled = left;
        aes_argNode *donor = node->pNext;
        if (donor == nullptr) {
            return w.seal(static_cast<int>(filled), true);
        }
        for (;;) {
            const std::size_t k = std::min<std::size_t>(donor->bufLen, kChunkBytes - filled);
            put(w, filled, donor->pBuf, k);
            donor->pBuf += k;
            donor->bufLen -= static_cast<unsigned int>(k);
            filled += k;
            if (filled < kChunkBytes) {
                if (donor->pNext != nullptr) {
                    donor = donor->pNext;
                    continue;
                }
                return w.seal(static_cast<int>(filled), true);
            }
            if (donor->bufLen == 0 && !bytes_from(donor->pNext)) {
                return w.seal(kChunk, true);
            }
            if (!w.seal(kChunk, false)) {
                return false;
            }
            w.clear_block();
            filled = 0;
            if (donor->pNext != nullptr) {
                break; // the donor becomes the node read by the load step
            }
        }
        node = donor;
    }
    return true;
}

// Opens the file, then writes the stream of the list at head. A text past
// INT_MAX characters is refused before anything is read, so the file stays
// empty rather than holding a part that looks whole.
int write_file(const char *path, aes_argNode *head, const aes_keybuf *key,
               const aes_keybuf *iv) noexcept
{
    std::FILE *file = std::fopen(path, "w");
    if (file == nullptr) {
        return -1;
    }
    ChunkWriter w(file, key, iv);
    if (!countable(head)) {
        return w.finish(false);
    }
    const bool ok = write_list(w, head);
    return w.finish(ok);
}

} // namespace

// The two buffers are the stream of a list of two nodes; a first length of
// zero or less gives an empty first node, whose buffer is not read.
DEVCRYPT_API int aes_enBufToFile(const char *path, const unsigned char *buf1, int len1,
                                 const aes_keybuf *key, const aes_keybuf *iv,
                                 const unsigned char *buf2, unsigned int len2)
{
    aes_argNode second{nullptr, nullptr, buf2, len2};
    aes_argNode first{&second, nullptr, buf1, len1 > 0 ? static_cast<unsigned int>(len1) : 0U};
    second.pPrev = &first;
    return write_file(path, &first, key, iv);
}

DEVCRYPT_API int aes_argList_add(aes_argNode **head, const unsigned char *buf, unsigned int len)
{
    auto *node = static_cast<aes_argNode *>(std::malloc(sizeof(aes_argNode)));
    if (node == nullptr) {
        return -1;
    }
    node->pNext = nullptr;
    node->pPrev = nullptr;
    node->pBuf = buf;
    node->bufLen = len;
    if (*head == nullptr) {
        *head = node;
        return 0;
    }
    aes_argNode *tail = *head;
    while (tail->pNext != nullptr) {
        tail = tail->pNext;
    }
    tail->pNext = node;
    node->pPrev = tail;
    return 0;
}

DEVCRYPT_API int aes_argList_flush(aes_argNode **head)
{
    if (*head == nullptr) {
        return -1;
    }
    aes_argNode *node = *head;
    while (node->pNext != nullptr) {
        node = node->pNext;
    }
    while (node != nullptr) {
        aes_argNode *prev = node->pPrev;
        std::free(node);
        node = prev;
    }
    *head = nullptr;
    return 0;
}

DEVCRYPT_API int aes_enBufToFile_ByArgList(const char *path, aes_argNode **head,
                                           const aes_keybuf *key, const aes_keybuf *iv)
{
    return write_file(path, *head, key, iv);
}
