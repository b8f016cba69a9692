// SPDX-License-Identifier: Apache-2.0

#include "pair_rule.h"

#include "owners.h"

#include "data_management.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

namespace devcrypt {

namespace {

constexpr int kRadix = 16;
constexpr std::size_t kMinModChars = 2;
constexpr std::size_t kStoredModDigits = kStoredBits / 4;
constexpr unsigned char kCheckByte = 0x5A;

using Context = Scoped<mbedtls_rsa_context, mbedtls_rsa_init, mbedtls_rsa_free>;

// The significant digits of a hex number text (leading zeros dropped);
// nothing when the text is empty or holds anything but hex digits.
std::optional<std::string_view> hex_digits(const char *text) noexcept
{
    std::string_view t(text);
    if (t.empty() || !std::ranges::all_of(t, [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return std::nullopt;
    }
    t.remove_prefix(std::min(t.find_first_not_of('0'), t.size()));
    return t;
}

// a < b for the significant digits of two hex numbers, in either case.
bool hex_below(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    return std::ranges::lexicographical_compare(a, b, {}, lower, lower);
}

// An exponent that could be part of a key with modulus digits n: a nonzero
// hex number below it.
std::optional<std::string_view> exponent_below(const char *text, std::string_view n) noexcept
{
    const auto e = hex_digits(text);
    if (!e || e->empty() || !hex_below(*e, n)) {
        return std::nullopt;
    }
    return e;
}

// One try of the round trip. The private operation is not blinded: the
// value is fixed and public, and the check must not depend on the random
// generator, so that a stored pair is judged alike whatever the entropy
// sources do.
RoundTrip try_once(const PairView &texts) noexcept
{
    Context ctx(MBEDTLS_RSA_PKCS_V15, 0);
    mbedtls_rsa_context *rsa = ctx.get();
    if (const int ret = read_key_texts(rsa, texts.mod, texts.pub, texts.pri); ret != 0) {
        return alloc_failed(ret) ? RoundTrip::NoMemory : RoundTrip::Broken;
    }
    auto work = WipedHeap::alloc(3 * rsa->len);
    if (!work) {
        return RoundTrip::NoMemory;
    }
    const std::span<unsigned char> all(work.get(), work.size());
    const auto value = all.first(rsa->len);
    const auto sealed = all.subspan(rsa->len, rsa->len);
    const auto opened = all.subspan(2 * rsa->len);
    // A leading zero byte keeps the value below any modulus of this length.
    std::fill(value.begin(), value.end(), kCheckByte);
    if (!value.empty()) {
        value.front() = 0;
    }
    int ret = mbedtls_rsa_public(rsa, value.data(), sealed.data());
    if (ret == 0) {
        ret = mbedtls_rsa_private(rsa, nullptr, nullptr, sealed.data(), opened.data());
    }
    if (ret != 0) {
        return alloc_failed(ret) ? RoundTrip::NoMemory : RoundTrip::Broken;
    }
    return std::ranges::equal(value, opened) ? RoundTrip::Works : RoundTrip::Broken;
}

} // namespace

RoundTrip round_trip(const PairView &texts) noexcept
{
    const RoundTrip found = try_once(texts);
    return found == RoundTrip::Broken ? try_once(texts) : found;
}

StoredKind judge_stored(const PairView &texts, RoundTrip *memo) noexcept
{
    if (std::string_view(texts.mod).size() < kMinModChars) {
        return StoredKind::NoPair;
    }
    // A modulus of exactly 128 digits led by a nonzero one, and a public
    // exponent below it: the public half of a 512-bit key.
    const auto n = hex_digits(texts.mod);
    if (!n || n->size() != kStoredModDigits || texts.mod[0] == '0' ||
        !exponent_below(texts.pub, *n)) {
        return StoredKind::Other;
    }
    // The crypto library's generator never yields a private exponent of at
    // most half the modulus's bits (it generates again), so only a longer
    // one can be a generated key's and is put to the round trip, below the
    // modulus or not: a private exponent of another pair (the fallback
    // pair's, say, over a smaller modulus another writer wrote) is no
    // placeholder, and only the round trip tells it.
    const auto d = hex_digits(texts.pri);
    if (!d || 2 * d->size() <= n->size()) {
        return StoredKind::PublicKey;
    }
    RoundTrip found = memo != nullptr ? *memo : RoundTrip::NotRun;
    if (found != RoundTrip::Works && found != RoundTrip::Broken) {
        found = round_trip(texts);
    }
    if (memo != nullptr) {
        *memo = found;
    }
    switch (found) {
    case RoundTrip::Works:
        return StoredKind::KeyPair;
    case RoundTrip::Broken:
        return StoredKind::NoPair;
    case RoundTrip::NotRun:
    case RoundTrip::NoMemory:
        break;
    }
    return StoredKind::Unchecked;
}

PairDecision decide_pair(const PairView &texts, int bits, RoundTrip *memo) noexcept
{
    if (std::string_view(texts.mod).size() < kMinModChars) {
        return PairDecision::FirstPair;
    }
    const auto digits = static_cast<std::size_t>(std::max(bits / 4, 0));
    const bool fit =
        std::ranges::all_of(std::array{texts.pub, texts.pri, texts.mod},
                            [digits](const char *t) { return std::strlen(t) <= digits; });
    return fit && bits == kStoredBits && holds_pair(judge_stored(texts, memo))
               ? PairDecision::Keep
               : PairDecision::Replace;
}

int read_key_texts(mbedtls_rsa_context *ctx, const char *mod, const char *pub,
                   const char *pri) noexcept
{
    int first = 0;
    for (const auto &[number, text] :
         {std::pair{&ctx->N, mod}, std::pair{&ctx->E, pub}, std::pair{&ctx->D, pri},
          std::pair{&ctx->P, "1"}, std::pair{&ctx->Q, "1"}}) {
        const int ret = mbedtls_mpi_read_string(number, kRadix, text);
        if (first == 0) {
            first = ret;
        }
    }
    if (first == 0) {
        ctx->len = mbedtls_mpi_size(&ctx->N);
    }
    return first;
}

int read_pair(char *pub, char *pri, char *mod, int size) noexcept
{
    return get_config_data(kRsaCfgPub, pub, size) == 0 &&
                   get_config_data(kRsaCfgPri, pri, size) == 0 &&
                   get_config_data(kRsaCfgMod, mod, size) == 0
               ? 0
               : -1;
}

namespace {

// Entry index (0, 1, 2) of the pair takes text.
bool write_entry(std::size_t index, const char *text) noexcept
{
    const std::size_t n = std::strlen(text);
    return n <= static_cast<std::size_t>(INT_MAX) &&
           set_config_data_temp(kRsaCfgEntries[index], text, static_cast<int>(n)) == 0;
}

} // namespace

int write_pair(const PairView &texts, int &written, int count) noexcept
{
    written = 0;
    const std::array entries{texts.pub, texts.pri, texts.mod};
    for (std::size_t i = 0; i < entries.size() && written < count; ++i) {
        if (!write_entry(i, entries[i])) {
            return -1;
        }
        ++written;
    }
    return 0;
}

int save_over(const PairView &pair, const PairView &before) noexcept
{
    int written = 0;
    if (write_pair(pair, written) == 0) {
        return 0;
    }
    // Stops at the first restore that fails, as the write did.
    const int err = errno;
    const std::array earlier{before.pub, before.pri, before.mod};
    for (std::size_t i = 0; i < static_cast<std::size_t>(written); ++i) {
        if (earlier[i] != nullptr && !write_entry(i, earlier[i])) {
            break;
        }
    }
    errno = err;
    return -1;
}

namespace {

bool same_texts(const PairView &a, const PairView &b) noexcept
{
    return std::strcmp(a.pub, b.pub) == 0 && std::strcmp(a.pri, b.pri) == 0 &&
           std::strcmp(a.mod, b.mod) == 0;
}

// Reads the store back after this process wrote its pair. Another process
// that writes a pair of its own at the same time may leave texts of both.
// When the entries hold another whole pair of the same size, `found` takes
// it; when they mix two pairs, the other writer is given time to finish,
// with pauses doubling from the first. True when settled (also when the
// store or memory cannot tell); false when the pair must be written again:
// the mix stayed (its writer is gone), or the entries hold the fallback
// pair.
bool read_back_settled(const NewPair &pair, FoundPair found, void *arg) noexcept
{
    const int size = static_cast<int>(pair.size);
    auto pause = kFirstPause;
    for (int look = 0; look < kLooks; ++look, pause *= 2) {
        const auto heap = WipedHeap::alloc(3 * pair.size);
        if (!heap) {
            return true;
        }
        char *pub = heap.get<char>();
        char *pri = pub + pair.size;
        char *mod = pri + pair.size;
        const PairView back{pub, pri, mod};
        if (read_pair(pub, pri, mod, size) != 0 || same_texts(back, pair.made)) {
            return true;
        }
        const RoundTrip works = round_trip(back);
        if (works == RoundTrip::NoMemory) {
            return true;
        }
        if (works == RoundTrip::Works) {
            if (is_fallback_pair(back)) {
                return false;
            }
            if (std::strlen(back.mod) == std::strlen(pair.made.mod)) {
                found(back, pair.size, arg);
            }
            return true;
        }
        std::this_thread::sleep_for(pause);
    }
    return false;
}

// How often a new pair is written again while its read-back finds it must.
constexpr int kRewrites = 3;

} // namespace

int store_new_pair(const NewPair &pair, FoundPair found, void *arg) noexcept
{
    if (save_over(pair.made, pair.before) != 0) {
        return -1;
    }
    for (int rewrite = 0; rewrite < kRewrites; ++rewrite) {
        if (read_back_settled(pair, found, arg)) {
            return 0;
        }
        int written = 0;
        if (write_pair(pair.made, written) != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace devcrypt
