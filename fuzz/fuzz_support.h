// SPDX-License-Identifier: Apache-2.0

// Helpers for the fuzz harnesses: a reader that takes parameters from the
// front of the fuzzer's input, heap copies of exactly the requested size (so
// AddressSanitizer sees any access past them), and a check that aborts with
// a message, which the fuzzing engine records as a finding.
#ifndef DEVCRYPT_FUZZ_SUPPORT_H
#define DEVCRYPT_FUZZ_SUPPORT_H

#include "devcrypt.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#define DC_FUZZ_CHECK(cond)                                                                        \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace dcfuzz {

// Consumes the fuzzer's input from the front; reads past the end give zeros.
class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) noexcept : data_(data), size_(size) {}

    std::uint8_t u8() noexcept { return size_ - pos_ >= 1 ? data_[pos_++] : 0; }
    std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint32_t u32() noexcept
    {
        return static_cast<std::uint32_t>(u16()) | static_cast<std::uint32_t>(u16()) << 16;
    }
    bool flag() noexcept { return (u8() & 1) != 0; }
    // Up to n bytes from the input (fewer near the end).
    std::span<const std::uint8_t> bytes(std::size_t n) noexcept
    {
        std::size_t take = n < remaining() ? n : remaining();
        std::span<const std::uint8_t> s(data_ + pos_, take);
        pos_ += take;
        return s;
    }
    // A 32-byte key or IV record from the next bytes, zero-filled near the end.
    aes_keybuf keybuf() noexcept
    {
        aes_keybuf rec{};
        const auto b = bytes(sizeof rec.buf);
        std::memcpy(rec.buf, b.data(), b.size());
        return rec;
    }
    // Whatever is left.
    std::span<const std::uint8_t> rest() noexcept { return bytes(remaining()); }
    std::size_t remaining() const noexcept { return size_ - pos_; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A heap block of exactly n bytes (malloc(0) for n == 0 still gives a
// distinct pointer whose every access is out of bounds).
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T = unsigned char> using Heap = std::unique_ptr<T[], FreeDeleter>;

template <typename T = unsigned char> Heap<T> alloc(std::size_t n)
{
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) {
        std::abort();
    }
    void *p = std::malloc(n * sizeof(T));
    if (p == nullptr && n != 0) {
        std::abort();
    }
    return Heap<T>(static_cast<T *>(p));
}

template <typename T = unsigned char> Heap<T> copy_of(std::span<const std::uint8_t> s)
{
    Heap<T> h = alloc<T>(s.size());
    if (!s.empty()) {
        std::memcpy(h.get(), s.data(), s.size());
    }
    return h;
}

// A NUL-terminated heap copy of the bytes: s.size() + 1 bytes.
inline Heap<char> text_of(std::span<const std::uint8_t> s)
{
    Heap<char> h = alloc<char>(s.size() + 1);
    if (!s.empty()) {
        std::memcpy(h.get(), s.data(), s.size());
    }
    h[s.size()] = '\0';
    return h;
}

} // namespace dcfuzz

#endif // DEVCRYPT_FUZZ_SUPPORT_H
