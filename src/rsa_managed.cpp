// The managed RSA key pair of the process: three key texts kept in the
// platform configuration store (entries 419, 420, 421), reused, generated
// anew or replaced by the built-in fallback pair, and the encryption and
// decryption built on them.
#include "internal/devcrypt_internal.h"
#include "internal/store_entries.h"

#include "data_management.h"
#include "devcrypt_config.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// The fallback pair: one 512-bit key with public exponent 65537.
DEVCRYPT_API const char l_mod[129] = RSA_FALLBACK_MOD;
DEVCRYPT_API const char l_pri[129] = RSA_FALLBACK_PRI;
DEVCRYPT_API const char l_pub[7] = "010001";

namespace {

using devcrypt::kRsaCfgMod;
using devcrypt::kRsaCfgPri;
using devcrypt::kRsaCfgPub;

constexpr int kStoredBits = 512; // the only size at which a stored pair is reused
constexpr std::size_t kMinModDigits = 2;

// The three texts one http_rsa_genKeys installs, in one heap block. Blocks
// are never released (pointers handed out stay valid for the life of the
// process) and stay linked from kept_texts, so they remain reachable.
struct KeyTexts {
    KeyTexts *next;
    std::size_t size; // bytes of each text
    char *mod() noexcept { return reinterpret_cast<char *>(this + 1); }
    char *pub() noexcept { return mod() + size; }
    char *pri() noexcept { return mod() + 2 * size; }
};

KeyTexts *kept_texts = nullptr;

// Current pair, its texts either in a KeyTexts block or the fallback pair,
// and the key size last requested. Encryption and decryption go by the size
// of the pair they load rather than l_bits, which after a switch to the
// 512-bit fallback pair may still hold another size.
int l_bits = kStoredBits;
const char *l_pMod = nullptr;
const char *l_pPub = nullptr;
const char *l_pPri = nullptr;

KeyTexts *new_texts(std::size_t size) noexcept
{
    if (size > (SIZE_MAX - sizeof(KeyTexts)) / 3) {
        return nullptr;
    }
    void *block = std::calloc(1, sizeof(KeyTexts) + 3 * size);
    if (block == nullptr) {
        return nullptr;
    }
    auto *texts = new (block) KeyTexts{kept_texts, size};
    kept_texts = texts;
    return texts;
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

// The three texts of a pair in store order: 419, 420, 421.
struct PairTexts {
    const char *pub;
    const char *pri;
    const char *mod;
};

// Writes the first `count` entries of the pair in store order and stops at
// the first failure; written counts the entries that took their new text.
int write_pair(const PairTexts &pair, int &written, int count = 3) noexcept
{
    const std::array<std::pair<int, const char *>, 3> entries{
        {{kRsaCfgPub, pair.pub}, {kRsaCfgPri, pair.pri}, {kRsaCfgMod, pair.mod}}};
    written = 0;
    for (const auto &[id, text] : entries) {
        if (written == count) {
            break;
        }
        int len = 0;
        if (!text_len(text, len) || set_config_data_temp(id, text, len) != 0) {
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
    if (write_pair(pair, written) == 0) {
        return 0;
    }
    if (written > 0) {
        int restored = 0;
        (void)write_pair(before, restored, written);
    }
    return -1;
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

DEVCRYPT_API int http_rsa_genKeys(int bits)
{
    if (bits <= 0) {
        return -1; // no key of that size; the current pair stays
    }
    const int size = bits / 4 + 1;
    KeyTexts *texts = new_texts(static_cast<std::size_t>(size));
    if (texts == nullptr) {
        return -1;
    }
    l_bits = bits;
    l_pMod = texts->mod();
    l_pPub = texts->pub();
    l_pPri = texts->pri();

    if (http_rsa_loadKeys(texts->pub(), texts->pri(), texts->mod(), size) != 0) {
        return -1;
    }
    if (std::strlen(texts->mod()) >= kMinModDigits && bits == kStoredBits) {
        return 0; // the stored pair is current
    }

    const devcrypt::RsaKeyPtr ctx(rsa_key_generate(bits));
    if (!ctx) {
        return -1;
    }
    // The crypto library's hex writer needs room beyond the digits and NUL.
    const int export_size = bits / 4 + 4;
    auto mod = devcrypt::WipedHeap::alloc(static_cast<std::size_t>(export_size));
    auto pub = devcrypt::WipedHeap::alloc(static_cast<std::size_t>(export_size));
    auto pri = devcrypt::WipedHeap::alloc(static_cast<std::size_t>(export_size));
    if (!mod || !pub || !pri ||
        rsa_export_key(ctx.get(), mod.get<char>(), pub.get<char>(), pri.get<char>(), export_size) !=
            0) {
        return -1;
    }
    // What the store held, for the write-back should the new pair's write
    // fail part way.
    const auto n = static_cast<std::size_t>(size);
    auto stored = devcrypt::WipedHeap::alloc(3 * n);
    if (!stored) {
        return -1;
    }
    const PairTexts before{stored.get<char>(), stored.get<char>() + n, stored.get<char>() + 2 * n};
    std::memcpy(stored.get<char>(), texts->pub(), n);
    std::memcpy(stored.get<char>() + n, texts->pri(), n);
    std::memcpy(stored.get<char>() + 2 * n, texts->mod(), n);

    // A key size that is not a multiple of 8 gives a modulus text longer
    // than bits / 4 digits, which does not fit.
    if (!copy_text(texts->mod(), n, mod.get<char>()) ||
        !copy_text(texts->pub(), n, pub.get<char>()) ||
        !copy_text(texts->pri(), n, pri.get<char>())) {
        return -1;
    }
    return save_over({texts->pub(), texts->pri(), texts->mod()}, before);
}

DEVCRYPT_API int http_rsa_getPubKey(const char **pub, const char **mod, int bits)
{
    if (http_rsa_genKeys(bits) == -1) {
        use_fallback();
        (void)http_rsa_saveKeys(l_pub, l_pri, l_mod);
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
