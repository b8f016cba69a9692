// SPDX-License-Identifier: Apache-2.0

// Entries of the platform configuration store that hold the managed RSA key
// pair, and the pair's stored size. The library and the devcrypt command
// take them through pair_rule.h, the rule both judge the store by; the tests
// include it too. It needs nothing else of the library's internals.
#ifndef DEVCRYPT_STORE_ENTRIES_H
#define DEVCRYPT_STORE_ENTRIES_H

#include <array>

namespace devcrypt {

inline constexpr int kRsaCfgPub = 419; // public exponent text
inline constexpr int kRsaCfgPri = 420; // private exponent text
inline constexpr int kRsaCfgMod = 421; // modulus text

// The size of the stored pair, the only one at which it is reused and the
// one the signature check reads.
inline constexpr int kStoredBits = 512;

// The order in which every read and write of the pair visits the entries.
inline constexpr std::array<int, 3> kRsaCfgEntries = {kRsaCfgPub, kRsaCfgPri, kRsaCfgMod};

} // namespace devcrypt

#endif // DEVCRYPT_STORE_ENTRIES_H
