// SPDX-License-Identifier: Apache-2.0

// AES-128-CBC on 1 MiB: the one-call operations and the in-place ones, next
// to one raw mbedtls_aes_crypt_cbc pass and OpenSSL's EVP AES-128-CBC in the
// same run.
#include "devcrypt.h"

#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// One MiB is 1048576 bytes, exactly 65536 AES blocks of 16. Being a whole number of blocks lets
// the raw and EVP passes run without padding, and it makes the padded form exactly one block
// longer, hence the kSize + 16 sizes below.
constexpr int kSize = 1 << 20;

// Every benchmark here shares this one set of buffers. key, iv, plain and cipher must stay as the
// constructor leaves them, because later benchmarks read them again. out is scratch space, so
// nothing may rely on what an earlier benchmark left in it.
struct Fixture {
    aes_keybuf key{};
    aes_keybuf iv{};
    std::vector<unsigned char> plain;
    std::vector<unsigned char> cipher; // padded message of plain: kSize + 16
    std::vector<unsigned char> out;

    Fixture() : plain(kSize), cipher(kSize + 16), out(kSize + 16)
    {
        for (int i = 0; i < 32; ++i) {
            // The casts keep the low eight bits, so the iv bytes wrap: i = 19 gives 252, and i =
            // 20 gives 265, stored as 9. The raw and EVP passes read just the first 16 bytes of
            // each buffer.
            key.buf[i] = static_cast<unsigned char>(i * 7 + 1);
            iv.buf[i] = static_cast<unsigned char>(i * 13 + 5);
        }
        unsigned x = 12345;
        for (unsigned char &b : plain) {
            // The fixed seed and wrapping unsigned arithmetic give the same message in each run.
            // The byte comes from the top of x because the low bits of a generator with a
            // power-of-two modulus repeat in short cycles.
            x = x * 1103515245U + 12345U;
            b = static_cast<unsigned char>(x >> 24);
        }
        // The length is passed by pointer, so the call gets a local instead of the constant. The
        // decryption benchmarks all start from the ciphertext made here.
        int len = kSize;
        aes_tmp_encrypt_buf_nopadding_new(plain.data(), cipher.data(), &len, &key, &iv);
    }
};

// The static is built on the first call. Benchmarks call this before their timed loop, so filling
// and encrypting the buffers is not measured.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

