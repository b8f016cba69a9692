// SPDX-License-Identifier: Apache-2.0

// OpenSSL's libcrypto on the counted cases ("openssl.<what>"): EVP
// AES-128-CBC and AES-128-GCM, EVP_EncodeBlock and EVP_DecodeBlock on 1 MiB,
// and RSA PKCS #1 v1.5 on the same N, E, D keys as the library's cases.
// On the device rows it runs once as is and once with OPENSSL_armcap=0
// (no NEON).
#include "cases.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

using count::bytes;
using count::kBulk;
using count::Op;
using Bytes = std::vector<unsigned char>;

// Owns one EVP_CIPHER_CTX, allocated with the object and freed with it. Copying is deleted because
// two owners would free the same context twice; the cases share it through a shared_ptr instead.
struct CipherCtx {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx() = default;
    CipherCtx(const CipherCtx &) = delete;
    CipherCtx &operator=(const CipherCtx &) = delete;
};

// Buffers and context are built here, once, and the returned closure holds them by shared_ptr, so
// they outlive this call and a run allocates none of them. Decryption takes the same arbitrary
// bytes as encryption: without padding, CBC has nothing in the input to reject.
Op cbc(bool enc)
{
    auto key = std::make_shared<Bytes>(bytes(16, 7));
    auto iv = std::make_shared<Bytes>(bytes(16, 8));
    auto in = std::make_shared<Bytes>(bytes(kBulk, 12345));
    // One spare block, the most that EVP_CipherUpdate may write beyond its input length.
    auto out = std::make_shared<Bytes>(kBulk + 16);
    auto c = std::make_shared<CipherCtx>();
    return [key, iv, in, out, c, enc] {
        int n = 0;
        // Passing key and IV on each run restarts the chain from the same state, and makes the key
        // schedule part of the run. The input is whole blocks (1 MiB is 65536 of 16 bytes), so
        // with padding off the update delivers all the output and no final call is needed. With
        // padding on, decryption would hold back the last block.
        return EVP_CipherInit_ex(c->ctx, EVP_aes_128_cbc(), nullptr, key->data(), iv->data(),
                                 enc ? 1 : 0) == 1 &&
               EVP_CIPHER_CTX_set_padding(c->ctx, 0) == 1 &&
               EVP_CipherUpdate(c->ctx, out->data(), &n, in->data(), static_cast<int>(kBulk)) == 1;
    };
}

// Both directions go through one helper, crypt, which also prepares the ciphertext and tag that
// the decrypt case needs.
Op gcm(bool enc)
{
    auto key = std::make_shared<Bytes>(bytes(16, 1));
    auto iv = std::make_shared<Bytes>(bytes(12, 2));
    auto plain = std::make_shared<Bytes>(bytes(kBulk, 3));
    auto cipher = std::make_shared<Bytes>(kBulk);
    auto back = std::make_shared<Bytes>(kBulk);
    auto tag = std::make_shared<Bytes>(16);
    auto c = std::make_shared<CipherCtx>();
    // The tag parameter is an input when decrypting and an output when encrypting, hence the
    // non-const reference. The 12-byte IV is GCM's default length, so no call sets it.
    auto crypt = [key, iv, c](bool e, const Bytes &in, Bytes &out, Bytes &t) {
        int n = 0;
        int fin = 0;
        // The order matters: the expected tag has to be in the context before the final call,
        // because that call compares it and fails on a mismatch.
        if (EVP_CipherInit_ex(c->ctx, EVP_aes_128_gcm(), nullptr, key->data(), iv->data(),
                              e ? 1 : 0) != 1 ||
            (!e && EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_GCM_SET_TAG, 16, t.data()) != 1) ||
            EVP_CipherUpdate(c->ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
            EVP_CipherFinal_ex(c->ctx, out.data() + n, &fin) != 1) {
            return false;
        }
        // When encrypting, the tag exists only after the final call, so it is fetched last.
        return !e || EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_GCM_GET_TAG, 16, t.data()) == 1;
    };
    // Runs in either direction's set-up, on the same context the op will use; the next init
    // replaces its state.
    if (!crypt(true, *plain, *cipher, *tag)) {
        std::fputs("GCM set-up failed\n", stderr);
        std::exit(2);
    }
    return [=] {
        // A copy per run, so that encryption writes its tag here and not over the one decryption
        // checks. Output goes to back for the same reason: cipher has to stay intact between runs.
        Bytes t = *tag;
        return enc ? crypt(true, *plain, *back, t) : crypt(false, *cipher, *back, t);
    };
}

