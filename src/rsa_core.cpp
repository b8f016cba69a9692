// SPDX-License-Identifier: Apache-2.0

// RSA key contexts on the heap, key texts in and out, and the process-wide
// CTR_DRBG generator, seeded from the default entropy collector and reseeded
// in a forked child before its first draw.
#include "internal/devcrypt_internal.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

__attribute__((visibility("default"))) mbedtls_ctr_drbg_context ctr_drbg{};
__attribute__((visibility("default"))) mbedtls_entropy_context entropy{};
__attribute__((visibility("default"))) int alreadyInit = 0;

namespace {

// Personalisation of the generator's seeding: 11 bytes, passed without a NUL.
constexpr unsigned char kPersonalisation[11] = {'d', 'e', 'v', 'c', 'r', 'y',
                                                'p', 't', 'R', 'S', 'A'};

constexpr int kPublicExponent = 65537;
constexpr int kRadix = 16;

// Lock order: seeding, then draws. The fork handlers take both, so that a
// child never starts with either held by a thread it does not have.
std::mutex seeding;
std::mutex draws;
// A child marks the generator for a reseed (under draws). A second guard,
// for a child made without the fork handlers (a bare fork system call): a
// page that the kernel empties in every child (MADV_WIPEONFORK) holds a mark
// of the process that owns the stream. Reading it costs nothing, where
// comparing the pid costs a system call per draw, and PKCS #1 v1.5 padding
// draws one byte at a time. The pid is compared only where no page can be
// marked so.
// Kept together, so that a draw reaches all it checks from one address.
struct Stream {
    bool reseed_needed = false;
    bool marked = false;
    unsigned char *fork_mark = nullptr;
    bool fork_mark_tried = false;
    pid_t pid = 0;
};
Stream stream;

// Under draws: this process owns the generator's stream from now on.
void mark_stream() noexcept
{
    if (!stream.fork_mark_tried) {
        stream.fork_mark_tried = true;
        const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void *page =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) {
            if (::madvise(page, size, MADV_WIPEONFORK) == 0) {
                stream.fork_mark =
                    static_cast<unsigned char *>(page); // kept for the process's life
            } else {
                (void)::munmap(page, size);
            }
        }
    }
    if (stream.fork_mark != nullptr) {
        *stream.fork_mark = 1;
    }
    stream.pid = ::getpid();
    stream.marked = true;
}

// Under draws: the stream was marked by another process, this one's parent.
bool stream_of_another_process() noexcept
{
    return stream.fork_mark != nullptr ? *stream.fork_mark == 0 : stream.pid != ::getpid();
}

void before_fork() noexcept
{
    seeding.lock();
    draws.lock();
}

void after_fork_parent() noexcept
{
    draws.unlock();
    seeding.unlock();
}

void after_fork_child() noexcept
{
    stream.reseed_needed = true;
    draws.unlock();
    seeding.unlock();
}

// Under seeding and draws.
void seed() noexcept
{
    // The generator encrypts with AES: its first use must not race with the
    // first AES use of another thread.
    devcrypt::aes_first_use();
    mbedtls_ctr_drbg_free(&ctr_drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_ctr_drbg_init(&ctr_drbg);
    mbedtls_entropy_init(&entropy);
    if (mbedtls_ctr_drbg_seed(&ctr_drbg, mbedtls_entropy_func, &entropy, kPersonalisation,
                              sizeof kPersonalisation) != 0) {
        // Left unseeded, the generator would still draw, from its all-zero
        // starting key: predictable keys and padding. Make every draw gather
        // fresh entropy first instead, so draws fail while there is none and
        // work again once the entropy sources recover.
        mbedtls_ctr_drbg_set_prediction_resistance(&ctr_drbg, MBEDTLS_CTR_DRBG_PR_ON);
    }
    alreadyInit = 1;
    stream.reseed_needed = false;
    mark_stream();
}

void register_fork_handlers() noexcept
{
    // Registered before the first seeding takes its lock, so that no fork
    // from then on finds the lock held without the handlers (pthread_once,
    // under std::call_once, copes with a fork in the middle of it).
    // The flag spares the calls after the first their trip through
    // std::call_once; it is set only once the handlers are in place.
    static std::atomic<bool> registered{false};
    if (registered.load(std::memory_order_acquire)) {
        return;
    }
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] {
        (void)::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    });
    registered.store(true, std::memory_order_release);
}

// A generator seeded over the exported collector (by the library or by the
// caller) can be reseeded by polling that collector again. One seeded over a
// source of the caller's own is the caller's: the library never calls it
// there. Told by the data pointer alone, since a caller that links mbed TLS
// itself passes its own copy of the collector's function.
bool seeded_over_collector() noexcept
{
    return ctr_drbg.p_entropy == &entropy;
}

// alreadyInit is the caller's to clear (asking for a new seeding) or to set
// (having seeded ctr_drbg itself). A generator without an entropy function
// was never seeded, and a draw from it would crash: it is seeded whatever
// the flag says. The library changes both only under both locks.
bool needs_seeding() noexcept
{
    return alreadyInit == 0 || ctr_drbg.f_entropy == nullptr;
}

} // namespace

