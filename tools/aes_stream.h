// SPDX-License-Identifier: Apache-2.0

// Streaming forms of the encrypted base64 file: encryption that writes the
// writers' exact format with fixed memory whatever the input size, and the
// matching decryption with a full padding check. AES-128-GCM streamed through
// mbed TLS's incremental calls, also in fixed memory.
#ifndef DEVCRYPT_TOOL_AES_STREAM_H
#define DEVCRYPT_TOOL_AES_STREAM_H

#include "common.h"
#include "input.h"
#include "output.h"
#include "progress.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tool {

// Encrypts the stream in into out as the file format of aes_enBufToFile /
// aes_enBufToFile_ByArgList: chunks of AES_FILE_CHUNK bytes, each full chunk
// before the last encrypted without padding with the chain running on, the
// last chunk (1 to 384 bytes) padded; the ciphertext as one base64 text. An
// empty stream gives an empty output. Returns the number of plaintext bytes.
std::uint64_t encrypt_stream(InputStream &in, Output &out, const aes_keybuf &key,
                             const aes_keybuf &iv, Progress &progress);

// Decodes a base64 text stream piece by piece and hands the bytes to sink.
// White space and line breaks are skipped wherever they are; a "=" may appear
// only in the last group. Fails (exit 1) with "what: ..." on anything else.
// Returns the number of characters read.
std::uint64_t decode_base64_stream(InputStream &in, const std::string &what,
                                   const std::function<void(std::span<const unsigned char>)> &sink,
                                   Progress &progress);

// Decrypts the encrypted base64 file in into out. Checks every padding
// byte: a wrong key or a damaged file fails (exit 1) before out is committed.
std::uint64_t decrypt_stream(InputStream &in, Output &out, const aes_keybuf &key,
                             const aes_keybuf &iv, Progress &progress);

// True when the last 16 bytes carry PKCS #7 padding of 1 to 16 bytes, every
// padding byte checked; stores the count in *pad. Looks at all 16 bytes
// whatever their values.
bool check_padding(std::span<const unsigned char, 16> block, unsigned *pad) noexcept;

// The parameters of one GCM message.
struct GcmParams {
    std::span<const unsigned char, 16> key;
    std::span<const unsigned char> iv; // at least 1 byte
    std::span<const unsigned char> aad;
    unsigned tag_len = 16; // 4 to 16
};

// Encrypts the stream in into out (the ciphertext is as long as the input,
// empty for an empty input) and returns the tag.
std::vector<unsigned char> gcm_encrypt_stream(InputStream &in, Output &out, const GcmParams &p,
                                              Progress &progress);

// Decrypts the stream in into out and checks the tag: the given one, or when
// tag is empty the last tag_len bytes of the input. A mismatch fails (exit 1)
// before out is committed, so no unverified plaintext is released.
void gcm_decrypt_stream(InputStream &in, Output &out, const GcmParams &p,
                        std::span<const unsigned char> tag, Progress &progress);

} // namespace tool

#endif // DEVCRYPT_TOOL_AES_STREAM_H
