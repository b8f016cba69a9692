// SPDX-License-Identifier: Apache-2.0

#include "stored_pair.h"

#include "data_management.h"
#include "devcrypt.h"
#include "internal/store_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tool {

const std::array<StoreEntry, 3> kStoreEntries = {
    {{devcrypt::kRsaCfgPub, "pub"}, {devcrypt::kRsaCfgPri, "pri"}, {devcrypt::kRsaCfgMod, "mod"}}};
const int kManagedBits = devcrypt::kStoredBits;

namespace {
// Room for the texts of the largest key the command handles, and more: an
// entry that does not fit cannot be a key of the command's.
constexpr int kEntryRoom = 4096;
} // namespace

StoredPair::StoredPair()
{
    const WipedHeap buf = wiped_heap(kEntryRoom);
    for (std::size_t i = 0; i < kStoreEntries.size(); ++i) {
        const StoreEntry &e = kStoreEntries[i];
        std::fill(buf.get(), buf.get() + buf.size(), 0);
        errno = 0;
        if (get_config_data(e.id, buf.get<char>(), kEntryRoom) != 0) {
            const int err = errno;
            reasons_[i] = "entry " + std::to_string(e.id) + " (" + e.name + ") cannot be read";
            if (err != 0) {
                reasons_[i] += std::string(": ") + std::strerror(err);
            }
            continue;
        }
        texts_[i].s.assign(buf.get<char>(), strnlen(buf.get<char>(), buf.size()));
    }
}

const std::string &StoredPair::unreadable() const
{
    for (const auto &r : reasons_) {
        if (!r.empty()) {
            return r;
        }
    }
    return reasons_.back();
}

int modulus_bits(const std::string &mod)
{
    const auto first = mod.find_first_not_of('0');
    if (first == std::string::npos) {
        return 0;
    }
    return static_cast<int>((mod.size() - first + 1) / 2 * 8);
}

int StoredPair::bits() const
{
    return modulus_bits(mod());
}

bool StoredPair::is_one_pair() const
{
    return tool::is_one_pair(mod(), pub(), pri());
}

bool is_one_pair(const std::string &mod, const std::string &pub, const std::string &pri)
{
    const int n = modulus_bits(mod);
    if (n < 512 || !is_hex_text(mod) || !is_hex_text(pub) || !is_hex_text(pri) || pub.empty() ||
        pri.empty()) {
        return false;
    }
    // A short text through the library's own RSA, one way and back.
    static constexpr char kProbe[] = "one key pair";
    const auto key_bytes = static_cast<std::size_t>(n / 8);
    std::vector<char> cipher(2 * key_bytes + 1, '\0');
    const WipedHeap back = wiped_heap(key_bytes + 1);
    return rsa_tmp_encrypt(reinterpret_cast<const unsigned char *>(kProbe), sizeof kProbe - 1,
                           cipher.data(), static_cast<int>(cipher.size()), mod.c_str(), pub.c_str(),
                           pri.c_str(), 1, n) == 0 &&
           rsa_tmp_decrypt(cipher.data(), static_cast<int>(std::strlen(cipher.data())),
                           back.get<char>(), static_cast<int>(back.size()), mod.c_str(),
                           pub.c_str(), pri.c_str(), 1, n) == 0 &&
           std::strcmp(back.get<char>(), kProbe) == 0;
}

void StoredPair::require_managed_pair(const std::string &use) const
{
    if (!unreadable().empty()) {
        fail("the store's " + unreadable());
    }
    if (empty()) {
        fail("no stored key pair");
    }
    if (bits() != kManagedBits) {
        fail("the stored pair is " + std::to_string(bits()) + " bits; " + use);
    }
    if (!is_one_pair()) {
        fail("the stored texts are not one key pair");
    }
}

void save_pair(const std::string &mod, const std::string &pub, const std::string &pri)
{
    if (http_rsa_saveKeys(pub.c_str(), pri.c_str(), mod.c_str()) != 0) {
        fail("the key pair cannot be written to the store");
    }
}

} // namespace tool