namespace devcrypt {

void seed_generator() noexcept
{
    register_fork_handlers();
    {
        // A seeded generator whose stream this process has marked needs
        // nothing: the draws lock alone tells, as it does for a draw. A
        // thread that comes while another seeds waits here until it is done.
        const std::lock_guard<std::mutex> drawing(draws);
        if (!needs_seeding() && stream.marked) {
            return;
        }
    }
    const std::lock_guard<std::mutex> lock(seeding);
    const std::lock_guard<std::mutex> drawing(draws);
    if (needs_seeding()) {
        seed();
    } else if (!stream.marked) {
        // Seeded by the caller, and never used by the library in this
        // process: the caller may have forked since it seeded, and its
        // children would then share one stream. Each process that gets here
        // polls the collector afresh; while that fails, its draws fail.
        if (seeded_over_collector()) {
            devcrypt::aes_first_use();
            stream.reseed_needed = mbedtls_ctr_drbg_reseed(&ctr_drbg, nullptr, 0) != 0;
        }
        mark_stream();
    }
}

namespace {

int draw(void *drbg, unsigned char *out, std::size_t len) noexcept
{
    // A draw from a seeded generator takes the draws lock alone; seeding
    // takes the seeding lock first, and registers the fork handlers before
    // any stream is marked.
    std::unique_lock<std::mutex> lock(draws);
    if (needs_seeding() || !stream.marked) {
        lock.unlock();
        seed_generator();
        lock.lock();
    }
    if (stream.reseed_needed || stream_of_another_process()) {
        // A forked child holds a copy of its parent's state: it gathers fresh
        // entropy before its first byte, or draws nothing.
        if (const int ret = mbedtls_ctr_drbg_reseed(&ctr_drbg, nullptr, 0); ret != 0) {
            return ret;
        }
        stream.reseed_needed = false;
        mark_stream();
    }
    return mbedtls_ctr_drbg_random(drbg, out, len);
}

} // namespace

int generator_random(void *drbg, unsigned char *out, std::size_t len) noexcept
{
    // A failed draw leaves zeros, never what the buffer held: mbed TLS's
    // padding loop reads the byte it asked for before it looks at the result.
    const int ret = draw(drbg, out, len);
    if (ret != 0) {
        mbedtls_platform_zeroize(out, len);
    }
    return ret;
}

RsaKeyPtr generate_key(int bits, int &ret) noexcept
{
    RsaKeyPtr ctx(rsa_key_new());
    if (!ctx) {
        ret = MBEDTLS_ERR_MPI_ALLOC_FAILED;
        return nullptr;
    }
    if (bits <= 0) {
        ret = MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
        return nullptr;
    }
    ret = mbedtls_rsa_gen_key(ctx.get(), generator_random, &ctr_drbg, static_cast<unsigned>(bits),
                              kPublicExponent);
    return ret == 0 ? std::move(ctx) : nullptr;
}

} // namespace devcrypt

// Seeds the shared generator when alreadyInit is 0 or it was never seeded;
// a thread that comes meanwhile waits until that is done.
DEVCRYPT_API void rsa_rng_init(void)
{
    devcrypt::seed_generator();
}

DEVCRYPT_API mbedtls_rsa_context *rsa_key_new(void)
{
    devcrypt::seed_generator();
    auto *ctx = static_cast<mbedtls_rsa_context *>(std::calloc(1, sizeof(mbedtls_rsa_context)));
    if (ctx == nullptr) {
        return nullptr;
    }
    mbedtls_rsa_init(ctx, MBEDTLS_RSA_PKCS_V15, 0);
    return ctx;
}

DEVCRYPT_API mbedtls_rsa_context *rsa_key_generate(int bits)
{
    int ret = 0;
    return devcrypt::generate_key(bits, ret).release();
}

DEVCRYPT_API int rsa_initial_key(const char *mod, const char *pub, const char *pri,
                                 mbedtls_rsa_context *ctx)
{
    if (mod == nullptr || pub == nullptr || pri == nullptr || ctx == nullptr) {
        std::fputs("rsa_initial_key Error ", stderr);
        return -1;
    }
    return devcrypt::read_key_texts(ctx, mod, pub, pri) == 0 ? 0 : -1;
}

DEVCRYPT_API int rsa_export_key(const mbedtls_rsa_context *ctx, char *mod, char *pub, char *pri,
                                int size)
{
    const std::size_t buflen = size > 0 ? static_cast<std::size_t>(size) : 0;
    std::size_t olen = 0;
    int ret = mbedtls_mpi_write_string(&ctx->N, kRadix, mod, buflen, &olen);
    if (ret != 0) {
        return ret;
    }
    ret = mbedtls_mpi_write_string(&ctx->E, kRadix, pub, buflen, &olen);
    if (ret != 0) {
        return ret;
    }
    return mbedtls_mpi_write_string(&ctx->D, kRadix, pri, buflen, &olen);
}

DEVCRYPT_API int rsa_key_free(mbedtls_rsa_context *ctx)
{
    if (ctx == nullptr) {
        return 0;
    }
    mbedtls_rsa_free(ctx);
    devcrypt::wipe(ctx, sizeof *ctx);
    std::free(ctx);
    return 0;
}
