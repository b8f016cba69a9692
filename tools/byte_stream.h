// SPDX-License-Identifier: Apache-2.0

// What the command's formats read from and write to: the inputs, outputs and
// progress line of the command implement these, and so do the buffers of the
// fuzz harnesses, so that the formats need no file, descriptor or terminal.
#ifndef DEVCRYPT_TOOL_BYTE_STREAM_H
#define DEVCRYPT_TOOL_BYTE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tool {

// A stream of bytes read piece by piece.
class ByteSource {
public:
    ByteSource() = default;
    ByteSource(const ByteSource &) = delete;
    ByteSource &operator=(const ByteSource &) = delete;

    // Fills buf as far as the stream allows; returns the number of bytes
    // read, less than buf.size() only at the end of the stream.
    virtual std::size_t read(std::span<unsigned char> buf) = 0;
    // The name of what is being read, for messages.
    virtual std::string current_name() const = 0;

protected:
    ~ByteSource() = default;
};

// Where a format's bytes go.
class ByteSink {
public:
    ByteSink() = default;
    ByteSink(const ByteSink &) = delete;
    ByteSink &operator=(const ByteSink &) = delete;

    virtual void write(std::span<const unsigned char> data) = 0;
    void write(std::string_view text)
    {
        write(std::span<const unsigned char>(reinterpret_cast<const unsigned char *>(text.data()),
                                             text.size()));
    }

protected:
    ~ByteSink() = default;
};

// Told how far a long job has come (bytes of its input).
class ProgressMeter {
public:
    ProgressMeter() = default;
    ProgressMeter(const ProgressMeter &) = delete;
    ProgressMeter &operator=(const ProgressMeter &) = delete;

    virtual void update(std::uint64_t done) = 0;

protected:
    ~ProgressMeter() = default;
};

} // namespace tool

#endif // DEVCRYPT_TOOL_BYTE_STREAM_H
