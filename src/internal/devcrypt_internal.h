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
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

// Every public entry point is defined with DEVCRYPT_API: C linkage and default
// visibility (the rest of the library is built with -fvisibility=hidden, and
// the linker version script lists exactly the exported names).
#define DEVCRYPT_API extern "C" __attribute__((visibility("default")))

namespace devcrypt {

inline constexpr int kBlock = 16;
// The largest length whose PKCS #7 padded length still fits in an int.
inline constexpr int kMaxPaddable = INT_MAX - kBlock;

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

// mbed TLS builds some AES state on its first key set-up behind plain flags
// (the tables, unless they are constant data, and the AES-NI probe). One key
// set-up made once, before any other AES use of the library, builds that
// state and makes it visible to every thread that passes here later.
inline void aes_first_use() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        mbedtls_aes_context ctx;
        mbedtls_aes_init(&ctx);
        const std::array<unsigned char, kBlock> key{};
        (void)mbedtls_aes_setkey_enc(&ctx, key.data(), 8 * kBlock);
        mbedtls_aes_free(&ctx);
    });
}

// The shared CTR_DRBG generator (ctr_drbg): seeded when alreadyInit is 0 or
// it was never seeded, by one thread at a time; the others wait for it.
void seed_generator() noexcept;
// The generator as the crypto library's random callback, drbg being
// &ctr_drbg: seeds first when needed, reseeds first in a forked child, and
// draws under one lock, so that RSA operations on separate contexts may run
// on several threads.
int generator_random(void *drbg, unsigned char *out, std::size_t len) noexcept;
// Reads N, E and D of a key from hex texts into ctx, with P = Q = 1 (the
// private operation, built without CRT, then uses D as it is). All five reads
// are made; the result is the crypto library's code of the first that failed,
// 0 when none did, and then ctx->len is set.
int read_key_texts(mbedtls_rsa_context *ctx, const char *mod, const char *pub,
                   const char *pri) noexcept;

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

// The AES and GCM owners make sure of the one-time AES set-up first.
inline void aes_init_once_set_up(mbedtls_aes_context *ctx) noexcept
{
    aes_first_use();
    mbedtls_aes_init(ctx);
}
inline void gcm_init_once_set_up(mbedtls_gcm_context *ctx) noexcept
{
    aes_first_use();
    mbedtls_gcm_init(ctx);
}

using AesContext = Scoped<mbedtls_aes_context, aes_init_once_set_up, mbedtls_aes_free>;
using GcmContext = Scoped<mbedtls_gcm_context, gcm_init_once_set_up, mbedtls_gcm_free>;
using RsaContext = Scoped<mbedtls_rsa_context, mbedtls_rsa_init, mbedtls_rsa_free>;

// Owner of a context made by rsa_key_new / rsa_key_generate for one call.
struct RsaKeyDeleter {
    void operator()(mbedtls_rsa_context *ctx) const noexcept { rsa_key_free(ctx); }
};
using RsaKeyPtr = std::unique_ptr<mbedtls_rsa_context, RsaKeyDeleter>;

} // namespace devcrypt

#endif // DEVCRYPT_INTERNAL_H
