// SPDX-License-Identifier: Apache-2.0

// The devcrypt command's core over memory: a source that hands out a buffer
// as the command's inputs do (full reads until the end), a sink that keeps
// what is written, and a progress meter that checks it only moves forward.
#ifndef DEVCRYPT_FUZZ_TOOL_BUFFERS_H
#define DEVCRYPT_FUZZ_TOOL_BUFFERS_H

#include "fuzz_support.h"

#include "byte_stream.h"
#include "common.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dcfuzz {

// The name the core's messages give the source.
inline constexpr std::string_view kSourceName = "input";

class MemorySource final : public tool::ByteSource {
public:
    explicit MemorySource(std::span<const unsigned char> data) noexcept : data_(data) {}
    std::size_t read(std::span<unsigned char> buf) override
    {
        const std::size_t n = std::min(buf.size(), data_.size() - pos_);
        if (n != 0) {
            std::memcpy(buf.data(), data_.data() + pos_, n);
        }
        pos_ += n;
        return n;
    }
    std::string current_name() const override { return std::string(kSourceName); }

private:
    std::span<const unsigned char> data_;
    std::size_t pos_ = 0;
};

class VectorSink final : public tool::ByteSink {
public:
    void write(std::span<const unsigned char> data) override
    {
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    std::vector<unsigned char> bytes;
};

class CheckedMeter final : public tool::ProgressMeter {
public:
    explicit CheckedMeter(std::size_t total) noexcept : total_(total) {}
    void update(std::uint64_t done) override
    {
        DC_FUZZ_CHECK(done >= done_ && done <= total_);
        done_ = done;
    }

private:
    std::uint64_t total_;
    std::uint64_t done_ = 0;
};

// n bytes of one white-space character, then data repeated times: long
// streams from short inputs, so that the core's buffer boundaries fall
// anywhere in the text.
inline std::vector<unsigned char> stretched(std::span<const std::uint8_t> data, std::size_t lead,
                                            char fill, std::size_t times)
{
    std::vector<unsigned char> out(lead, static_cast<unsigned char>(fill));
    out.reserve(lead + data.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

// A failure of the core that a damaged input may cause: exit code 1 and a
// message that names the source.
inline void check_input_failure(const tool::Error &e)
{
    DC_FUZZ_CHECK(e.code == tool::kExitFailure);
    DC_FUZZ_CHECK(std::string_view(e.what).starts_with(kSourceName));
}

} // namespace dcfuzz

#endif // DEVCRYPT_FUZZ_TOOL_BUFFERS_H