void raw_pass(benchmark::State &state, int mode)
{
    Fixture &f = fixture();
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // CBC decryption runs the inverse cipher and needs its own key schedule, so the setkey call
    // must match mode. Keying happens once, before the loop, so this figure contains no key setup.
    if (mode == MBEDTLS_AES_ENCRYPT) {
        mbedtls_aes_setkey_enc(&ctx, f.key.buf, 128);
    } else {
        mbedtls_aes_setkey_dec(&ctx, f.key.buf, 128);
    }
    // Decryption reads kSize of the kSize + 16 cipher bytes and leaves out the padding block, so
    // both directions process the same amount.
    const unsigned char *in = mode == MBEDTLS_AES_ENCRYPT ? f.plain.data() : f.cipher.data();
    while (state.KeepRunning()) {
        unsigned char iv[16];
        // mbedtls_aes_crypt_cbc writes the last ciphertext block back into the iv it is given. A
        // fresh copy starts each iteration on the same chain and keeps f.iv intact for the other
        // benchmarks.
        std::memcpy(iv, f.iv.buf, 16);
        if (mbedtls_aes_crypt_cbc(&ctx, mode, kSize, iv, in, f.out.data()) != 0) {
            state.SkipWithError("mbedtls_aes_crypt_cbc failed");
        }
        // Together these two calls make the output count as used, so the compiler cannot drop the
        // stores to it.
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    mbedtls_aes_free(&ctx);
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RawMbedtlsCbcEncrypt(benchmark::State &state)
{
    raw_pass(state, MBEDTLS_AES_ENCRYPT);
}

void BM_RawMbedtlsCbcDecrypt(benchmark::State &state)
{
    raw_pass(state, MBEDTLS_AES_DECRYPT);
}

void intface(benchmark::State &state, int mode)
{
    Fixture &f = fixture();
    const unsigned char *in = mode == 1 ? f.plain.data() : f.cipher.data();
    const int len = kSize;
    while (state.KeepRunning()) {
        // The call gets a pointer to a copy, so f.iv keeps its value whatever happens to the one
        // passed in.
        aes_keybuf iv = f.iv;
        if (aes_cbc_encrypt_intface(in, f.out.data(), &len, &f.key, &iv, mode) != 0) {
            state.SkipWithError("aes_cbc_encrypt_intface failed");
        }
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_CbcIntfaceEncrypt(benchmark::State &state)
{
    intface(state, 1);
}

void BM_CbcIntfaceDecrypt(benchmark::State &state)
{
    intface(state, 0);
}

void BM_TmpEncryptBuf(benchmark::State &state)
{
    Fixture &f = fixture();
    while (state.KeepRunning()) {
        // Set again in each iteration, so a value the call leaves in len cannot carry over. The
        // padded result fits f.out exactly.
        int len = kSize;
        if (aes_tmp_encrypt_buf_nopadding_new(f.plain.data(), f.out.data(), &len, &f.key, &f.iv) !=
            0) {
            state.SkipWithError("aes_tmp_encrypt_buf_nopadding_new failed");
        }
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_TmpDecryptBuf(benchmark::State &state)
{
    Fixture &f = fixture();
    while (state.KeepRunning()) {
        // The padded message is one block longer than the plaintext.
        int len = kSize + 16;
        // The length is checked along with the return code: kSize + 16 going in must come back as
        // kSize, which shows that the padding block was taken off.
        if (aes_tmp_decrypt_buf_nopadding_new(f.cipher.data(), f.out.data(), &len, &f.key, &f.iv) !=
                0 ||
            len != kSize) {
            state.SkipWithError("aes_tmp_decrypt_buf_nopadding_new failed");
        }
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

// The one-call operations with the output over the input: in == out runs
// straight through, an output a block behind the input first moves the
// input onto it. The bytes change every iteration, which does not change the
// work done.
void one_call_overlapping(benchmark::State &state, int mode, std::size_t behind)
{
    Fixture &f = fixture();
    // The largest case is encryption with behind = 16: the padded output ends at 16 + kSize + 16 =
    // kSize + 32, inside the kSize + 48 bytes.
    std::vector<unsigned char> work(kSize + 48);
    std::memcpy(work.data(), mode == 1 ? f.plain.data() : f.cipher.data(), kSize + 16);
    unsigned char *out = work.data() + behind;
    while (state.KeepRunning()) {
        int len = mode == 1 ? kSize : kSize + 16;
        const int rc =
            mode == 1 ? aes_tmp_encrypt_buf_nopadding_new(work.data(), out, &len, &f.key, &f.iv)
                      : aes_tmp_decrypt_buf_nopadding_new(work.data(), out, &len, &f.key, &f.iv);
        if (rc != 0) {
            state.SkipWithError("one-call operation failed");
        }
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_SameBufferTmpEncrypt(benchmark::State &state)
{
    one_call_overlapping(state, 1, 0);
}

void BM_SameBufferTmpDecrypt(benchmark::State &state)
{
    one_call_overlapping(state, 0, 0);
}

void BM_OverlapTmpEncrypt(benchmark::State &state)
{
    one_call_overlapping(state, 1, 16);
}

void BM_OverlapTmpDecrypt(benchmark::State &state)
{
    one_call_overlapping(state, 0, 16);
}

// The in-place operations load the key once per 128-byte piece; shown for
// the record, not held to the raw figure.
void BM_InPlaceEncrypt(benchmark::State &state)
{
    Fixture &f = fixture();
    while (state.KeepRunning()) {
        // The call overwrites its input, so the plaintext is copied in again before each pass,
        // with the clock stopped to keep the copy out of the figure.
        state.PauseTiming();
        std::memcpy(f.out.data(), f.plain.data(), kSize);
        state.ResumeTiming();
        int len = kSize;
        if (aes_cbc_encrypt_intface_bypart(f.out.data(), &len, &f.key, &f.iv) != 0) {
            state.SkipWithError("aes_cbc_encrypt_intface_bypart failed");
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_InPlaceDecrypt(benchmark::State &state)
{
    Fixture &f = fixture();
    while (state.KeepRunning()) {
        state.PauseTiming();
        std::memcpy(f.out.data(), f.cipher.data(), kSize + 16);
        state.ResumeTiming();
        int len = kSize + 16;
        if (aes_cbc_decrypt_intface_bypart(f.out.data(), &len, &f.key, &f.iv) != 0) {
            state.SkipWithError("aes_cbc_decrypt_intface_bypart failed");
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void openssl_pass(benchmark::State &state, int enc)
{
    Fixture &f = fixture();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const unsigned char *in = enc != 0 ? f.plain.data() : f.cipher.data();
    while (state.KeepRunning()) {
        int n = 0;
        // Key and iv are set in each iteration, so unlike raw_pass this figure includes key setup.
        // With padding off and a whole number of blocks, the update call outputs all kSize bytes
        // and no final call is needed; with padding on, decryption would hold back the last block.
        if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, f.key.buf, f.iv.buf, enc) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
            EVP_CipherUpdate(ctx, f.out.data(), &n, in, kSize) != 1) {
            state.SkipWithError("EVP AES-128-CBC failed");
        }
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_OpensslCbcEncrypt(benchmark::State &state)
{
    openssl_pass(state, 1);
}

void BM_OpensslCbcDecrypt(benchmark::State &state)
{
    openssl_pass(state, 0);
}

// The machine is shared: the fastest repetition is the steadiest figure to
// compare (run with --benchmark_repetitions=N).
double fastest(const std::vector<double> &v)
{
    // min_element returns the end iterator for an empty vector, which must not be dereferenced, so
    // that case yields 0.
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

} // namespace

// Adds a "min" row to the aggregates that the library prints for repeated runs.
#define CBC_BENCHMARK(fn) BENCHMARK(fn)->ComputeStatistics("min", fastest)

// Benchmarks run in the order they are registered, so each direction opens with its raw pass and
// the rows to compare follow it.
CBC_BENCHMARK(BM_RawMbedtlsCbcEncrypt);
CBC_BENCHMARK(BM_CbcIntfaceEncrypt);
CBC_BENCHMARK(BM_TmpEncryptBuf);
CBC_BENCHMARK(BM_SameBufferTmpEncrypt);
CBC_BENCHMARK(BM_OverlapTmpEncrypt);
CBC_BENCHMARK(BM_InPlaceEncrypt);
CBC_BENCHMARK(BM_OpensslCbcEncrypt);
CBC_BENCHMARK(BM_RawMbedtlsCbcDecrypt);
CBC_BENCHMARK(BM_CbcIntfaceDecrypt);
CBC_BENCHMARK(BM_TmpDecryptBuf);
CBC_BENCHMARK(BM_SameBufferTmpDecrypt);
CBC_BENCHMARK(BM_OverlapTmpDecrypt);
CBC_BENCHMARK(BM_InPlaceDecrypt);
CBC_BENCHMARK(BM_OpensslCbcDecrypt);

BENCHMARK_MAIN();
