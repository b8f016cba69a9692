// SPDX-License-Identifier: Apache-2.0

// The counted benchmark cases: one operation per case, set up once and run
// N times in one process, so that an instruction counter run over N = 1 and
// N = 1 + K gives one operation as the difference divided by K, with the
// set-up (loading, keying, fixtures) cancelled out.
//
//   <program> list             # the cases: name and bytes per operation (0: per operation)
//   <program> <case> <N>       # sets up the case, runs its operation N times
//
// An operation that fails ends the program with status 1, so a count is
// never taken over a broken case. RSA cases read their key from the file
// $DEVCRYPT_BENCH_KEYS (the devcrypt cases program writes it: keys <file>).
#pragma once

#include "../bench_bytes.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace count {

using Op = std::function<bool()>;

struct Case {
    const char *name;
    std::size_t bytes; // bytes one operation processes; 0 for a per-operation figure
    std::function<Op()> setup;
};

constexpr std::size_t kBulk = std::size_t{1} << 20;

using bench::bytes;

// The key texts (hex N, E, D, and the primes P, Q) of one size from
// $DEVCRYPT_BENCH_KEYS, whose lines read "<bits> <N> <E> <D> <P> <Q>". The
// library and OpenSSL take N, E, D; a CRT peer takes the whole key.
struct KeyText {
    std::string n, e, d, p, q;
};

// The entropy source of the counted RSA cases: the same bytes on every run,
// so that a generator seeded over it draws the same padding and blinding
// values in every count (mbed TLS draws a padding byte again when it comes
// out zero, which would move a count by chance).
inline int fixed_entropy(void *, unsigned char *out, std::size_t len)
{
    for (std::size_t i = 0; i < len; ++i) {
        out[i] = static_cast<unsigned char>(0x5C + 7 * i);
    }
    return 0;
}

inline KeyText key_text(int bits)
{
    const char *path = std::getenv("DEVCRYPT_BENCH_KEYS");
    std::ifstream in(path != nullptr ? path : "");
    int b = 0;
    KeyText k;
    while (in >> b >> k.n >> k.e >> k.d >> k.p >> k.q) {
        if (b == bits) {
            return k;
        }
    }
    std::fprintf(stderr, "no %d-bit key in $DEVCRYPT_BENCH_KEYS (%s)\n", bits,
                 path != nullptr ? path : "unset");
    std::exit(2);
}

// A file for the writers, in $DEVCRYPT_BENCH_DIR (default /tmp).
inline std::string scratch_file(const char *name)
{
    const char *dir = std::getenv("DEVCRYPT_BENCH_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/devcrypt_count_" + name;
}

inline int run(std::span<const Case> cases, int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        for (const Case &c : cases) {
            std::printf("%s %zu\n", c.name, c.bytes);
        }
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s list | %s <case> <N>\n", argv[0], argv[0]);
        return 2;
    }
    const long n = std::strtol(argv[2], nullptr, 10);
    for (const Case &c : cases) {
        if (std::strcmp(c.name, argv[1]) != 0) {
            continue;
        }
        Op op = c.setup();
        for (long i = 0; i < n; ++i) {
            if (!op()) {
                std::fprintf(stderr, "%s: operation %ld failed\n", c.name, i + 1);
                return 1;
            }
        }
        return 0;
    }
    std::fprintf(stderr, "%s: no case %s\n", argv[0], argv[1]);
    return 2;
}

} // namespace count
