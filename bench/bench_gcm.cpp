// SPDX-License-Identifier: Apache-2.0

// AES-128-GCM short forms next to the crypto library's own call on one
// context keyed once and reused; and one sequence-number draw next to one
// getrandom system call.
#include "devcrypt.h"

#include <mbedtls/cipher.h>
#include <mbedtls/gcm.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <sys/random.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The standard fixes the output of mt19937, so a seed gives the same bytes everywhere. Each draw
// supplies one byte, its low eight bits.
Bytes filled(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &x : b) {
        x = static_cast<unsigned char>(gen());
    }
    return b;
}

// One AES-128-GCM message with its buffers: a 16-byte key, a 12-byte iv, n bytes of data and a
// 16-byte tag. Separate seeds keep key, iv and plaintext from being copies of one sequence. Each
// benchmark builds its own Message before the loop, so nothing carries over between benchmarks.
struct Message {
    explicit Message(std::size_t n)
        : key(filled(16, 1)), iv(filled(12, 2)), plain(filled(n, 3)), cipher(n + 1), back(n + 1),
          tag(16)
    {
    }
    // One spare byte, so the output pointers are never null for n = 0.
    Bytes key, iv, plain, cipher, back, tag;
};

void BM_ShortEncrypt(benchmark::State &state)
{
    Message m(static_cast<std::size_t>(state.range(0)));
    // The short form takes the input length by pointer to int. The largest registered size, 1 MiB,
    // fits easily.
    const int len = static_cast<int>(m.plain.size());
    int out_len = 0;
    while (state.KeepRunning()) {
        // Key, iv and plaintext stay the same throughout, so each iteration repeats identical
        // work.
        if (aes_gcm_encrypt(m.plain.data(), &len, m.key.data(), m.iv.data(), m.cipher.data(),
                            &out_len, m.tag.data()) != 0) {
            state.SkipWithError("aes_gcm_encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(m.cipher.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawEncrypt(benchmark::State &state)
{
    Message m(static_cast<std::size_t>(state.range(0)));
    mbedtls_gcm_context ctx;
    mbedtls_gcm_init(&ctx);
    // If keying fails, KeepRunning returns false at once: the loop body never runs, and the
    // context is still freed below.
    if (mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, m.key.data(), 128) != 0) {
        state.SkipWithError("setkey failed");
    }
    while (state.KeepRunning()) {
        // The 12 is the iv length and the 16 the tag length in bytes. The null pointer with length
        // 0 means no additional authenticated data.
        if (mbedtls_gcm_crypt_and_tag(&ctx, MBEDTLS_GCM_ENCRYPT, m.plain.size(), m.iv.data(), 12,
                                      nullptr, 0, m.plain.data(), m.cipher.data(), 16,
                                      m.tag.data()) != 0) {
            state.SkipWithError("mbedtls_gcm_crypt_and_tag failed");
            break;
        }
        benchmark::DoNotOptimize(m.cipher.data());
        benchmark::ClobberMemory();
    }
    mbedtls_gcm_free(&ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ShortDecrypt(benchmark::State &state)
{
    Message m(static_cast<std::size_t>(state.range(0)));
    const int len = static_cast<int>(m.plain.size());
    int out_len = 0;
    // Runs once before the loop to make a matching ciphertext and tag. Decryption writes to back
    // and leaves cipher and tag alone, so the tag check succeeds in each iteration.
    aes_gcm_encrypt(m.plain.data(), &len, m.key.data(), m.iv.data(), m.cipher.data(), &out_len,
                    m.tag.data());
    while (state.KeepRunning()) {
        // The arguments differ from aes_gcm_encrypt: the output comes right after the input, and
        // the length is passed by value.
        if (aes_gcm_decrypt(m.cipher.data(), m.back.data(), len, m.key.data(), m.iv.data(),
                            m.tag.data()) != 0) {
            state.SkipWithError("aes_gcm_decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(m.back.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The library's decryption: crypt_and_tag in decrypt mode plus the tag check.
void BM_RawDecrypt(benchmark::State &state)
{
    Message m(static_cast<std::size_t>(state.range(0)));
    const int len = static_cast<int>(m.plain.size());
    int out_len = 0;
    // The ciphertext comes from the short form, so this benchmark also depends on both sides
    // agreeing on iv length, tag length and the absence of additional data.
    aes_gcm_encrypt(m.plain.data(), &len, m.key.data(), m.iv.data(), m.cipher.data(), &out_len,
                    m.tag.data());
    mbedtls_gcm_context ctx;
    mbedtls_gcm_init(&ctx);
    if (mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, m.key.data(), 128) != 0) {
        state.SkipWithError("setkey failed");
    }
    while (state.KeepRunning()) {
        // Recomputes the tag over the ciphertext and compares it with m.tag, returning nonzero on
        // a mismatch. The tag and its length come before the input here, unlike in the encryption
        // call.
        if (mbedtls_gcm_auth_decrypt(&ctx, m.plain.size(), m.iv.data(), 12, nullptr, 0,
                                     m.tag.data(), 16, m.cipher.data(), m.back.data()) != 0) {
            state.SkipWithError("mbedtls_gcm_auth_decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(m.back.data());
        benchmark::ClobberMemory();
    }
    mbedtls_gcm_free(&ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The benchmark library takes arguments as 64-bit integers, and state.range(0) returns them as
// such.
constexpr std::int64_t k16KiB = std::int64_t{16} * 1024;
constexpr std::int64_t k1MiB = std::int64_t{1024} * 1024;

// The empty message isolates what the short form adds per call: setting up
// and keying its own context.
BENCHMARK(BM_ShortEncrypt)->Arg(0)->Arg(k16KiB)->Arg(k1MiB);
// With Arg(0) the byte count is 0 however many iterations run, so the time per call is the figure
// to read in that row.
BENCHMARK(BM_RawEncrypt)->Arg(0)->Arg(k16KiB)->Arg(k1MiB);
BENCHMARK(BM_ShortDecrypt)->Arg(k16KiB)->Arg(k1MiB);
BENCHMARK(BM_RawDecrypt)->Arg(k16KiB)->Arg(k1MiB);

// The loop holds nothing but the draw. DoNotOptimize keeps its result in use, so the call cannot
// be discarded.
void BM_SeqGetRandSeq(benchmark::State &state)
{
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(http_seq_getRandSeq());
    }
}

void BM_Getrandom4(benchmark::State &state)
{
    std::uint32_t v = 0;
    while (state.KeepRunning()) {
        // getrandom returns the number of bytes written, or -1 on error, so anything but 4 is a
        // failure. Casting the size to ssize_t keeps the comparison signed.
        if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
            state.SkipWithError("getrandom failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
}

// Registered one after the other, so the draw and the bare system call appear as neighbouring
// rows.
BENCHMARK(BM_SeqGetRandSeq);
BENCHMARK(BM_Getrandom4);

} // namespace

BENCHMARK_MAIN();
