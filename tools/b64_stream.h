// SPDX-License-Identifier: Apache-2.0

// Base64 text read piece by piece: the decoding that b64 decode and the
// encrypted base64 file share.
#ifndef DEVCRYPT_TOOL_B64_STREAM_H
#define DEVCRYPT_TOOL_B64_STREAM_H

#include "byte_stream.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tool {

// Decodes a base64 text stream piece by piece and hands the bytes to sink.
// White space and line breaks are skipped wherever they are; a "=" may appear
// only in the last group. Fails (exit 1) with "what: ..." on anything else.
// Returns the number of characters read.
std::uint64_t decode_base64_stream(ByteSource &in, const std::string &what,
                                   const std::function<void(std::span<const unsigned char>)> &sink,
                                   ProgressMeter &progress);

} // namespace tool

#endif // DEVCRYPT_TOOL_B64_STREAM_H
