// Owners the devcrypt command keeps for what it holds: mbed TLS contexts
// (one template over the init/free pair), key contexts made by the library,
// and self-wiping buffers for keys and plaintext.
#ifndef DEVCRYPT_TOOL_OWNERS_H
#define DEVCRYPT_TOOL_OWNERS_H

#include "devcrypt.h"

#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tool {

// An mbed TLS context on the stack: Init runs on construction, Free (which
// wipes the context) on every way out.
template <typename T, void (*Init)(T *), void (*Free)(T *)> class Context {
public:
    Context() noexcept { Init(&ctx_); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    ~Context() { Free(&ctx_); }
    T *get() noexcept { return &ctx_; }

private:
    T ctx_{};
};

// mbedtls_rsa_init for PKCS #1 v1.5 with no preset hash, as a Context's Init.
inline void rsa_init_pkcs1(mbedtls_rsa_context *ctx)
{
    mbedtls_rsa_init(ctx, MBEDTLS_RSA_PKCS_V15, 0);
}
using RsaContext = Context<mbedtls_rsa_context, rsa_init_pkcs1, mbedtls_rsa_free>;

// A context made by rsa_key_new / rsa_key_generate, given back with
// rsa_key_free.
struct RsaKeyDeleter {
    void operator()(mbedtls_rsa_context *ctx) const noexcept { rsa_key_free(ctx); }
};
using RsaKeyPtr = std::unique_ptr<mbedtls_rsa_context, RsaKeyDeleter>;

// A heap buffer of fixed size that is wiped before it is released.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t n) : bytes_(n) {}
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;
    ~WipedBuffer() { mbedtls_platform_zeroize(bytes_.data(), bytes_.size()); }

    unsigned char *data() noexcept { return bytes_.data(); }
    char *chars() noexcept { return reinterpret_cast<char *>(bytes_.data()); }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::span<unsigned char> span() noexcept { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// A private copy of a key or IV record, wiped when it goes.
class WipedRecord {
public:
    explicit WipedRecord(const aes_keybuf &from) noexcept : rec_(from) {}
    WipedRecord(const WipedRecord &) = delete;
    WipedRecord &operator=(const WipedRecord &) = delete;
    ~WipedRecord() { mbedtls_platform_zeroize(&rec_, sizeof rec_); }
    aes_keybuf *get() noexcept { return &rec_; }

private:
    aes_keybuf rec_{};
};

// A string that holds a secret (a key text): wiped when it goes.
struct WipedString {
    std::string s;
    WipedString() = default;
    WipedString(const WipedString &) = delete;
    WipedString &operator=(const WipedString &) = delete;
    WipedString(WipedString &&) noexcept = default;
    WipedString &operator=(WipedString &&) = delete;
    ~WipedString()
    {
        if (!s.empty()) {
            mbedtls_platform_zeroize(s.data(), s.size());
        }
    }
};

} // namespace tool

#endif // DEVCRYPT_TOOL_OWNERS_H
