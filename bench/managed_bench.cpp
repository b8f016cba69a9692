// SPDX-License-Identifier: Apache-2.0

// http_rsa_getPubKey at 512 bits with a pair already in the store, on the
// file-backed store in a temporary directory. The peer is the floor it
// stands on: the three store reads of the pair into 129-byte buffers.
#include "data_management.h"
#include "devcrypt.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kTextSize = 129;

void BM_GetPubKey512Stored(benchmark::State &state)
{
    const std::size_t heap_before = mallinfo2().uordblks;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
        const char *pub = nullptr;
        const char *mod = nullptr;
        benchmark::DoNotOptimize(http_rsa_getPubKey(&pub, &mod, 512));
        benchmark::DoNotOptimize(mod);
    }
    // Calls that find the pair they already hold allocate nothing that
    // stays: about 0 (the benchmark's own bookkeeping aside).
    const std::size_t heap_after = mallinfo2().uordblks;
    state.counters["heap_bytes_kept_per_call"] = benchmark::Counter(
        static_cast<double>(heap_after - heap_before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GetPubKey512Stored);

void BM_StoreReadsOfThePair(benchmark::State &state)
{
    std::array<char, kTextSize> pub{}, pri{}, mod{};
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
        benchmark::DoNotOptimize(get_config_data(419, pub.data(), kTextSize));
        benchmark::DoNotOptimize(get_config_data(420, pri.data(), kTextSize));
        benchmark::DoNotOptimize(get_config_data(421, mod.data(), kTextSize));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StoreReadsOfThePair);

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/devcrypt-bench-store-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string store = std::string(tmpl) + "/store";
    setenv("DEVCRYPT_STORE_DIR", store.c_str(), 1);
    // The first call finds the store empty and generates and stores a pair;
    // every later call reuses it.
    const char *pub = nullptr;
    const char *mod = nullptr;
    (void)http_rsa_getPubKey(&pub, &mod, 512);
    if (mod == l_mod) {
        std::fputs("store not usable: fallback pair in use\n", stderr);
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
