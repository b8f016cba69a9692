// SPDX-License-Identifier: Apache-2.0

// Base64 on 1 MiB next to OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock, and
// aes_enBufToFile on 64 MiB next to the same work done in one go: one raw
// mbedtls_aes_crypt_cbc pass over the padded data, one b64_encode of all of
// it and one write. All in the same run.
//
// The files go to DEVCRYPT_BENCH_DIR (default /dev/shm, else /tmp) so that
// the disk does not dominate.
#include "bench_bytes.h"
#include "devcrypt.h"

#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs each registered function as a loop over fixed inputs and reports throughput as iterations
// times input size. Two lazily built fixtures, one for Base64 and one for the file writers, are
// fetched before the timed loops, so their set-up is not measured. The Base64 benchmarks share one
// text buffer: the encoders rewrite it and the decoders read it. The file benchmarks rewrite one
// file per pass and remove it once their loop ends.
constexpr int kB64Size = 1 << 20;
constexpr int kFileSize = 64 << 20;

using bench::bytes;

struct B64Data {
    std::vector<unsigned char> raw = bytes(kB64Size, 1);
    // Four characters for each started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes: 1048576 bytes make 349526 groups, so 1398104 characters and a buffer
    // of 1398105.
    std::vector<char> text = std::vector<char>(4 * ((kB64Size + 2) / 3) + 1);
    // The slack is needed because EVP_DecodeBlock writes three bytes for every four characters,
    // padding included: 349526 groups give 1048578 bytes, two more than the raw input.
    std::vector<unsigned char> back = std::vector<unsigned char>(kB64Size + 4);
    int text_len = 0;
    B64Data()
    {
        // Encoding here gives the decoders valid text and its length even when no encode benchmark
        // has run before them.
        text_len = b64_encode(text.data(), static_cast<int>(text.size()), raw.data(), kB64Size);
    }
};

B64Data &b64_data()
{
    // Built on the first call and kept, since the benchmark library may call a function several
    // times while it settles the iteration count.
    static B64Data d;
    return d;
}

void BM_b64_encode(benchmark::State &state)
{
    B64Data &d = b64_data();
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(
            b64_encode(d.text.data(), static_cast<int>(d.text.size()), d.raw.data(), kB64Size));
        // Makes the compiler treat the output buffer as read, so the stores into it cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kB64Size);
}
BENCHMARK(BM_b64_encode);

void BM_openssl_EVP_EncodeBlock(benchmark::State &state)
{
    B64Data &d = b64_data();
    auto *out = reinterpret_cast<unsigned char *>(d.text.data());
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out, d.raw.data(), kB64Size));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kB64Size);
}
BENCHMARK(BM_openssl_EVP_EncodeBlock);

void BM_b64_decode(benchmark::State &state)
{
    B64Data &d = b64_data();
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(
            b64_decode(d.back.data(), static_cast<int>(d.back.size()), d.text.data(), d.text_len));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kB64Size);
}
BENCHMARK(BM_b64_decode);

void BM_openssl_EVP_DecodeBlock(benchmark::State &state)
{
    B64Data &d = b64_data();
    const auto *in = reinterpret_cast<const unsigned char *>(d.text.data());
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(d.back.data(), in, d.text_len));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kB64Size);
}
BENCHMARK(BM_openssl_EVP_DecodeBlock);

// The environment variable wins whenever it is set, without a check that the directory is
// writable. The process id keeps concurrent runs apart, and the name keeps the benchmarks of one
// run apart, as in /dev/shm/devcrypt_bench_1234_raw.
std::string bench_file(const char *name)
{
    const char *dir = std::getenv("DEVCRYPT_BENCH_DIR");
    std::string d = dir != nullptr ? dir : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    return d + "/devcrypt_bench_" + std::to_string(getpid()) + "_" + name;
}

struct FileData {
    aes_keybuf key{};
    aes_keybuf iv{};
    std::vector<unsigned char> plain = bytes(kFileSize, 2);
    FileData()
    {
        for (int i = 0; i < 32; ++i) {
            // The cast keeps the low eight bits: at i = 31 the key byte is 218, while the iv byte
            // is 408 - 256 = 152.
            key.buf[i] = static_cast<unsigned char>(i * 7 + 1);
            iv.buf[i] = static_cast<unsigned char>(i * 13 + 5);
        }
    }
};

