// SPDX-License-Identifier: Apache-2.0

#include "stored_pair.h"

#include "output.h"

#include "data_management.h"
#include "devcrypt.h"
#include "internal/rsa_limits.h"
#include "internal/store_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace tool {

const std::array<StoreEntry, 3> kStoreEntries = {
    {{devcrypt::kRsaCfgPub, "pub"}, {devcrypt::kRsaCfgPri, "pri"}, {devcrypt::kRsaCfgMod, "mod"}}};

namespace {
// Room for each text of the largest key, as the library's widest read of the
// store has: a longer entry cannot be read there either.
constexpr std::size_t kEntryRoom = devcrypt::kWidestKeyText;
} // namespace

StoredPair::StoredPair()
{
    const WipedHeap buf = wiped_heap(kEntryRoom);
    for (std::size_t i = 0; i < kStoreEntries.size(); ++i) {
        const StoreEntry &e = kStoreEntries[i];
        std::fill(buf.get(), buf.get() + buf.size(), 0);
        errno = 0;
        if (get_config_data(e.id, buf.get<char>(), static_cast<int>(kEntryRoom)) != 0) {
            const int err = errno;
            reasons_[i] = "entry " + std::to_string(e.id) + " (" + e.name + ") cannot be read";
            if (err != 0) {
                reasons_[i] += std::string(": ") + std::strerror(err);
            }
            continue;
        }
        texts_[i].s.assign(buf.get<char>(), strnlen(buf.get<char>(), buf.size()));
    }
    if (unreadable().empty()) {
        const devcrypt::PairView view{pub().c_str(), pri().c_str(), mod().c_str()};
        decision_ = devcrypt::decide_pair(view, kManagedBits, &round_trip_);
        kind_ = devcrypt::judge_stored(view, &round_trip_);
    }
}

const std::string &StoredPair::unreadable() const
{
    for (const auto &r : reasons_) {
        if (!r.empty()) {
            return r;
        }
    }
    // No reason was found, so the last one is empty too; it serves as the empty result, since a
    // reference must outlive the call.
    return reasons_.back();
}

int modulus_bits(std::string_view mod)
{
    const auto first = mod.find_first_not_of('0');
    if (first == std::string_view::npos) {
        return 0;
    }
    return static_cast<int>((mod.size() - first + 1) / 2 * 8);
}

int StoredPair::bits() const
{
    return modulus_bits(mod());
}

bool StoredPair::empty() const
{
    // No pair, and no round trip needed to tell: the library's empty store.
    return unreadable().empty() && kind_ == devcrypt::StoredKind::NoPair &&
           round_trip_ == devcrypt::RoundTrip::NotRun;
}

std::string StoredPair::what_it_holds() const
{
    if (!devcrypt::holds_pair(kind_)) {
        return "the stored texts are not one key pair";
    }
    return "the stored pair is " + std::to_string(bits()) + " bits";
}

std::string StoredPair::no_key_text() const
{
    for (const int i : {2, 0}) {
        const SecretText &t = text(i);
        if (t.empty() || !is_hex_text(t)) {
            const StoreEntry &e = kStoreEntries[static_cast<std::size_t>(i)];
            return "entry " + std::to_string(e.id) + " (" + e.name + ") holds no key text";
        }
    }
    return {};
}

bool is_one_pair(const SecretText &mod, const SecretText &pub, const SecretText &pri)
{
    const devcrypt::RoundTrip found = devcrypt::round_trip({pub.c_str(), pri.c_str(), mod.c_str()});
    if (found == devcrypt::RoundTrip::NoMemory) {
        throw std::bad_alloc();
    }
    return found == devcrypt::RoundTrip::Works;
}

void save_pair(const SecretText &mod, const SecretText &pub, const SecretText &pri,
               const StoredPair &before)
{
    // The earlier texts a part-way write puts back; an entry that could not
    // be read has none and is left as the write left it.
    const auto earlier = [&before](int index) {
        return before.unreadable(index).empty() ? before.text(index).c_str() : nullptr;
    };
    int err = 0;
    {
        // A signal between the entries' writes would leave texts of two
        // pairs: the writes and their restore end first.
        const SignalsHeld held;
        errno = 0;
        if (devcrypt::save_over({pub.c_str(), pri.c_str(), mod.c_str()},
                                {earlier(0), earlier(1), earlier(2)}) == 0) {
            return;
        }
        err = errno;
    }
    fail("the key pair cannot be written to the store" +
         (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
}

} // namespace tool
