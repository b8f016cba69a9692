// SPDX-License-Identifier: Apache-2.0

// The process-wide AES key and IV: one key record and one IV record on the
// heap, filled from the built-in defaults or from the caller, handed out as
// copies. No lock: callers serialise the calls that change the store.

#include "internal/devcrypt_internal.h"

#include "devcrypt_config.h"

#include <cstdlib>
#include <cstring>

// Default key and IV texts: 16 characters each, used as raw bytes.
__attribute__((visibility("default"))) const char *l_key = AES_DEFAULT_KEY;
__attribute__((visibility("default"))) const char *l_v = AES_DEFAULT_IV;

// Current records; both null while no pair is installed.
aes_keybuf *l_pKey = nullptr;
aes_keybuf *l_pV = nullptr;

namespace {

constexpr std::size_t kDefaultLen = 16;

// Wipes and frees one record and clears the pointer to it.
void release(aes_keybuf *&rec) noexcept
{
    if (rec != nullptr) {
        devcrypt::wipe(rec, sizeof *rec);
        std::free(rec);
        rec = nullptr;
    }
}

// Allocates both records, storing each pointer as malloc returns it, and
// zeroes them. False when either allocation failed: one record may then be
// installed without the other, which aes_getKey reports as no pair and the
// next install or aes_free_KeyandIv releases.
bool allocate_pair() noexcept
{
    l_pKey = static_cast<aes_keybuf *>(std::malloc(sizeof(aes_keybuf)));
    l_pV = static_cast<aes_keybuf *>(std::malloc(sizeof(aes_keybuf)));
    if (l_pKey == nullptr || l_pV == nullptr) {
        return false;
    }
    std::memset(l_pKey, 0, sizeof *l_pKey);
    std::memset(l_pV, 0, sizeof *l_pV);
    return true;
}

} // namespace

DEVCRYPT_API int aes_free_KeyandIv(void)
{
    release(l_pKey);
    release(l_pV);
    return 0;
}

DEVCRYPT_API int aes_genKey(void)
{
    aes_free_KeyandIv();
    if (!allocate_pair()) {
        return -1;
    }
    std::memcpy(l_pKey->buf, l_key, kDefaultLen);
    std::memcpy(l_pV->buf, l_v, kDefaultLen);
    return 0;
}

DEVCRYPT_API int aes_set_KeyandIv(const aes_keybuf *key, const aes_keybuf *iv)
{
    if (key == nullptr || iv == nullptr) {
        return -1;
    }
    aes_free_KeyandIv();
    if (!allocate_pair()) {
        return -1;
    }
    *l_pKey = *key;
    *l_pV = *iv;
    return 0;
}

DEVCRYPT_API int aes_getKey(aes_keybuf *key, aes_keybuf *iv)
{
    if (l_pKey == nullptr || l_pV == nullptr) {
        return -1;
    }
    *key = *l_pKey;
    *iv = *l_pV;
    return 0;
}
