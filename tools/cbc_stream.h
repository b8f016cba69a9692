// SPDX-License-Identifier: Apache-2.0

// Streaming forms of the encrypted base64 file: encryption that writes the
// writers' exact format with fixed memory whatever the input size, and the
// matching decryption with a full padding check.
#ifndef DEVCRYPT_TOOL_CBC_STREAM_H
#define DEVCRYPT_TOOL_CBC_STREAM_H

#include "byte_stream.h"
#include "devcrypt.h"

#include <cstdint>
#include <span>

namespace tool {

// Encrypts the stream in into out as the file format of aes_enBufToFile /
// aes_enBufToFile_ByArgList: chunks of AES_FILE_CHUNK bytes, each full chunk
// before the last encrypted without padding with the chain running on, the
// last chunk (1 to 384 bytes) padded; the ciphertext as one base64 text. An
// empty stream gives an empty output. Returns the number of plaintext bytes.
std::uint64_t encrypt_stream(ByteSource &in, ByteSink &out, const aes_keybuf &key,
                             const aes_keybuf &iv, ProgressMeter &progress);

// Decrypts the encrypted base64 file in into out. Checks every padding
// byte: a wrong key or a damaged file fails (exit 1) before out is committed.
std::uint64_t decrypt_stream(ByteSource &in, ByteSink &out, const aes_keybuf &key,
                             const aes_keybuf &iv, ProgressMeter &progress);

// True when the last 16 bytes carry PKCS #7 padding of 1 to 16 bytes, every
// padding byte checked; stores the count in *pad. Looks at all 16 bytes
// whatever their values.
bool check_padding(std::span<const unsigned char, 16> block, unsigned *pad) noexcept;

} // namespace tool

#endif // DEVCRYPT_TOOL_CBC_STREAM_H
