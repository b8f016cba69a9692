// SPDX-License-Identifier: Apache-2.0

// The inputs of the devcrypt command: files and standard input read piece by
// piece as one stream, and small inputs read whole.
#ifndef DEVCRYPT_TOOL_INPUT_H
#define DEVCRYPT_TOOL_INPUT_H

#include "byte_stream.h"
#include "common.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tool {

// The inputs of a command, read one after the other as one stream. "-" is
// standard input; an empty list means standard input.
class InputStream : public ByteSource {
public:
    explicit InputStream(std::vector<std::string> paths);
    InputStream(const InputStream &) = delete;
    InputStream &operator=(const InputStream &) = delete;
    ~InputStream();

    // Fills buf as far as the stream allows; returns the number of bytes
    // read, less than buf.size() only at the end of the stream.
    std::size_t read(std::span<unsigned char> buf) override;
    // Sum of the sizes of the inputs when all are regular files, else -1.
    std::int64_t total_size() const { return total_; }
    // The name of the input being read, for messages.
    std::string current_name() const override;

private:
    bool open_next();
    std::vector<std::string> paths_;
    std::size_t next_ = 0;
    int fd_ = -1;
    bool own_fd_ = false;
    std::string current_;
    std::int64_t total_ = -1;
};

// Reads a whole (small) input into memory, wiped when it goes (on a failure
// part way too); fails above max_bytes.
WipedString read_all(const std::string &path, std::size_t max_bytes);

} // namespace tool

#endif // DEVCRYPT_TOOL_INPUT_H
