// SPDX-License-Identifier: Apache-2.0

// The managed RSA key pair of the process: three key texts kept in the
// platform configuration store (entries 419, 420, 421), reused, generated
// anew or replaced by the built-in fallback pair, and the encryption and
// decryption built on them.
#include "internal/devcrypt_internal.h"
#include "internal/store_entries.h"

#include "data_management.h"
#include "devcrypt_config.h"

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

// The fallback pair: one 512-bit key with public exponent 65537.
DEVCRYPT_API const char l_mod[129] = RSA_FALLBACK_MOD;
DEVCRYPT_API const char l_pri[129] = RSA_FALLBACK_PRI;
DEVCRYPT_API const char l_pub[7] = "010001";

namespace {

using devcrypt::kRsaCfgMod;
using devcrypt::kRsaCfgPri;
using devcrypt::kRsaCfgPub;

using devcrypt::kStoredBits;

constexpr std::size_t kMinModDigits = 2;
constexpr unsigned char kCheckByte = 0x5A;
// A new pair whose entries come back mixed with another writer's: how often
// the store is read back, with pauses doubling from the first, before the
// pair is written again, and how often that is done.
constexpr int kLooks = 7;
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr int kRewrites = 3;

// The three texts of one pair, size bytes each, zero-filled, in store order
// (419, 420, 421), in one heap block that is wiped when it goes.
class PairTexts {
public:
    // size is at most MBEDTLS_MPI_MAX_BITS / 4 + 1, so three of them fit.
    explicit PairTexts(std::size_t size) noexcept
        : size_(size), heap_(devcrypt::WipedHeap::alloc(3 * size))
    {
    }
    explicit operator bool() const noexcept { return static_cast<bool>(heap_); }
    std::size_t size() const noexcept { return size_; }
    char *pub() const noexcept { return heap_.get<char>(); }
    char *pri() const noexcept { return pub() + size_; }
    char *mod() const noexcept { return pub() + 2 * size_; }
    // The texts in store order, as the store's writes take them.
    std::array<const char *, 3> entries() const noexcept { return {pub(), pri(), mod()}; }
    int load() const noexcept
    {
        return http_rsa_loadKeys(pub(), pri(), mod(), static_cast<int>(size_));
    }
    void copy_from(const PairTexts &other) const noexcept
    {
        std::memcpy(pub(), other.pub(), 3 * std::min(size_, other.size_));
    }
    bool same(const char *pub_text, const char *pri_text, const char *mod_text) const noexcept
    {
        return std::strcmp(pub(), pub_text) == 0 && std::strcmp(pri(), pri_text) == 0 &&
               std::strcmp(mod(), mod_text) == 0;
    }
    bool same(const PairTexts &other) const noexcept
    {
        return same(other.pub(), other.pri(), other.mod());
    }
    bool is_fallback() const noexcept { return same(l_pub, l_pri, l_mod); }

private:
    std::size_t size_;
    devcrypt::WipedHeap heap_;
};

// Whether the three texts of a kept pair form one key pair, found out once.
enum class PairCheck : unsigned char { Untried, Works, Broken };

// A pair the process has held: filled once and never written again. Kept
// pairs are never released (pointers handed out stay valid and keep reading
// their pair for the life of the process) and stay linked from kept_pairs,
// so they remain reachable; a pair already kept is found there again instead
// of being copied anew, so memory grows only with the distinct pairs the
// process has seen.
struct Kept {
    Kept *next;
    PairCheck check;
    PairTexts texts;
};

Kept *kept_pairs = nullptr;

// Current pair: its texts in a kept pair, or the fallback pair. Encryption
// and decryption go by the size of the pair they load.
const char *l_pMod = nullptr;
const char *l_pPub = nullptr;
const char *l_pPri = nullptr;

// The kept pair holding exactly these texts; a new one when there is none.
// Null when memory runs out.
Kept *keep(const PairTexts &texts) noexcept
{
    for (Kept *k = kept_pairs; k != nullptr; k = k->next) {
        if (k->texts.same(texts)) {
            return k;
        }
    }
    auto *k = new (std::nothrow) Kept{kept_pairs, PairCheck::Untried, PairTexts(texts.size())};
    if (k == nullptr) {
        return nullptr;
    }
    if (!k->texts) {
        delete k;
        return nullptr;
    }
    k->texts.copy_from(texts);
    kept_pairs = k;
    return k;
}

void make_current(const Kept *k) noexcept
{
    l_pMod = k->texts.mod();
    l_pPub = k->texts.pub();
    l_pPri = k->texts.pri();
}

// True for a crypto library error code that stems from a failed allocation
// (alone, or added to an RSA module's code).
bool out_of_memory(int ret) noexcept
{
    constexpr int kLowLevelMask = 0x7F;
    return ret < 0 && ((-ret) & kLowLevelMask) == -MBEDTLS_ERR_MPI_ALLOC_FAILED;
}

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

// Whether each of three texts could be part of a stored key: a modulus of
// exactly kStoredBits / 4 hex digits with a nonzero first digit, and
// exponents that are nonzero hex numbers below it. Only such texts are put
// to the round trip; others (a provisioned key whose private exponent is
// held elsewhere, say) are reused as they are.
bool could_be_pair(const PairTexts &texts) noexcept
{
    const auto n = hex_digits(texts.mod());
    if (!n || n->size() != kStoredBits / 4 || texts.mod()[0] == '0') {
        return false;
    }
    const auto exponent_fits = [&n](const char *text) {
        const auto e = hex_digits(text);
        return e && !e->empty() && hex_below(*e, *n);
    };
    return exponent_fits(texts.pub()) && exponent_fits(texts.pri());
}

// Takes a fixed value through the public and then the private operation of
// the texts' key: a pair gives it back, texts of two different pairs do not.
// Untried when memory ran out, so that the answer is left open. The private
// operation is not blinded: the value is fixed and public, and the check must
// not depend on the random generator, so that reloading a stored pair works
// as before whatever the entropy sources do.
PairCheck try_pair(const PairTexts &texts) noexcept
{
    devcrypt::RsaContext ctx(MBEDTLS_RSA_PKCS_V15, 0);
    mbedtls_rsa_context *rsa = ctx.get();
    if (const int ret = devcrypt::read_key_texts(rsa, texts.mod(), texts.pub(), texts.pri());
        ret != 0) {
        return out_of_memory(ret) ? PairCheck::Untried : PairCheck::Broken;
    }
    auto work = devcrypt::WipedHeap::alloc(3 * rsa->len);
    if (!work) {
        return PairCheck::Untried;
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
        return out_of_memory(ret) ? PairCheck::Untried : PairCheck::Broken;
    }
    return std::ranges::equal(value, opened) ? PairCheck::Works : PairCheck::Broken;
}

// A failed allocation inside the crypto library does not always come back as
// such (its check of the private result against the public operation can
// report a mismatch instead), so texts count as no pair only when a second
// try agrees.
PairCheck try_pair_twice(const PairTexts &texts) noexcept
{
    const PairCheck found = try_pair(texts);
    return found == PairCheck::Broken ? try_pair(texts) : found;
}

// Whether a kept pair works: checked on first asking, then remembered.
PairCheck check(Kept *k) noexcept
{
    if (k->check == PairCheck::Untried) {
        k->check = try_pair_twice(k->texts);
    }
    return k->check;
}

void use_fallback() noexcept
{
    l_pMod = l_mod;
    l_pPub = l_pub;
    l_pPri = l_pri;
}

// Copies a NUL-terminated text into dst of size bytes when it fits.
bool copy_text(char *dst, std::size_t size, const char *src) noexcept
{
    const std::size_t n = std::strlen(src);
    if (n + 1 > size) {
        return false;
    }
    std::memcpy(dst, src, n + 1);
    return true;
}

// Length of a text as the int the block routines and the store take.
bool text_len(const char *text, int &len) noexcept
{
    const std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    len = static_cast<int>(n);
    return true;
}

// Loads the current pair (the fallback pair when there is none) into a new
// context; null when it does not load.
devcrypt::RsaKeyPtr load_current() noexcept
{
    if (l_pMod == nullptr || l_pPub == nullptr || l_pPri == nullptr) {
        use_fallback();
    }
    devcrypt::RsaKeyPtr ctx(rsa_key_new());
    if (!ctx || rsa_initial_key(l_pMod, l_pPub, l_pPri, ctx.get()) != 0) {
        return nullptr;
    }
    return ctx;
}

// The key size of the pair actually loaded, so that the block routines cut
// blocks to match it whatever size was last requested.
int loaded_bits(const mbedtls_rsa_context *ctx) noexcept
{
    const std::size_t len = mbedtls_rsa_get_len(ctx);
    return len <= static_cast<std::size_t>(INT_MAX / 8) ? static_cast<int>(8 * len) : 0;
}

// Runs one block operation over the text `in` with the current pair (the
// fallback pair when there is none) loaded into a context for the call.
template <typename BlockOp>
int with_current_pair(const char *in, const char *out, BlockOp op) noexcept
{
    int len = 0;
    if (in == nullptr || out == nullptr || !text_len(in, len)) {
        return -1;
    }
    const devcrypt::RsaKeyPtr ctx = load_current();
    if (!ctx) {
        return -1;
    }
    return op(ctx.get(), len, loaded_bits(ctx.get())) >= 0 ? 0 : -1;
}

// Writes the first `count` texts of a pair, in store order, and stops at
// the first failure; written counts the entries that took their new text.
int write_pair(const std::array<const char *, 3> &texts, int &written, int count = 3) noexcept
{
    written = 0;
    for (std::size_t i = 0; i < texts.size() && written < count; ++i) {
        int len = 0;
        if (!text_len(texts[i], len) ||
            set_config_data_temp(devcrypt::kRsaCfgEntries[i], texts[i], len) != 0) {
            return -1;
        }
        ++written;
    }
    return 0;
}

// Writes a new pair over the stored pair `before`. Should the write stop
// part way, the entries it replaced get their earlier texts back: otherwise
// the store would keep one pair's private exponent with another pair's
// modulus, and neither pair would work from it.
int save_over(const PairTexts &pair, const PairTexts &before) noexcept
{
    int written = 0;
    if (write_pair(pair.entries(), written) == 0) {
        return 0;
    }
    if (written > 0) {
        int restored = 0;
        (void)write_pair(before.entries(), restored, written);
    }
    return -1;
}

// Reads the store back after this process wrote `made`. The store takes the
// three entries one by one, so another process that writes a pair of its own
// at the same time may leave texts of both. When the entries hold another
// whole pair of the same size, that one becomes current; when they mix two
// pairs, the other writer is given time to finish, with pauses doubling from
// the first. True when settled (also when the store or memory cannot tell);
// false when `made` must be written again: the mix stayed (its writer is
// gone), or the entries hold the fallback pair, which never becomes current
// this way.
bool read_back_settled(const Kept *made) noexcept
{
    auto pause = kFirstPause;
    for (int look = 0; look < kLooks; ++look, pause *= 2) {
        const PairTexts back(made->texts.size());
        if (!back || back.load() != 0 || back.same(made->texts)) {
            return true;
        }
        const PairCheck works = try_pair_twice(back);
        if (works == PairCheck::Untried) {
            return true;
        }
        if (works == PairCheck::Works) {
            if (back.is_fallback()) {
                return false;
            }
            Kept *other =
                std::strlen(back.mod()) == std::strlen(made->texts.mod()) ? keep(back) : nullptr;
            if (other != nullptr) {
                other->check = PairCheck::Works;
                make_current(other);
            }
            return true;
        }
        std::this_thread::sleep_for(pause);
    }
    return false;
}

// Writes a newly generated pair, which is current, over the stored texts,
// and again while the read-back finds it must.
int store_new_pair(const Kept *made, const PairTexts &stored) noexcept
{
    if (save_over(made->texts, stored) != 0) {
        return -1;
    }
    for (int rewrite = 0; rewrite < kRewrites; ++rewrite) {
        if (read_back_settled(made)) {
            return 0;
        }
        int written = 0;
        if (write_pair(made->texts.entries(), written) != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace

DEVCRYPT_API int http_rsa_loadKeys(char *pub, char *pri, char *mod, int size)
{
    if (pub == nullptr || pri == nullptr || mod == nullptr) {
        return -1;
    }
    if (get_config_data(kRsaCfgPub, pub, size) != 0 ||
        get_config_data(kRsaCfgPri, pri, size) != 0 ||
        get_config_data(kRsaCfgMod, mod, size) != 0) {
        return -1;
    }
    return 0;
}

DEVCRYPT_API int http_rsa_saveKeys(const char *pub, const char *pri, const char *mod)
{
    if (pub == nullptr || pri == nullptr || mod == nullptr) {
        return -1;
    }
    int written = 0;
    return write_pair({pub, pri, mod}, written);
}

namespace {

// How a refresh of the managed pair ended.
enum class Refresh : unsigned char {
    Done,     // a pair is current (stored, or generated and written)
    Failed,   // a store read, the generation or the store write failed: -1
    NoMemory, // memory ran out: the store is untouched, the earlier pair current
    Refused,  // no key of that size: nothing touched
};

// The steps of http_rsa_genKeys. A failed allocation never writes to the
// store, so a good stored pair survives it: where the check of the stored
// texts cannot run for want of memory they are used as they are, and
// anywhere else the pair current before the call stays current.
Refresh refresh(int bits) noexcept
{
    // Sizes the crypto library cannot hold are refused before anything is
    // allocated (INT_MAX would take gigabytes of texts first).
    if (bits <= 0 || bits > MBEDTLS_MPI_MAX_BITS) {
        return Refresh::Refused;
    }
    const std::array before{l_pMod, l_pPub, l_pPri};
    const auto out_of_memory_here = [&before] {
        l_pMod = before[0];
        l_pPub = before[1];
        l_pPri = before[2];
        return Refresh::NoMemory;
    };
    const auto size = static_cast<std::size_t>(bits / 4) + 1;
    const PairTexts stored(size);
    if (!stored) {
        return out_of_memory_here();
    }
    // What the store gives (empty or partly filled when a read fails) is
    // current from here on, until a new pair replaces it.
    const int read = stored.load();
    Kept *kept = keep(stored);
    if (kept == nullptr) {
        return read != 0 ? Refresh::Failed : out_of_memory_here();
    }
    make_current(kept);
    if (read != 0) {
        return Refresh::Failed;
    }
    if (std::strlen(stored.mod()) >= kMinModDigits && bits == kStoredBits) {
        // Three texts that could each be part of a key but do not form one
        // pair were left by two writers at once, or by a writer that died
        // between its writes: they count as unusable, as an empty store
        // does, and a new pair replaces them. Any other texts are reused.
        if (!could_be_pair(stored) || check(kept) != PairCheck::Broken) {
            return Refresh::Done;
        }
    }

    int generated_ret = 0;
    const devcrypt::RsaKeyPtr ctx = devcrypt::generate_key(bits, generated_ret);
    if (!ctx) {
        return out_of_memory(generated_ret) ? out_of_memory_here() : Refresh::Failed;
    }
    // The crypto library's hex writer needs room beyond the digits and NUL.
    const int export_size = bits / 4 + 4;
    auto mod = devcrypt::WipedHeap::alloc(static_cast<std::size_t>(export_size));
    auto pub = devcrypt::WipedHeap::alloc(static_cast<std::size_t>(export_size));
    auto pri = devcrypt::WipedHeap::alloc(static_cast<std::size_t>(export_size));
    const PairTexts made(size);
    if (!mod || !pub || !pri || !made) {
        return out_of_memory_here();
    }
    if (rsa_export_key(ctx.get(), mod.get<char>(), pub.get<char>(), pri.get<char>(), export_size) !=
        0) {
        return Refresh::Failed;
    }
    // Copied over the stored texts in this order; a key size that is not a
    // multiple of 8 gives a modulus text longer than bits / 4 digits, which
    // does not fit, and the texts from there on stay as the store gave them.
    made.copy_from(stored);
    const bool fits = copy_text(made.mod(), size, mod.get<char>()) &&
                      copy_text(made.pub(), size, pub.get<char>()) &&
                      copy_text(made.pri(), size, pri.get<char>());
    Kept *generated = keep(made);
    if (generated == nullptr) {
        return out_of_memory_here();
    }
    make_current(generated);
    if (!fits) {
        return Refresh::Failed;
    }
    generated->check = PairCheck::Works;
    return store_new_pair(generated, stored) == 0 ? Refresh::Done : Refresh::Failed;
}

} // namespace

DEVCRYPT_API int http_rsa_genKeys(int bits)
{
    return refresh(bits) == Refresh::Done ? 0 : -1;
}

DEVCRYPT_API int http_rsa_getPubKey(const char **pub, const char **mod, int bits)
{
    switch (refresh(bits)) {
    case Refresh::Done:
        break;
    case Refresh::Failed:
        use_fallback();
        (void)http_rsa_saveKeys(l_pub, l_pri, l_mod);
        break;
    case Refresh::NoMemory:
        if (l_pMod != nullptr && *l_pMod != '\0') {
            break; // the pair current before the call
        }
        [[fallthrough]];
    case Refresh::Refused:
        // A caller's slip or a short heap must not cost the device its
        // stored key: the fallback pair is handed out, and neither written
        // nor made current.
        *pub = l_pub;
        *mod = l_mod;
        return 0;
    }
    *pub = l_pPub;
    *mod = l_pMod;
    return 0;
}

DEVCRYPT_API int http_rsa_getAllKey(const char **pub, const char **mod, const char **pri, int bits)
{
    if (l_pMod == nullptr && http_rsa_genKeys(bits) == -1) {
        use_fallback();
    }
    *pub = l_pPub;
    *mod = l_pMod;
    *pri = l_pPri;
    return 0;
}

DEVCRYPT_API int http_rsa_encrypt(const char *in, char *out, int out_size, int mode)
{
    return with_current_pair(in, out, [&](mbedtls_rsa_context *ctx, int len, int bits) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(in);
        return rsa_tmp_encrypt_bypart(bytes, len, out, out_size, ctx, mode, bits);
    });
}

DEVCRYPT_API int http_rsa_decrypt(const char *in, char *out, int out_size, int mode)
{
    return with_current_pair(in, out, [&](mbedtls_rsa_context *ctx, int len, int bits) {
        return rsa_tmp_decrypt_bypart(in, len, out, out_size, ctx, mode, bits);
    });
}