Op b64(bool enc)
{
    auto raw = std::make_shared<Bytes>(bytes(kBulk, 1));
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends. For 1 MiB: 349526 groups, 1398104 characters, 1398105 bytes.
    auto text = std::make_shared<Bytes>(4 * ((kBulk + 2) / 3) + 1);
    // EVP_DecodeBlock writes three bytes for every four characters, padding included: 349526 * 3 =
    // 1048578, two more than kBulk, so a buffer of kBulk bytes would overflow.
    auto back = std::make_shared<Bytes>(kBulk + 4);
    const int text_len = EVP_EncodeBlock(text->data(), raw->data(), static_cast<int>(kBulk));
    return [raw, text, back, text_len, enc] {
        // Encoding rewrites text with the same characters, so its length has to repeat. Decoding
        // is tested only for the negative error result, since the count it returns includes the
        // padding bytes and is not kBulk.
        return enc ? EVP_EncodeBlock(text->data(), raw->data(), static_cast<int>(kBulk)) == text_len
                   : EVP_DecodeBlock(back->data(), text->data(), text_len) >= 0;
    };
}

// A key with one context prepared for each direction, so that a run does not repeat the padding
// set-up. The free functions accept null, so a Pkey that load_key filled only in part can still be
// destroyed.
struct Pkey {
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *enc = nullptr;
    EVP_PKEY_CTX *dec = nullptr;
    Pkey() = default;
    ~Pkey()
    {
        EVP_PKEY_CTX_free(enc);
        EVP_PKEY_CTX_free(dec);
        EVP_PKEY_free(key);
    }
    Pkey(const Pkey &) = delete;
    Pkey &operator=(const Pkey &) = delete;
};

// The key from N, E and D alone, as the library holds it.
std::shared_ptr<Pkey> load_key(int bits)
{
    const count::KeyText t = count::key_text(bits);
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    BIGNUM *d = nullptr;
    // Given a null pointer, BN_hex2bn allocates the number, which is why the three are freed
    // below.
    BN_hex2bn(&n, t.n.c_str());
    BN_hex2bn(&e, t.e.c_str());
    BN_hex2bn(&d, t.d.c_str());
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
    // The builder only refers to the numbers pushed into it until this call copies them out, so n,
    // e and d have to live at least this long.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    auto k = std::make_shared<Pkey>();
    EVP_PKEY_CTX *from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    const bool ok = from != nullptr && EVP_PKEY_fromdata_init(from) == 1 &&
                    EVP_PKEY_fromdata(from, &k->key, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    if (ok) {
        k->enc = EVP_PKEY_CTX_new(k->key, nullptr);
        k->dec = EVP_PKEY_CTX_new(k->key, nullptr);
    }
    // A failed import stops at !ok, before the contexts, still null then, are used. Each init
    // comes before its padding call because the padding belongs to the operation just chosen.
    if (!ok || EVP_PKEY_encrypt_init(k->enc) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(k->enc, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt_init(k->dec) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(k->dec, RSA_PKCS1_PADDING) != 1) {
        std::fprintf(stderr, "the %d-bit key does not load\n", bits);
        std::exit(2);
    }
    return k;
}

Op rsa(int bits, bool enc)
{
    auto k = load_key(bits);
    const auto len = static_cast<std::size_t>(bits / 8);
    // PKCS #1 v1.5 padding takes at least 11 bytes, so this is the longest message that fits: 53
    // bytes at 512 bits, 245 at 2048.
    auto in = std::make_shared<Bytes>(len - 11, 'm');
    auto c = std::make_shared<Bytes>(len);
    auto out = std::make_shared<Bytes>(len);
    std::size_t clen = len;
    // Gives the decrypt case a valid ciphertext; it runs for the encrypt case too.
    if (EVP_PKEY_encrypt(k->enc, c->data(), &clen, in->data(), in->size()) != 1) {
        std::exit(2);
    }
    return [k, in, c, out, len, enc] {
        // In: the room in out. Out: the bytes written. It has to be set again for each run.
        std::size_t olen = len;
        // && binds tighter than ?:, so the length check belongs to decryption alone.
        return enc ? EVP_PKEY_encrypt(k->enc, out->data(), &olen, in->data(), in->size()) == 1
                   : EVP_PKEY_decrypt(k->dec, out->data(), &olen, c->data(), c->size()) == 1 &&
                         olen == len - 11;
    };
}

// Each entry holds a factory, not a ready op, so buffers and keys are made only when it is called.
// The "private" cases are RSA decryptions.
const count::Case kCases[] = {
    {"openssl.cbc-encrypt", kBulk, [] { return cbc(true); }},
    {"openssl.cbc-decrypt", kBulk, [] { return cbc(false); }},
    {"openssl.gcm-encrypt", kBulk, [] { return gcm(true); }},
    {"openssl.gcm-decrypt", kBulk, [] { return gcm(false); }},
    {"openssl.base64-encode", kBulk, [] { return b64(true); }},
    {"openssl.base64-decode", kBulk, [] { return b64(false); }},
    {"openssl.rsa512-private", 0, [] { return rsa(512, false); }},
    {"openssl.rsa2048-private", 0, [] { return rsa(2048, false); }},
    {"openssl.rsa512-encrypt", 0, [] { return rsa(512, true); }},
    {"openssl.rsa2048-encrypt", 0, [] { return rsa(2048, true); }},
};

} // namespace

int main(int argc, char **argv)
{
    return count::run(kCases, argc, argv);
}
