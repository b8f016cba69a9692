// Shared internals of libdevcrypt: export marker, RAII owners for mbed TLS
// contexts and heap blocks, and self-wiping buffers. Nothing here is public.
#ifndef DEVCRYPT_INTERNAL_H
#define DEVCRYPT_INTERNAL_H

#include "devcrypt.h"

#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

// Every public entry point is defined with DEVCRYPT_API: C linkage and default
// visibility (the rest of the library is built with -fvisibility=hidden, and
// the linker version script lists exactly the exported names).
#define DEVCRYPT_API extern "C" __attribute__((visibility("default")))

namespace devcrypt {

inline constexpr int kBlock = 16;

// Overwrites memory with zeros in a way the compiler may not drop.
inline void wipe(void *p, std::size_t n) noexcept
{
    if (p != nullptr && n != 0) {
        mbedtls_platform_zeroize(p, n);
    }
}

// A fixed-size byte buffer that wipes itself when it goes; for private
// copies of keys, IVs and plaintext. Not copyable.
template <std::size_t N> class WipedBytes {
public:
    WipedBytes() noexcept = default;
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;
    ~WipedBytes() { wipe(bytes_.data(), bytes_.size()); }

    unsigned char *data() noexcept { return bytes_.data(); }
    const unsigned char *data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<unsigned char, N> span() noexcept { return bytes_; }
    void clear() noexcept { wipe(bytes_.data(), bytes_.size()); }

private:
    std::array<unsigned char, N> bytes_{};
};

// A private copy of a 32-byte key or IV record, wiped when it goes.
class WipedKeybuf {
public:
    WipedKeybuf() noexcept = default;
    explicit WipedKeybuf(const aes_keybuf &from) noexcept : rec_(from) {}
    WipedKeybuf(const WipedKeybuf &) = delete;
    WipedKeybuf &operator=(const WipedKeybuf &) = delete;
    ~WipedKeybuf() { wipe(&rec_, sizeof rec_); }

    aes_keybuf *get() noexcept { return &rec_; }
    const aes_keybuf *get() const noexcept { return &rec_; }

private:
    aes_keybuf rec_{};
};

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

// RAII owners of mbed TLS contexts on the stack: initialised on construction,
// freed (and so wiped by the library) on every way out.
class AesContext {
public:
    AesContext() noexcept { mbedtls_aes_init(&ctx_); }
    AesContext(const AesContext &) = delete;
    AesContext &operator=(const AesContext &) = delete;
    ~AesContext() { mbedtls_aes_free(&ctx_); }
    mbedtls_aes_context *get() noexcept { return &ctx_; }

private:
    mbedtls_aes_context ctx_{};
};

class GcmContext {
public:
    GcmContext() noexcept { mbedtls_gcm_init(&ctx_); }
    GcmContext(const GcmContext &) = delete;
    GcmContext &operator=(const GcmContext &) = delete;
    ~GcmContext() { mbedtls_gcm_free(&ctx_); }
    mbedtls_gcm_context *get() noexcept { return &ctx_; }

private:
    mbedtls_gcm_context ctx_{};
};

class RsaContext {
public:
    RsaContext(int padding, int hash_id) noexcept { mbedtls_rsa_init(&ctx_, padding, hash_id); }
    RsaContext(const RsaContext &) = delete;
    RsaContext &operator=(const RsaContext &) = delete;
    ~RsaContext() { mbedtls_rsa_free(&ctx_); }
    mbedtls_rsa_context *get() noexcept { return &ctx_; }

private:
    mbedtls_rsa_context ctx_{};
};

// Owner of a context made by rsa_key_new / rsa_key_generate for one call.
struct RsaKeyDeleter {
    void operator()(mbedtls_rsa_context *ctx) const noexcept { rsa_key_free(ctx); }
};
using RsaKeyPtr = std::unique_ptr<mbedtls_rsa_context, RsaKeyDeleter>;

} // namespace devcrypt

#endif // DEVCRYPT_INTERNAL_H