FileData &file_data()
{
    static FileData d;
    return d;
}

void BM_aes_enBufToFile(benchmark::State &state)
{
    FileData &d = file_data();
    const std::string path = bench_file("writer");
    const int half = kFileSize / 2 + 100; // a split off the chunk grid
    while (state.KeepRunning()) {
        // The parts are 33554532 and 33554332 bytes long and adjacent in plain, so together they
        // cover the whole input.
        const int n = aes_enBufToFile(path.c_str(), d.plain.data(), half, &d.key, &d.iv,
                                      d.plain.data() + half, kFileSize - half);
        if (n <= 0) {
            // No break is needed: after SkipWithError, KeepRunning returns false and the loop
            // ends.
            state.SkipWithError("aes_enBufToFile failed");
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<long>(kFileSize));
}
BENCHMARK(BM_aes_enBufToFile)->Unit(benchmark::kMillisecond);

void BM_aes_enBufToFile_ByArgList(benchmark::State &state)
{
    FileData &d = file_data();
    const std::string path = bench_file("list");
    while (state.KeepRunning()) {
        // Building the list stays off the clock, so only the encryption and the file output are
        // timed.
        state.PauseTiming();
        aes_argNode *head = nullptr;
        const int third = kFileSize / 3;
        aes_argList_add(&head, d.plain.data(), third);
        aes_argList_add(&head, d.plain.data() + third, third);
        // The last node takes the rounding remainder: two parts of 22369621 bytes leave 22369622.
        aes_argList_add(&head, d.plain.data() + std::size_t{2} * third, kFileSize - 2 * third);
        state.ResumeTiming();
        if (aes_enBufToFile_ByArgList(path.c_str(), &head, &d.key, &d.iv) <= 0) {
            state.SkipWithError("aes_enBufToFile_ByArgList failed");
        }
        state.PauseTiming();
        aes_argList_flush(&head);
        state.ResumeTiming();
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<long>(kFileSize));
}
BENCHMARK(BM_aes_enBufToFile_ByArgList)->Unit(benchmark::kMillisecond);

// The same file made in one go: one CBC pass over the padded data, one
// encode, one write. The padded copy and the working buffers are made once,
// outside the timing.
void BM_raw_cbc_encode_write(benchmark::State &state)
{
    FileData &d = file_data();
    const std::string path = bench_file("raw");
    // The input length is a multiple of 16, so PKCS #7 padding adds a whole block of sixteen
    // bytes, each holding 16.
    const std::size_t padded_len = kFileSize + 16;
    std::vector<unsigned char> padded(padded_len);
    std::vector<unsigned char> cipher(padded_len);
    std::vector<char> text(4 * ((padded_len + 2) / 3) + 1);
    std::memcpy(padded.data(), d.plain.data(), kFileSize);
    std::memset(padded.data() + kFileSize, 16, 16);
    while (state.KeepRunning()) {
        mbedtls_aes_context ctx;
        mbedtls_aes_init(&ctx);
        mbedtls_aes_setkey_enc(&ctx, d.key.buf, 128);
        unsigned char chain[16];
        // The CBC call updates the IV it is given, so each pass works on a fresh copy and the
        // shared iv stays unchanged.
        std::memcpy(chain, d.iv.buf, 16);
        mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, padded_len, chain, padded.data(),
                              cipher.data());
        mbedtls_aes_free(&ctx);
        const int n = b64_encode(text.data(), static_cast<int>(text.size()), cipher.data(),
                                 static_cast<int>(padded_len));
        std::FILE *f = std::fopen(path.c_str(), "w");
        if (f == nullptr || std::fwrite(text.data(), 1, static_cast<std::size_t>(n), f) !=
                                static_cast<std::size_t>(n)) {
            state.SkipWithError("write failed");
        }
        // Closing inside the loop counts the flush of buffered output in the timing; the test is
        // needed because fclose must not be given a null pointer.
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<long>(kFileSize));
}
BENCHMARK(BM_raw_cbc_encode_write)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
