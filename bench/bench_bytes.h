// SPDX-License-Identifier: Apache-2.0

// Deterministic input bytes for the benchmarks: every program and
// architecture gets the same input for the same seed.
#pragma once

#include <cstddef>
#include <vector>

namespace bench {

inline std::vector<unsigned char> bytes(std::size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    unsigned x = seed;
    for (unsigned char &b : v) {
        x = x * 1103515245U + 12345U;
        b = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

} // namespace bench
