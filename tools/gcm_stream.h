// SPDX-License-Identifier: Apache-2.0

// AES-128-GCM streamed through mbed TLS's incremental calls, in fixed memory
// whatever the input size (the library's GCM calls take whole buffers).
#ifndef DEVCRYPT_TOOL_GCM_STREAM_H
#define DEVCRYPT_TOOL_GCM_STREAM_H

#include "byte_stream.h"

#include <span>
#include <vector>

namespace tool {

// The parameters of one GCM message.
struct GcmParams {
    std::span<const unsigned char, 16> key;
    std::span<const unsigned char> iv; // at least 1 byte
    std::span<const unsigned char> aad;
    unsigned tag_len = 16; // 4 to 16
};

// Encrypts the stream in into out (the ciphertext is as long as the input,
// empty for an empty input) and returns the tag.
std::vector<unsigned char> gcm_encrypt_stream(ByteSource &in, ByteSink &out, const GcmParams &p,
                                              ProgressMeter &progress);

// Decrypts the stream in into out and checks the tag: the given one, or when
// tag is empty the last tag_len bytes of the input. A mismatch fails (exit 1)
// before out is committed, so no unverified plaintext is released.
void gcm_decrypt_stream(ByteSource &in, ByteSink &out, const GcmParams &p,
                        std::span<const unsigned char> tag, ProgressMeter &progress);

} // namespace tool

#endif // DEVCRYPT_TOOL_GCM_STREAM_H
