// SPDX-License-Identifier: Apache-2.0

// The managed RSA key pair of the process: three key texts kept in the
// platform configuration store (entries 419, 420, 421), reused, generated
// anew or replaced by the built-in fallback pair, and the encryption and
// decryption built on them.
#include "internal/devcrypt_internal.h"
#include "internal/pair_rule.h"

#include "devcrypt_config.h"

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

// The fallback pair: one 512-bit key with public exponent 65537.
DEVCRYPT_API const char l_mod[129] = RSA_FALLBACK_MOD;
DEVCRYPT_API const char l_pri[129] = RSA_FALLBACK_PRI;
DEVCRYPT_API const char l_pub[7] = "010001";

namespace {

using devcrypt::kStoredBits;
using devcrypt::RoundTrip;

// Room for each text of the largest key the crypto library holds.
constexpr std::size_t kWidestText = devcrypt::kWidestKeyText;
// Texts of two pairs are read again as the read-back of a new pair waits
// for another writer (pair_rule.h).
using devcrypt::kFirstPause;
using devcrypt::kLooks;
// A store whose read fails is read again with room for the widest texts up
// to this often, with pauses doubling from kFirstPause between those reads
// (1 + 2 + 4 + 8 + 16 ms), before it counts as one that cannot be read.
constexpr int kWideReads = 6;

// The three texts of one pair, size bytes each, zero-filled, in store order
// (419, 420, 421), in one heap block that is wiped when it goes.
class PairTexts {
public:
    PairTexts() noexcept = default;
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
    devcrypt::PairView view() const noexcept { return {pub(), pri(), mod()}; }
    int load() const noexcept
    {
        return http_rsa_loadKeys(pub(), pri(), mod(), static_cast<int>(size_));
    }
    // True when each text, with its NUL, fits in size bytes.
    bool each_fits(std::size_t size) const noexcept
    {
        return std::ranges::all_of(entries(),
                                   [size](const char *t) { return std::strlen(t) < size; });
    }
    // Takes the other's texts, each cut to what fits.
    void copy_from(const PairTexts &other) const noexcept { copy_from(other.view()); }
    void copy_from(const devcrypt::PairView &other) const noexcept
    {
        const std::array<char *, 3> to{pub(), pri(), mod()};
        const std::array from{other.pub, other.pri, other.mod};
        for (std::size_t i = 0; i < to.size(); ++i) {
            const std::size_t n = std::min(std::strlen(from[i]), size_ - 1);
            std::memcpy(to[i], from[i], n);
            to[i][n] = '\0';
        }
    }
    bool same(const char *pub_text, const char *pri_text, const char *mod_text) const noexcept
    {
        return std::strcmp(pub(), pub_text) == 0 && std::strcmp(pri(), pri_text) == 0 &&
               std::strcmp(mod(), mod_text) == 0;
    }
    bool same(const devcrypt::PairView &other) const noexcept
    {
        return same(other.pub, other.pri, other.mod);
    }

private:
    std::size_t size_ = 0;
    devcrypt::WipedHeap heap_;
};

// A pair the process has held: filled once and never written again. Kept
// pairs are never released (pointers handed out stay valid and keep reading
// their pair for the life of the process) and stay linked from kept_pairs,
// so they remain reachable; a pair already kept is found there again instead
// of being copied anew, so memory grows only with the distinct pairs the
// process has seen.
struct Kept {
    Kept *next;
    RoundTrip check; // found out once, on first asking
    PairTexts texts;
};

Kept *kept_pairs = nullptr;

// Current pair: its texts in a kept pair, or the fallback pair. Encryption
// and decryption go by the size of the pair they load.
const char *l_pMod = nullptr;
const char *l_pPub = nullptr;
const char *l_pPri = nullptr;

// The kept pair holding exactly these texts (size bytes each); a new one
// when there is none. Null when memory runs out.
Kept *keep(const devcrypt::PairView &texts, std::size_t size) noexcept
{
    for (Kept *k = kept_pairs; k != nullptr; k = k->next) {
        if (k->texts.same(texts)) {
            return k;
        }
    }
    auto *k = new (std::nothrow) Kept{kept_pairs, RoundTrip::NotRun, PairTexts(size)};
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

Kept *keep(const PairTexts &texts) noexcept
{
    return keep(texts.view(), texts.size());
}

void make_current(const Kept *k) noexcept
{
    l_pMod = k->texts.mod();
    l_pPub = k->texts.pub();
    l_pPri = k->texts.pri();
}

void use_fallback() noexcept
{
    l_pMod = l_mod;
    l_pPub = l_pub;
    l_pPri = l_pri;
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

} // namespace

DEVCRYPT_API int http_rsa_loadKeys(char *pub, char *pri, char *mod, int size)
{
    if (pub == nullptr || pri == nullptr || mod == nullptr) {
        return -1;
    }
    return devcrypt::read_pair(pub, pri, mod, size);
}

DEVCRYPT_API int http_rsa_saveKeys(const char *pub, const char *pri, const char *mod)
{
    if (pub == nullptr || pri == nullptr || mod == nullptr) {
        return -1;
    }
    int written = 0;
    return devcrypt::write_pair({pub, pri, mod}, written);
}

namespace {

using devcrypt::PairDecision;

// How a refresh of the managed pair ended, in the words of PairDecision
// where they mean the same.
enum class Refreshed : unsigned char {
    Kept,       // Keep: the stored texts are current
    Replaced,   // FirstPair or Replace: a new pair is current and written
    Unreadable, // the store's reads fail
    TextsStay,  // no new pair was made or written; the store's texts stay
    NoMemory,   // memory ran out: the store is untouched, the earlier pair current
    Refused,    // no key has that size: nothing read, allocated or changed
};

// Sizes a pair can have (rsa_limits.h): from the generator's least, in whole
// bytes, so that the modulus text fits bits / 4 digits, up to what the crypto
// library holds.
bool servable(int bits) noexcept
{
    return devcrypt::key_bits_allowed(bits);
}

// What a read of the store gave.
enum class Read : unsigned char {
    Whole,    // the texts, each fitting the call's size
    Longer,   // texts longer than the call's size: a pair of another size
    Failed,   // the store's reads fail
    NoMemory, // no room to read again
};

// Reads the store into `stored`. A read that fails is made again with room
// for the texts of the largest key, to tell a pair of another size (texts
// longer than stored's) from a failed read; that read's texts go to `wide`
// when they are longer, and to `stored` when they fit (then the first read
// failed only in passing). Only when kWideReads of those fail as well does
// the store count as one that cannot be read: one failure, or a few in a
// row, must not cost it its pair. After a failed read `stored` keeps what the
// first read gave.
Read read_store(const PairTexts &stored, PairTexts &wide) noexcept
{
    if (stored.load() == 0) {
        return Read::Whole;
    }
    PairTexts again(kWidestText);
    if (!again) {
        return Read::NoMemory;
    }
    auto pause = kFirstPause;
    for (int read = 1; again.load() != 0; ++read, pause *= 2) {
        if (read == kWideReads) {
            return Read::Failed;
        }
        std::this_thread::sleep_for(pause);
    }
    if (again.each_fits(stored.size())) {
        stored.copy_from(again);
        return Read::Whole;
    }
    wide = std::move(again);
    return Read::Longer;
}

// The read of a refresh: what the store gives at the call's size (empty or
// partly filled when a read fails) in a kept pair, which is current from
// here on until a new pair replaces it; null when memory ran out (read then
// says whether the store could be read).
Kept *read_current(std::size_t size, Read &read, PairTexts &wide) noexcept
{
    const PairTexts stored(size);
    read = stored ? read_store(stored, wide) : Read::NoMemory;
    if (read == Read::NoMemory) {
        return nullptr;
    }
    Kept *kept = keep(stored);
    if (kept != nullptr) {
        make_current(kept);
    }
    return kept;
}

// Decides on the texts a read at the call's size gave, in `kept`. Texts that
// fail the round trip may be a pair another process was writing, read
// between its writes: at the stored size the store is read again, as the
// read-back waits for a writer, until it gives other texts that do not fail
// it; those become current in `kept`. Texts that stay as they were (their
// writer is gone) are no pair.
PairDecision decide_read(Kept *&kept, int bits) noexcept
{
    PairDecision decision = devcrypt::decide_pair(kept->texts.view(), bits, &kept->check);
    const auto mixed = [&] {
        return bits == kStoredBits && decision == PairDecision::Replace &&
               kept->check == RoundTrip::Broken;
    };
    auto pause = kFirstPause;
    for (int look = 0; look < kLooks && mixed(); ++look, pause *= 2) {
        std::this_thread::sleep_for(pause);
        const PairTexts again(kept->texts.size());
        Kept *other =
            !again || again.load() != 0 || again.same(kept->texts.view()) ? nullptr : keep(again);
        if (other != nullptr) {
            kept = other;
            make_current(kept);
            decision = devcrypt::decide_pair(kept->texts.view(), bits, &kept->check);
        }
    }
    return decision;
}

// How making and writing a new pair ended.
enum class Made : unsigned char { Written, Failed, NoMemory };

// Generates a pair of `bits` bits in a kept pair; null when it cannot be
// made, and then `why` says why.
Kept *generate(int bits, Made &why) noexcept
{
    int ret = 0;
    const devcrypt::RsaKeyPtr ctx = devcrypt::generate_key(bits, ret);
    // The crypto library's hex writer needs room beyond the digits and NUL.
    const int export_size = bits / 4 + 4;
    const PairTexts exported(static_cast<std::size_t>(export_size));
    // A key of whole bytes (every size servable() allows) has texts of at
    // most bits / 4 digits: each fits the current texts' size.
    const PairTexts made(static_cast<std::size_t>(bits / 4) + 1);
    const bool room = ctx && exported && made;
    if (room) {
        ret =
            rsa_export_key(ctx.get(), exported.mod(), exported.pub(), exported.pri(), export_size);
    }
    Kept *generated = nullptr;
    if (room && ret == 0) {
        made.copy_from(exported);
        generated = keep(made);
    }
    if (generated == nullptr) {
        why = ret == 0 || devcrypt::alloc_failed(ret) ? Made::NoMemory : Made::Failed;
        return nullptr;
    }
    generated->check = RoundTrip::Works;
    return generated;
}

// Makes another process's whole pair, found in the store after this one's
// write, current.
void adopt(const devcrypt::PairView &other, std::size_t size, void * /*unused*/) noexcept
{
    Kept *k = keep(other, size);
    if (k != nullptr) {
        k->check = RoundTrip::Works;
        make_current(k);
    }
}

// The generation and write of a refresh: a new pair made current and
// written over the texts the store gave (a write that stops part way puts
// them back).
Made replace(int bits, const PairTexts &earlier) noexcept
{
    Made made = Made::NoMemory;
    const Kept *generated = generate(bits, made);
    if (generated == nullptr) {
        return made;
    }
    make_current(generated);
    const devcrypt::NewPair pair{generated->texts.view(), earlier.view(), generated->texts.size()};
    return devcrypt::store_new_pair(pair, adopt, nullptr) == 0 ? Made::Written : Made::Failed;
}

// The steps of http_rsa_genKeys: the read, the decision on the texts it gave
// (decide_pair), and the generation and write. Only a store that cannot be
// read gets the fallback pair (http_rsa_getPubKey writes it): a failure after
// a read that gave texts, any texts, leaves them as they were. A failed
// allocation never writes to the store either: where the round trip of the
// stored texts cannot run for want of memory they are used as they are, and
// anywhere else the pair current before the call stays current.
Refreshed refresh(int bits) noexcept
{
    // Sizes no pair can have are refused before anything is read or
    // allocated (INT_MAX would take gigabytes of texts first).
    if (!servable(bits)) {
        return Refreshed::Refused;
    }
    const std::array before{l_pMod, l_pPub, l_pPri};
    const auto out_of_memory = [&before] {
        l_pMod = before[0];
        l_pPub = before[1];
        l_pPri = before[2];
        return Refreshed::NoMemory;
    };
    Read read = Read::Failed;
    PairTexts wide;
    Kept *kept = read_current(static_cast<std::size_t>(bits / 4) + 1, read, wide);
    if (read == Read::Failed) {
        return Refreshed::Unreadable;
    }
    if (kept == nullptr) {
        return out_of_memory();
    }
    // Texts longer than the call's size are a pair of another size, decided
    // on as they are; below their size the call's read fails.
    const bool longer = read == Read::Longer;
    if (longer && bits != kStoredBits) {
        return Refreshed::TextsStay;
    }
    const PairDecision decision =
        longer ? devcrypt::decide_pair(wide.view(), bits) : decide_read(kept, bits);
    if (decision == PairDecision::Keep) {
        return Refreshed::Kept;
    }
    switch (replace(bits, longer ? wide : kept->texts)) {
    case Made::Written:
        return Refreshed::Replaced;
    case Made::NoMemory:
        return out_of_memory();
    case Made::Failed:
        break;
    }
    return Refreshed::TextsStay;
}

} // namespace

DEVCRYPT_API int http_rsa_genKeys(int bits)
{
    const Refreshed end = refresh(bits);
    return end == Refreshed::Kept || end == Refreshed::Replaced ? 0 : -1;
}

DEVCRYPT_API int http_rsa_getPubKey(const char **pub, const char **mod, int bits)
{
    switch (refresh(bits)) {
    case Refreshed::Kept:
    case Refreshed::Replaced:
        break;
    case Refreshed::Unreadable:
        // The store cannot be read: it gets the fallback pair, so that the
        // store and the key handed out agree.
        use_fallback();
        (void)http_rsa_saveKeys(l_pub, l_pri, l_mod);
        break;
    case Refreshed::TextsStay:
    case Refreshed::Refused:
        // Neither a passing failure nor a caller's slip may cost the device
        // its stored texts, nor make the published pair the stored one for
        // good: the fallback pair is current and handed out, and not
        // written.
        use_fallback();
        break;
    case Refreshed::NoMemory:
        // The pair current before the call stays; the fallback pair only
        // where there is none.
        if (l_pMod == nullptr || *l_pMod == '\0') {
            use_fallback();
        }
        break;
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
