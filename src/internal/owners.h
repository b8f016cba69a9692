// SPDX-License-Identifier: Apache-2.0

// The owners libdevcrypt and the devcrypt command keep what they hold in:
// mbed TLS contexts, heap blocks, key contexts made by the library, and
// private copies of secrets, each wiped when it goes. It needs nothing else
// of the library's internals.
#ifndef DEVCRYPT_OWNERS_H
#define DEVCRYPT_OWNERS_H

#include "devcrypt.h"

#include <mbedtls/platform_util.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace devcrypt {

// Overwrites memory with zeros in a way the compiler may not drop.
inline void wipe(void *p, std::size_t n) noexcept
{
    if (p != nullptr && n != 0) {
        mbedtls_platform_zeroize(p, n);
    }
}

// A private copy of a value (a key or IV record, a block of bytes) that is
// wiped when it goes. Not copyable.
template <typename T> class Wiped {
    static_assert(std::is_trivially_copyable_v<T>, "wiped by overwriting its bytes");

public:
    Wiped() noexcept = default;
    explicit Wiped(const T &from) noexcept : value_(from) {}
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;
    ~Wiped() { clear(); }

    T *get() noexcept { return &value_; }
    const T *get() const noexcept { return &value_; }
    // The first byte of a WipedBytes.
    auto *data() noexcept { return value_.data(); }
    void clear() noexcept { wipe(&value_, sizeof value_); }

private:
    T value_{};
};

// A fixed-size byte buffer, wiped when it goes; for private copies of keys,
// IVs and plaintext.
template <std::size_t N> using WipedBytes = Wiped<std::array<unsigned char, N>>;

// Owner of a malloc'd block: free()d when it goes. For results the C
// interface hands over, release() gives up ownership.
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Owner of a malloc'd block of known size that is wiped before it is freed.
class WipedHeap {
public:
    WipedHeap() noexcept = default;
    WipedHeap(void *p, std::size_t n) noexcept : p_(p), n_(n) {}
    WipedHeap(const WipedHeap &) = delete;
    WipedHeap &operator=(const WipedHeap &) = delete;
    WipedHeap(WipedHeap &&o) noexcept : p_(o.p_), n_(o.n_)
    {
        o.p_ = nullptr;
        o.n_ = 0;
    }
    WipedHeap &operator=(WipedHeap &&o) noexcept
    {
        if (this != &o) {
            reset();
            p_ = o.p_;
            n_ = o.n_;
            o.p_ = nullptr;
            o.n_ = 0;
        }
        return *this;
    }
    ~WipedHeap() { reset(); }

    static WipedHeap alloc(std::size_t n) noexcept { return {std::calloc(1, n == 0 ? 1 : n), n}; }

    template <typename T = unsigned char> T *get() const noexcept { return static_cast<T *>(p_); }
    std::size_t size() const noexcept { return n_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept
    {
        wipe(p_, n_);
        std::free(p_);
        p_ = nullptr;
        n_ = 0;
    }

private:
    void *p_ = nullptr;
    std::size_t n_ = 0;
};

// Owner of an mbed TLS context on the stack: set up by Init (with any extra
// arguments Init takes) on construction, and freed by Free, which also wipes
// it, on every way out.
template <typename T, auto Init, void (*Free)(T *)> class Scoped {
public:
    template <typename... Args> explicit Scoped(Args... args) noexcept { Init(&ctx_, args...); }
    Scoped(const Scoped &) = delete;
    Scoped &operator=(const Scoped &) = delete;
    ~Scoped() { Free(&ctx_); }
    T *get() noexcept { return &ctx_; }

private:
    T ctx_{};
};

// Owner of a context made by rsa_key_new / rsa_key_generate for one call.
struct RsaKeyDeleter {
    void operator()(mbedtls_rsa_context *ctx) const noexcept { rsa_key_free(ctx); }
};
using RsaKeyPtr = std::unique_ptr<mbedtls_rsa_context, RsaKeyDeleter>;

// An allocator that wipes every block before it gives it back, so that a
// container never leaves its contents in freed memory, also the earlier
// blocks it outgrew.
template <typename T> struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U> explicit WipingAllocator(const WipingAllocator<U> & /*other*/) noexcept {}

    T *allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T *p, std::size_t n) noexcept
    {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator & /*a*/, const WipingAllocator & /*b*/) noexcept
    {
        return true;
    }
};

// A string whose heap blocks are wiped when they are freed.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A string that holds a secret (a key text, a key file): every heap block it
// frees is wiped (its allocator), and so are the bytes kept in the object
// itself when it goes, and those a move leaves behind.
struct WipedString {
    SecretText s;

    WipedString() = default;
    WipedString(const WipedString &) = delete;
    WipedString &operator=(const WipedString &) = delete;
    WipedString(WipedString &&o) noexcept : s(std::move(o.s)) { o.clear(); }
    WipedString &operator=(WipedString &&) = delete;
    ~WipedString() { clear(); }

    // Wipes every byte the string owns, its spare room included, and
    // empties it.
    void clear() noexcept
    {
        s.resize(s.capacity()); // no reallocation: zero-fills past the end
        wipe(s.data(), s.size());
        s.clear();
    }
};

} // namespace devcrypt

#endif // DEVCRYPT_OWNERS_H
