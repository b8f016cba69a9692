// SPDX-License-Identifier: Apache-2.0

// Block padding for AES-128-CBC: PKCS #7 with a block size of 16.
//
// A padded buffer always ends in 1 to 16 added bytes, each holding the number
// of bytes added. Removal looks at the last byte only: it names a plausible
// pad count or it does not.

#include "internal/devcrypt_internal.h"

#include <cstring>

namespace {

using devcrypt::kBlock;
using devcrypt::kMaxPaddable;

// Pads n bytes into a new malloc'd block. The padded length is stored before
// the allocation, so it is there even when the allocation then fails. A length
// that is negative or too large to pad stores nothing.
unsigned char *pad_copy(const unsigned char *in, int n, int *padded_len) noexcept
{
    if (n < 0 || n > kMaxPaddable) {
        return nullptr;
    }
    const int pad = kBlock - n % kBlock;
    const int total = n + pad;
    *padded_len = total;

    auto *out = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(total)));
    if (out == nullptr) {
        return nullptr;
    }
    if (n > 0) {
        std::memcpy(out, in, static_cast<std::size_t>(n));
    }
    std::memset(out + n, pad, static_cast<std::size_t>(pad));
    return out;
}

} // namespace

DEVCRYPT_API unsigned char *real_padding_buf(const unsigned char *in, int len, int *padded_len)
{
    if (in == nullptr || padded_len == nullptr) {
        return nullptr;
    }
    return pad_copy(in, len, padded_len);
}

DEVCRYPT_API unsigned char *padding_buf(const unsigned char *in, int len, int *padded_len)
{
    return pad_copy(in, len, padded_len);
}

DEVCRYPT_API int remove_padding(const unsigned char *buf, int len, int block_size)
{
    if (buf == nullptr || len <= 0 || block_size <= 0) {
        return -1;
    }
    const int pad = buf[len - 1];
    if (pad > len || pad > block_size) {
        return -1;
    }
    return pad;
}
