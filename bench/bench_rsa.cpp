// SPDX-License-Identifier: Apache-2.0

// Block-wise RSA per block next to the bare mbed TLS calls on the same
// context, so the overhead of the hex text, the block loop and the lock
// around each draw of the shared generator shows as the ratio of each pair;
// and that lock alone next to one RSA private operation.
#include "devcrypt.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using KeyPtr = std::unique_ptr<mbedtls_rsa_context, int (*)(mbedtls_rsa_context *)>;

struct Key {
    KeyPtr ctx{nullptr, rsa_key_free};
    std::size_t len = 0;
};

// One key per size, loaded from exported texts as the library's callers do.
Key &key_for(int bits)
{
    static std::map<int, Key> keys;
    Key &k = keys[bits];
    if (!k.ctx) {
        KeyPtr gen(rsa_key_generate(bits), rsa_key_free);
        const auto size = static_cast<std::size_t>(bits / 4 + 4);
        std::string m(size, '\0'), e(size, '\0'), d(size, '\0');
        rsa_export_key(gen.get(), m.data(), e.data(), d.data(), static_cast<int>(size));
        k.ctx.reset(rsa_key_new());
        rsa_initial_key(m.c_str(), e.c_str(), d.c_str(), k.ctx.get());
        k.len = mbedtls_rsa_get_len(k.ctx.get());
    }
    return k;
}

std::vector<unsigned char> message(std::size_t n)
{
    return std::vector<unsigned char>(n, 'm');
}

void BM_Pkcs1Encrypt_Bypart(benchmark::State &state)
{
    const int bits = static_cast<int>(state.range(0));
    Key &k = key_for(bits);
    const auto in = message(k.len - 11);
    std::vector<char> out(2 * k.len + 1);
    for (auto _ : state) {
        out[0] = '\0';
        if (rsa_tmp_encrypt_bypart(in.data(), static_cast<int>(in.size()), out.data(), 0,
                                   k.ctx.get(), 1, bits) != 0) {
            state.SkipWithError("encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Pkcs1Encrypt_Mbedtls(benchmark::State &state)
{
    Key &k = key_for(static_cast<int>(state.range(0)));
    const auto in = message(k.len - 11);
    std::vector<unsigned char> out(k.len);
    for (auto _ : state) {
        if (mbedtls_rsa_pkcs1_encrypt(k.ctx.get(), mbedtls_ctr_drbg_random, &ctr_drbg,
                                      MBEDTLS_RSA_PUBLIC, in.size(), in.data(), out.data()) != 0) {
            state.SkipWithError("encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

std::string ciphertext_hex(Key &k, int bits)
{
    const auto in = message(k.len - 11);
    std::vector<char> out(2 * k.len + 1, '\0');
    rsa_tmp_encrypt_bypart(in.data(), static_cast<int>(in.size()), out.data(), 0, k.ctx.get(), 1,
                           bits);
    return out.data();
}

void BM_Pkcs1Decrypt_Bypart(benchmark::State &state)
{
    const int bits = static_cast<int>(state.range(0));
    Key &k = key_for(bits);
    const std::string hex = ciphertext_hex(k, bits);
    std::vector<char> out(k.len + 1);
    for (auto _ : state) {
        out[0] = '\0';
        if (rsa_tmp_decrypt_bypart(hex.c_str(), static_cast<int>(hex.size()), out.data(),
                                   static_cast<int>(out.size()), k.ctx.get(), 1, bits) != 0) {
            state.SkipWithError("decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Pkcs1Decrypt_Mbedtls(benchmark::State &state)
{
    const int bits = static_cast<int>(state.range(0));
    Key &k = key_for(bits);
    const auto in = message(k.len - 11);
    std::vector<unsigned char> c(k.len), out(k.len);
    mbedtls_rsa_pkcs1_encrypt(k.ctx.get(), mbedtls_ctr_drbg_random, &ctr_drbg, MBEDTLS_RSA_PUBLIC,
                              in.size(), in.data(), c.data());
    for (auto _ : state) {
        std::size_t olen = 0;
        if (mbedtls_rsa_pkcs1_decrypt(k.ctx.get(), mbedtls_ctr_drbg_random, &ctr_drbg,
                                      MBEDTLS_RSA_PRIVATE, &olen, c.data(), out.data(),
                                      k.len - 11) != 0) {
            state.SkipWithError("decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_RawEncrypt_Bypart(benchmark::State &state)
{
    const int bits = static_cast<int>(state.range(0));
    Key &k = key_for(bits);
    const auto in = message(k.len);
    std::vector<char> out(2 * k.len + 1);
    for (auto _ : state) {
        out[0] = '\0';
        if (rsa_tmp_encrypt_bypart(in.data(), static_cast<int>(in.size()), out.data(), 0,
                                   k.ctx.get(), 0, bits) != 0) {
            state.SkipWithError("encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_RawEncrypt_Mbedtls(benchmark::State &state)
{
    Key &k = key_for(static_cast<int>(state.range(0)));
    const auto in = message(k.len);
    std::vector<unsigned char> out(k.len);
    for (auto _ : state) {
        if (mbedtls_rsa_public(k.ctx.get(), in.data(), out.data()) != 0) {
            state.SkipWithError("encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

} // namespace

// Each pair runs back to back in one process on the same context.
// One uncontended lock and unlock of a mutex: what the library adds to each
// draw of the shared generator. The argument only pairs it with the RSA
// benchmarks of that size.
void BM_GeneratorLock(benchmark::State &state)
{
    std::mutex draws;
    for (auto _ : state) {
        draws.lock();
        benchmark::ClobberMemory();
        draws.unlock();
    }
}

BENCHMARK(BM_GeneratorLock)->Arg(512)->Arg(2048);
BENCHMARK(BM_Pkcs1Encrypt_Mbedtls)->Arg(512)->Arg(2048);
BENCHMARK(BM_Pkcs1Encrypt_Bypart)->Arg(512)->Arg(2048);
BENCHMARK(BM_RawEncrypt_Mbedtls)->Arg(512)->Arg(2048);
BENCHMARK(BM_RawEncrypt_Bypart)->Arg(512)->Arg(2048);
BENCHMARK(BM_Pkcs1Decrypt_Mbedtls)->Arg(512)->Arg(2048);
BENCHMARK(BM_Pkcs1Decrypt_Bypart)->Arg(512)->Arg(2048);

BENCHMARK_MAIN();
