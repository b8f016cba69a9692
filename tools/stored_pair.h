// SPDX-License-Identifier: Apache-2.0

// The managed key pair as the configuration store holds it: read entry by
// entry through the platform interface (get_config_data), judged by the rule
// the library judges it by (internal/pair_rule.h), and written by the
// library's write of a pair (devcrypt::save_over). The command knows nothing
// of how the store keeps its entries.
#ifndef DEVCRYPT_TOOL_STORED_PAIR_H
#define DEVCRYPT_TOOL_STORED_PAIR_H

#include "common.h"

#include "internal/pair_rule.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tool {

// The key-file name of each entry, in the store's order (public exponent,
// private exponent, modulus).
struct StoreEntry {
    int id;
    const char *name; // "pub", "pri" or "mod"
};
extern const std::array<StoreEntry, 3> kStoreEntries;

class StoredPair {
public:
    // Reads the three entries; a read that fails is remembered with the
    // reason the system gave, not reported here.
    StoredPair();
    StoredPair(const StoredPair &) = delete;
    StoredPair &operator=(const StoredPair &) = delete;

    // "entry 420 (pri) cannot be read: reason" for the first entry that could
    // not be read; empty when all three were read.
    const std::string &unreadable() const;
    // The same for entry index (0, 1, 2): empty when it was read.
    const std::string &unreadable(int index) const
    {
        return reasons_[static_cast<std::size_t>(index)];
    }
    // The texts read; empty for an entry that could not be read.
    const SecretText &text(int index) const { return texts_[static_cast<std::size_t>(index)].s; }
    const SecretText &pub() const { return text(0); }
    const SecretText &pri() const { return text(1); }
    const SecretText &mod() const { return text(2); }
    // What the texts are, by the rule the library judges the store by.
    devcrypt::StoredKind kind() const { return kind_; }
    // No pair and no texts of one: all read, and what the library takes for
    // an empty store.
    bool empty() const;
    // Size of the stored modulus in bits, whole bytes (0 for no modulus).
    int bits() const;
    // What the library's refresh of the managed pair at its size does with
    // the texts (the library's decision); nothing when an entry cannot be
    // read.
    std::optional<devcrypt::PairDecision> refresh() const { return decision_; }
    // What the store holds, for a message: "the stored pair is N bits" or
    // "the stored texts are not one key pair".
    std::string what_it_holds() const;
    // "entry 421 (mod) holds no key text" for the first of the modulus and
    // the public exponent that is not a hex number, empty or not (what the
    // library keeps as it is, and no command hands out as a key); empty when
    // both are hex numbers.
    std::string no_key_text() const;

private:
    std::array<WipedString, 3> texts_;
    std::array<std::string, 3> reasons_;
    devcrypt::RoundTrip round_trip_ = devcrypt::RoundTrip::NotRun;
    devcrypt::StoredKind kind_ = devcrypt::StoredKind::NoPair;
    std::optional<devcrypt::PairDecision> decision_;
};

// Writes a pair over the texts `before` read from the store, with the
// library's write (devcrypt::save_over): a write that stops part way puts the
// earlier texts back. Signals that would end the process wait until the
// writes and the restore are done. A failure ends the command.
void save_pair(const SecretText &mod, const SecretText &pub, const SecretText &pri,
               const StoredPair &before);

// The size in bits of a modulus text: its significant digits in whole bytes.
int modulus_bits(std::string_view mod);

// The size of the managed pair: the only one the library reuses.
inline constexpr int kManagedBits = devcrypt::kStoredBits;

// True when a private exponent belongs to the modulus and public exponent:
// the round trip of the library's rule works.
bool is_one_pair(const SecretText &mod, const SecretText &pub, const SecretText &pri);

} // namespace tool

#endif // DEVCRYPT_TOOL_STORED_PAIR_H
