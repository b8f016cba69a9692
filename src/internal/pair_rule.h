// SPDX-License-Identifier: Apache-2.0

// What the three store entries of the managed RSA pair hold, judged by one
// rule that the library and the devcrypt command share (both are built with
// pair_rule.cpp), and how the pair is read from and written to the store.
// It needs mbed TLS and the platform store and nothing of the library's
// state, so the command can judge texts it read from the store itself and
// write a pair the way the library does.
#ifndef DEVCRYPT_PAIR_RULE_H
#define DEVCRYPT_PAIR_RULE_H

#include "devcrypt.h"
#include "store_entries.h"

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include <chrono>
#include <cstddef>
#include <cstring>

namespace devcrypt {

// The stored texts, NUL-terminated, in store order (419, 420, 421).
struct PairView {
    const char *pub;
    const char *pri;
    const char *mod;
};

// The texts are the published fallback pair (l_pub, l_pri, l_mod): all
// three equal, as a copy of it in the store is told.
inline bool is_fallback_pair(const PairView &texts) noexcept
{
    return std::strcmp(texts.pub, l_pub) == 0 && std::strcmp(texts.pri, l_pri) == 0 &&
           std::strcmp(texts.mod, l_mod) == 0;
}

// What three stored texts are.
enum class StoredKind : unsigned char {
    // The modulus text has fewer than 2 characters (an empty store reads so),
    // or the texts could be one key and fail the round trip twice: texts of
    // two pairs, left by two writers at once or by one that died between its
    // writes.
    NoPair,
    // Could be one 512-bit key, and the round trip works.
    KeyPair,
    // A provisioned 512-bit public key: modulus and public exponent could be
    // part of a key, the private exponent could not be a generated key's
    // (empty, a placeholder such as "00" or "01", not a hex number, or no
    // more significant digits than half the modulus's).
    PublicKey,
    // Any other texts with a modulus of 2 or more characters (another size,
    // a text that is not a hex number): taken as they are.
    Other,
    // Could be one key, but memory ran out in the round trip: taken as they
    // are.
    Unchecked,
};

// Every kind but NoPair counts as a pair: the library reuses it at 512 bits
// and never writes the fallback pair over it.
constexpr bool holds_pair(StoredKind kind) noexcept
{
    return kind != StoredKind::NoPair;
}

// The round trip: a fixed value through the texts' public and then private
// operation. Broken only when a second try agrees (a failed allocation in
// the crypto library can come back as a mismatch); NoMemory when it could
// not run. It takes a key of any size.
enum class RoundTrip : unsigned char { NotRun, Works, Broken, NoMemory };
RoundTrip round_trip(const PairView &texts) noexcept;

// Judges the texts by the rule above. memo, when given, keeps the round
// trip's result for these texts between calls: Works or Broken there is used
// as it is; otherwise the round trip runs when the texts need it and its
// result is left there.
StoredKind judge_stored(const PairView &texts, RoundTrip *memo = nullptr) noexcept;

// What a refresh of the managed pair at `bits` bits does with texts a read of
// the store gave. The library reads each entry into bits / 4 + 1 bytes, so a
// text of more than bits / 4 characters does not fit its read (a "00" before
// the modulus, a line end or spaces make a text longer).
enum class PairDecision : unsigned char {
    // The modulus text has fewer than 2 characters, as an empty store reads:
    // a new pair is generated and written.
    FirstPair,
    // A request of the stored size over texts that fit its read and count as
    // a pair (holds_pair): they are reused as they are, nothing is written.
    Keep,
    // A new pair is generated and written over them: texts of no pair, a
    // text too long for the read, a pair of another size, or any request of
    // another size than the stored one over texts.
    Replace,
};
// memo is judge_stored's. bits is a size a pair can have (the library
// refuses others before it reads).
PairDecision decide_pair(const PairView &texts, int bits, RoundTrip *memo = nullptr) noexcept;

// Reads N, E and D of a key from hex texts into ctx, with P = Q = 1 (the
// private operation, built without CRT, then uses D as it is). All five reads
// are made; the result is the crypto library's code of the first that failed,
// 0 when none did, and then ctx->len is set.
int read_key_texts(mbedtls_rsa_context *ctx, const char *mod, const char *pub,
                   const char *pri) noexcept;

// True for a crypto library error code that stems from a failed allocation
// (alone, or added to an RSA module's code).
constexpr bool alloc_failed(int ret) noexcept
{
    constexpr int kLowLevelMask = 0x7F;
    return ret < 0 && ((-ret) & kLowLevelMask) == -MBEDTLS_ERR_MPI_ALLOC_FAILED;
}

// ---------------------------------------------------------- store access
//
// The pair's reads and writes through the platform store, in store order.
// Several processes share one store, and it takes the entries one by one.

// Texts of two pairs: how often the store is read again, with pauses
// doubling from the first, for another process's write of its pair to end.
inline constexpr int kLooks = 7;
inline constexpr std::chrono::milliseconds kFirstPause{1};

// Reads entries 419, 420, 421 into pub, pri, mod (size bytes each), in that
// order; stops at the first failed read. 0 or -1.
int read_pair(char *pub, char *pri, char *mod, int size) noexcept;

// Writes the first `count` texts of a pair, in store order, and stops at the
// first failure; written counts the entries that took their new text. 0 or
// -1.
int write_pair(const PairView &texts, int &written, int count = 3) noexcept;

// Writes a new pair over the stored texts `before`. Should the write stop
// part way, the entries it replaced get their earlier texts back, in store
// order (an entry whose earlier text is null, one that could not be read,
// is left as the write left it): otherwise the store would keep one pair's
// private exponent with another pair's modulus, and neither pair would work
// from it. 0 once the whole pair is written; -1, with errno the failed
// write's, when a write fails.
int save_over(const PairView &pair, const PairView &before) noexcept;

// A pair this process made and is to store.
struct NewPair {
    PairView made;    // its texts, current in the caller
    PairView before;  // what the store gave, put back where a write stops part way
    std::size_t size; // bytes of each text's read back
};
// Called with another process's whole pair of the same size found in the
// store after this one's write; the caller makes it current.
using FoundPair = void (*)(const PairView &other, std::size_t size, void *arg) noexcept;

// Writes a new pair over the texts the store gave, reads it back, and writes
// it again while the store holds a mix of two pairs after the other writer
// had time to end, or holds the fallback pair (never taken as another
// process's). 0 once written, -1 when a write fails.
int store_new_pair(const NewPair &pair, FoundPair found, void *arg) noexcept;

} // namespace devcrypt

#endif // DEVCRYPT_PAIR_RULE_H
