// SPDX-License-Identifier: Apache-2.0

// Every function that allocates, with each of its heap allocations failing
// in turn: the result devcrypt.h gives for memory running out (where it
// names none, a failure result the function has anyway), the caller's data
// intact, and nothing left allocated.
#include "fake_store.h"
#include "fault_driver.h"
#include "test_support.h"

#include "devcrypt.h"
#include "devcrypt_config.h"
#include "internal/store_entries.h"

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using dctest::random_key_record;
using dctest::same_record;

using dcfault::Attempt;
using dcfault::Case;
using dctest::Bytes;

using devcrypt::kRsaCfgMod;
using devcrypt::kRsaCfgPri;
using devcrypt::kRsaCfgPub;

// The one-call CBC encryption of the bytes, made without faults.
Bytes cbc_reference(const Bytes &plain, const aes_keybuf &key, const aes_keybuf &iv)
{
    // Padding adds between 1 and 16 bytes, so 16 bytes beyond the input are enough for any length.
    Bytes out(plain.size() + 16);
    // len goes in as the plaintext length and comes back as the ciphertext length, which is why
    // the buffer is cut to it afterwards. For 100 bytes it goes from 100 to 112.
    int len = static_cast<int>(plain.size());
    EXPECT_EQ(aes_tmp_encrypt_buf_nopadding_new(plain.data(), out.data(), &len, &key, &iv), 0);
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// ------------------------------------------------------------- padding

template <unsigned char *(*Pad)(const unsigned char *, int, int *)> void pad_attempt(Attempt &a)
{
    // Whatever is allocated before a.run() is neither counted nor tracked, because arming happens
    // inside it. After it, failures are off but tracking goes on until one_attempt calls
    // live_blocks(), so an attempt has to release what the call handed over before it returns.
    const Bytes in = dctest::pseudo_random_bytes(37, 1);
    const Bytes before = in;
    // Starts at a value the call cannot produce from 37 bytes, so finding 48 afterwards proves
    // that the call stored it.
    int padded = -1;
    unsigned char *p = nullptr;
    a.run([&] { p = Pad(in.data(), static_cast<int>(in.size()), &padded); });
    EXPECT_EQ(padded, 48); // stored before the allocation, also when it fails
    EXPECT_EQ(in, before);
    if (!a.injected()) {
        EXPECT_NE(p, nullptr);
    }
    // Checked whenever a block came back, with or without an injected failure. The 37 input bytes
    // come first, and the padding fills 48 - 37 = 11 bytes, each holding 11, so the last one is at
    // index 47.
    if (p != nullptr) {
        EXPECT_EQ(std::memcmp(p, in.data(), in.size()), 0);
        EXPECT_EQ(p[47], 11);
    }
    // The caller owns the padded block. Left allocated, it would exceed the zero blocks the
    // padding rows may keep; after a refused allocation this frees null, which does nothing.
    std::free(p);
}

// ----------------------------------------------------------------- CBC

void encrypt_one_call(Attempt &a)
{
    const Bytes plain = dctest::pseudo_random_bytes(100, 2);
    const aes_keybuf key = random_key_record(3);
    const aes_keybuf iv = random_key_record(4);
    // The expected ciphertext is made before the run, so its own allocations neither shift the
    // numbering nor meet the failure.
    const Bytes want = cbc_reference(plain, key, iv);
    Bytes out(plain.size() + 16, 0xEE);
    int len = static_cast<int>(plain.size());
    int r = 0;
    a.run(
        [&] { r = aes_tmp_encrypt_buf_nopadding_new(plain.data(), out.data(), &len, &key, &iv); });
    // random_key_record gives the same record for the same seed, so building it again serves as
    // the untouched copy to compare with.
    EXPECT_TRUE(same_record(key, random_key_record(3)) && same_record(iv, random_key_record(4)));
    // Failure is accepted only when an allocation was really refused. The reverse is not demanded:
    // a call that gets over a refusal may return 0, but then its output has to be complete.
    if (r == -1) {
        EXPECT_TRUE(a.injected());
        EXPECT_EQ(len, 100) << "the length changed on failure";
    } else {
        EXPECT_EQ(r, 0);
        ASSERT_EQ(len, static_cast<int>(want.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), want);
    }
}

// Mirror of encrypt_one_call: the ciphertext comes from a fault-free encryption, and a successful
// call has to bring the length back from 112 to 100 along with the original bytes. On failure the
// length must still be the ciphertext's.
void decrypt_one_call(Attempt &a)
{
    const Bytes plain = dctest::pseudo_random_bytes(100, 5);
    const aes_keybuf key = random_key_record(6);
    const aes_keybuf iv = random_key_record(7);
    const Bytes ct = cbc_reference(plain, key, iv);
    Bytes out(ct.size(), 0xEE);
    int len = static_cast<int>(ct.size());
    int r = 0;
    a.run([&] { r = aes_tmp_decrypt_buf_nopadding_new(ct.data(), out.data(), &len, &key, &iv); });
    if (r == -1) {
        EXPECT_TRUE(a.injected());
        EXPECT_EQ(len, static_cast<int>(ct.size()));
    } else {
        EXPECT_EQ(r, 0);
        ASSERT_EQ(len, 100);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
    }
}

// In place over 300 bytes: two full pieces and a last one. A failure leaves
// whole pieces encrypted (or decrypted) in front, the rest as it was, and the
// length unchanged.
void in_place(Attempt &a, bool encrypt)
{
    // 300 bytes split into pieces of 128, 128 and 44; the last one is padded to 48, so the
    // ciphertext has 304 bytes.
    const Bytes plain = dctest::pseudo_random_bytes(300, 8);
    const aes_keybuf key = random_key_record(9);
    const aes_keybuf iv = random_key_record(10);
    const Bytes ct = cbc_reference(plain, key, iv);
    // from is what the buffer holds before the call and to what it must hold after success, so one
    // body checks both directions.
    const Bytes &from = encrypt ? plain : ct;
    const Bytes &to = encrypt ? ct : plain;
    Bytes buf = from;
    // Encrypting in place writes the padding behind the 300 plaintext bytes, so the buffer needs
    // the ciphertext's 304. When decrypting it already has that size and nothing changes.
    buf.resize(ct.size());
    int len = static_cast<int>(from.size());
    int r = 0;
    a.run([&] {
        r = encrypt ? aes_cbc_encrypt_intface_bypart(buf.data(), &len, &key, &iv)
                    : aes_cbc_decrypt_intface_bypart(buf.data(), &len, &key, &iv);
    });
    EXPECT_TRUE(same_record(key, random_key_record(9)) && same_record(iv, random_key_record(10)));
    if (r == -1) {
        EXPECT_TRUE(a.injected());
        EXPECT_EQ(len, static_cast<int>(from.size()));
        // Counts the leading 128-byte pieces that already hold the result. The strict bound leaves
        // the last piece out: done can reach 256, but 256 + 128 is past the end. Everything from
        // done on must still equal the input, so a piece that was only partly converted, or lost,
        // fails the comparison below.
        std::size_t done = 0;
        while (done + 128 < from.size() && std::equal(to.begin() + static_cast<long>(done),
                                                      to.begin() + static_cast<long>(done + 128),
                                                      buf.begin() + static_cast<long>(done))) {
            done += 128;
        }
        EXPECT_TRUE(std::equal(from.begin() + static_cast<long>(done), from.end(),
                               buf.begin() + static_cast<long>(done)))
            << "bytes of the caller's buffer behind the failed piece were lost";
    } else {
        EXPECT_EQ(r, 0);
        ASSERT_EQ(len, static_cast<int>(to.size()));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), to);
    }
}

// ----------------------------------------------------------- key store

void store_attempt(Attempt &a, bool defaults)
{
    const aes_keybuf key = random_key_record(11);
    const aes_keybuf iv = random_key_record(12);
    // With an older pair installed, a failed install can be told apart from one that never
    // started: the old pair must not be usable afterwards either, so aes_getKey has to return -1.
    ASSERT_EQ(aes_genKey(), 0); // a pair installed before the call
    int r = 0;
    a.run([&] { r = defaults ? aes_genKey() : aes_set_KeyandIv(&key, &iv); });
    EXPECT_TRUE(same_record(key, random_key_record(11)) && same_record(iv, random_key_record(12)));
    // Filled with known records first, so the failure branch can show that aes_getKey left its
    // output arguments alone.
    aes_keybuf k = random_key_record(13);
    aes_keybuf v = random_key_record(14);
    if (r == -1) {
        EXPECT_TRUE(a.injected());
        EXPECT_EQ(aes_getKey(&k, &v), -1) << "a pair is usable after a failed install";
        EXPECT_TRUE(same_record(k, random_key_record(13)) && same_record(v, random_key_record(14)));
    } else {
        EXPECT_EQ(r, 0);
        ASSERT_EQ(aes_getKey(&k, &v), 0);
        if (defaults) {
            EXPECT_EQ(std::memcmp(k.buf, AES_DEFAULT_KEY, 16), 0);
            EXPECT_EQ(std::memcmp(v.buf, AES_DEFAULT_IV, 16), 0);
        } else {
            EXPECT_TRUE(same_record(k, key) && same_record(v, iv));
        }
    }
    // Releases the installed pair before the leak check, and leaves no pair behind for the next
    // attempt, which runs in the same process. It must return 0 after a failed install too.
    EXPECT_EQ(aes_free_KeyandIv(), 0);
}

// ---------------------------------------------------------------- list

void list_add(Attempt &a)
{
    // The nodes hold the caller's pointers rather than copies, as the pBuf check below shows, so
    // the buffers have to outlive the list. Only their addresses and lengths matter here, not
    // their contents.
    static const unsigned char bufs[4][8] = {};
    aes_argNode *head = nullptr;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(aes_argList_add(&head, bufs[i], 8), 0);
    }
    // Recording node addresses lets the failure branch show that no node was added, dropped,
    // replaced or moved, which comparing contents could not.
    std::vector<aes_argNode *> before;
    for (aes_argNode *p = head; p != nullptr; p = p->pNext) {
        before.push_back(p);
    }
    int r = 0;
    // The length 5 differs from the 8 of the earlier nodes, so a length taken from the wrong node
    // would show.
    a.run([&] { r = aes_argList_add(&head, bufs[3], 5); });
    std::vector<aes_argNode *> after;
    for (aes_argNode *p = head; p != nullptr; p = p->pNext) {
        after.push_back(p);
    }
    if (r == -1) {
        EXPECT_TRUE(a.injected());
        EXPECT_EQ(after, before);
        EXPECT_EQ(before.back()->pNext, nullptr);
    } else {
        EXPECT_EQ(r, 0);
        ASSERT_EQ(after.size(), 4U);
        EXPECT_EQ(after[3]->pPrev, before[2]);
        EXPECT_EQ(after[3]->pBuf, bufs[3]);
        EXPECT_EQ(after[3]->bufLen, 5U);
    }
    // Frees the nodes, including the one allocated during the run, which would otherwise count as
    // left behind.
    EXPECT_EQ(aes_argList_flush(&head), 0);
}

// ------------------------------------------------------------- writers

struct WriterData {
    // The seeds are fixed, so every WriterData holds the same values; writer_attempt builds a
    // second one after the call to show that the inputs were not modified.
    Bytes data = dctest::pseudo_random_bytes(1000, 15);
    aes_keybuf key = random_key_record(16);
    aes_keybuf iv = random_key_record(17);
};

// Runs one of the two file writers over the same 1000 bytes and compares its file with a reference
// written without faults.
void writer_attempt(Attempt &a, bool list)
{
    const WriterData w;
    dctest::TempDir dir;
    const std::string ref = dir.file("ref.b64");
    const std::string out = dir.file("out.b64");
    // The reference is always written by aes_enBufToFile as 300 + 700 bytes, while the list form
    // gets 200 + 0 + 800. Equal files therefore also show that the result does not depend on how
    // the input is split, and that an empty node adds nothing.
    const int want =
        aes_enBufToFile(ref.c_str(), w.data.data(), 300, &w.key, &w.iv, w.data.data() + 300, 700);
    ASSERT_GT(want, 0);
    aes_argNode *head = nullptr;
    if (list) {
        ASSERT_EQ(aes_argList_add(&head, w.data.data(), 200), 0);
        ASSERT_EQ(aes_argList_add(&head, w.data.data() + 200, 0), 0);
        ASSERT_EQ(aes_argList_add(&head, w.data.data() + 200, 800), 0);
    }
    int r = 0;
    a.run([&] {
        r = list ? aes_enBufToFile_ByArgList(out.c_str(), &head, &w.key, &w.iv)
                 : aes_enBufToFile(out.c_str(), w.data.data(), 300, &w.key, &w.iv,
                                   w.data.data() + 300, 700);
    });
    const WriterData fresh;
    EXPECT_EQ(w.data, fresh.data);
    EXPECT_TRUE(same_record(w.key, fresh.key) && same_record(w.iv, fresh.iv));
    // A refused allocation either fails the write (-1) or is absorbed (the C
    // library's stream runs unbuffered without its buffer): then the file
    // is whole.
    if (r == -1) {
        EXPECT_TRUE(a.injected());
    } else {
        EXPECT_EQ(r, want) << "a count other than the whole file's";
        EXPECT_EQ(dctest::read_file(out), dctest::read_file(ref));
    }
    if (list) {
        EXPECT_EQ(aes_argList_flush(&head), 0);
    }
}

// ----------------------------------------------------------------- RSA

const std::string kMod = RSA_FALLBACK_MOD;
const std::string kPri = RSA_FALLBACK_PRI;
// Written with its leading zero because export_key compares the exported text with this string
// exactly. As a number it is 65537.
const std::string kPub = "010001";

// Returns a context holding the fallback key, which the caller must release with rsa_key_free.
// Attempts that need it for the tested call load it before a.run(), so that loading the key is not
// what fails.
mbedtls_rsa_context *loaded_key()
{
    mbedtls_rsa_context *ctx = rsa_key_new();
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(rsa_initial_key(kMod.c_str(), kPub.c_str(), kPri.c_str(), ctx), 0);
    return ctx;
}

// After a refused allocation the context may be null, so the final rsa_key_free must accept null
// and return 0.
void key_new(Attempt &a)
{
    mbedtls_rsa_context *ctx = nullptr;
    a.run([&] { ctx = rsa_key_new(); });
    if (!a.injected()) {
        EXPECT_NE(ctx, nullptr);
    }
    EXPECT_EQ(rsa_key_free(ctx), 0);
}

// Generation makes far more allocations than the other calls, so its row in cases() sets a stride.
// Because the generator may get over a refusal, the key is judged by whether one was returned, not
// by whether a failure was injected.
void key_generate(Attempt &a)
{
    mbedtls_rsa_context *ctx = nullptr;
    a.run([&] { ctx = rsa_key_generate(512); });
    if (!a.injected()) {
        EXPECT_NE(ctx, nullptr);
    }
    // A refusal the generator recovers from must still give a sound key.
    if (ctx != nullptr) {
        // 512 bits are 64 bytes.
        EXPECT_EQ(mbedtls_rsa_get_len(ctx), 64U);
        EXPECT_EQ(mbedtls_rsa_check_privkey(ctx), 0);
    }
    EXPECT_EQ(rsa_key_free(ctx), 0);
}

// The context is created outside the run, so only loading the three texts meets the failure. After
// a failed load the context may be partly filled, and rsa_key_free still has to release everything
// in it.
void initial_key(Attempt &a)
{
    mbedtls_rsa_context *ctx = rsa_key_new();
    ASSERT_NE(ctx, nullptr);
    int r = 0;
    a.run([&] { r = rsa_initial_key(kMod.c_str(), kPub.c_str(), kPri.c_str(), ctx); });
    if (r == -1) {
        EXPECT_TRUE(a.injected());
    } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(mbedtls_rsa_get_len(ctx), 64U);
    }
    EXPECT_EQ(rsa_key_free(ctx), 0);
}

void export_key(Attempt &a)
{
    mbedtls_rsa_context *ctx = loaded_key();
    // A 512-bit number takes 128 hex digits and a terminator, so 132 bytes are enough. The fill is
    // not zero, so the texts end in the right place only if the call terminates them.
    std::vector<char> mod(132, 'x');
    std::vector<char> pub(132, 'x');
    std::vector<char> pri(132, 'x');
    int r = 0;
    a.run([&] { r = rsa_export_key(ctx, mod.data(), pub.data(), pri.data(), 132); });
    // Unlike the calls that report -1, any negative value counts as failure here.
    if (r != 0) {
        EXPECT_TRUE(a.injected());
        EXPECT_LT(r, 0);
    } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(std::string(mod.data()), kMod);
        EXPECT_EQ(std::string(pub.data()), kPub);
        EXPECT_EQ(std::string(pri.data()), kPri);
    }
    rsa_key_free(ctx);
}

// The plaintext of the block tests: 100 bytes of text (two PKCS#1 blocks),
// or 128 bytes (two raw blocks, each below the modulus: first byte 0x01).
std::string rsa_plain(int mode)
{
    std::string s;
    for (int i = 0; s.size() < (mode == 1 ? 100U : 128U); ++i) {
        s.push_back(static_cast<char>('a' + i % 26));
    }
    // A raw block is used as a number without padding, so the first byte of each 64-byte block, at
    // 0 and 64, is made small. In the other mode the 100 bytes are padded: a 64-byte block carries
    // at most 64 - 11 = 53, which gives 53 + 47.
    if (mode == 0) {
        s[0] = '\x01';
        s[64] = '\x01';
    }
    return s;
}

// Gives the hex ciphertext of rsa_plain(mode) under the fallback key, made with no failure armed.
// It is the input for the decryption attempts and the expected text for raw encryption.
std::string rsa_cipher(int mode)
{
    mbedtls_rsa_context *ctx = loaded_key();
    const std::string plain = rsa_plain(mode);
    std::vector<char> out(600, '\0');
    EXPECT_EQ(rsa_tmp_encrypt_bypart(reinterpret_cast<const unsigned char *>(plain.data()),
                                     static_cast<int>(plain.size()), out.data(), 0, ctx, mode, 512),
              0);
    rsa_key_free(ctx);
    return out.data();
}

void block_encrypt(Attempt &a, int mode, bool texts)
{
    // With texts set, the tested call builds its key from the three strings itself, so those
    // allocations are failed too. ctx then stays null, which the final rsa_key_free accepts.
    mbedtls_rsa_context *ctx = texts ? nullptr : loaded_key();
    const std::string plain = rsa_plain(mode);
    std::vector<char> out(600, '\0');
    int r = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(plain.data());
    const int n = static_cast<int>(plain.size());
    a.run([&] {
        r = texts ? rsa_tmp_encrypt(in, n, out.data(), 0, kMod.c_str(), kPub.c_str(), kPri.c_str(),
                                    mode, 512)
                  : rsa_tmp_encrypt_bypart(in, n, out.data(), 0, ctx, mode, 512);
    });
    EXPECT_EQ(plain, rsa_plain(mode));
    if (!a.injected()) {
        EXPECT_EQ(r, 0);
    }
    // The blocks are encrypted in buffers on the call's stack: each
    // allocation is the crypto library's (or the key's, for key texts). It
    // gets over some refusals (its modular exponentiation redoes a copy that
    // failed when it grows the copy next), so a refused allocation may still
    // end in success; the text is then whole.
    EXPECT_TRUE(r == 0 || r == -1) << r;
    if (r == 0) {
        // Two blocks of 64 bytes at two hex digits a byte give 256.
        ASSERT_EQ(std::strlen(out.data()), 256U);
        // Raw encryption gives the same output each time and can be compared directly. PKCS#1
        // encryption padding is random, so that ciphertext is decrypted again and the plaintext
        // compared. A newly loaded key is used, since ctx is null for key texts.
        if (mode == 0) {
            EXPECT_EQ(std::string(out.data()), rsa_cipher(0));
        } else {
            mbedtls_rsa_context *k = loaded_key();
            std::vector<char> back(300, '\0');
            EXPECT_EQ(rsa_tmp_decrypt_bypart(out.data(), 256, back.data(), 300, k, 1, 512), 0);
            EXPECT_EQ(std::string(back.data()), plain);
            rsa_key_free(k);
        }
    }
    rsa_key_free(ctx);
}

// Stricter than block_encrypt about success: whenever the call returns 0, the text must match
// rsa_plain(mode) in full, even if an allocation was refused on the way. Neither plaintext
// contains a zero byte, so comparing as C strings covers all of it.
void block_decrypt(Attempt &a, int mode, bool texts)
{
    const std::string cipher = rsa_cipher(mode);
    mbedtls_rsa_context *ctx = texts ? nullptr : loaded_key();
    std::vector<char> out(300, '\0');
    int r = 0;
    const int n = static_cast<int>(cipher.size());
    a.run([&] {
        r = texts ? rsa_tmp_decrypt(cipher.c_str(), n, out.data(), 300, kMod.c_str(), kPub.c_str(),
                                    kPri.c_str(), mode, 512)
                  : rsa_tmp_decrypt_bypart(cipher.c_str(), n, out.data(), 300, ctx, mode, 512);
    });
    if (r == -1) {
        EXPECT_TRUE(a.injected());
    } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(std::string(out.data()), rsa_plain(mode));
    }
    rsa_key_free(ctx);
}

// --------------------------------------------------------- managed pair

void store_fallback_pair()
{
    fakestore::reset();
    fakestore::set_entry(kRsaCfgPub, kPub);
    fakestore::set_entry(kRsaCfgPri, kPri);
    fakestore::set_entry(kRsaCfgMod, kMod);
}

// A pair the library generated earlier, not the fallback pair: what a
// device's store holds.
const dctest::KeyPair kDevicePair{
    "86F5AE41F7BE05F745E4923344216F5601794232ABB7693DFD24DCEF507A6BFA"
    "B36CFD83F41EBEE31D4E8F838C5CD57222A555EB7EF4D4D49A105D451706857B",
    "010001",
    "1A882A1DE5EA8199BF2FD45E27C2BAF4998D912A0D001DBC860BBD337F0AD237"
    "49FBE76CA17D81098E42B0702901A195F4AFD5B6E3B5B8B461CE20C03396BB61"};

// Stores a pair that differs from the fallback pair, so a fallback written over it would show up
// in store_texts().
void store_device_pair()
{
    fakestore::reset();
    fakestore::set_entry(kRsaCfgPub, kDevicePair.pub);
    fakestore::set_entry(kRsaCfgPri, kDevicePair.pri);
    fakestore::set_entry(kRsaCfgMod, kDevicePair.mod);
}

dctest::KeyPair store_texts()
{
    // The values fill KeyPair by position: modulus, public exponent, private exponent, in the same
    // order as kDevicePair.
    return {fakestore::entry(kRsaCfgMod), fakestore::entry(kRsaCfgPub),
            fakestore::entry(kRsaCfgPri)};
}

bool same_pair(const dctest::KeyPair &a, const dctest::KeyPair &b)
{
    return a.mod == b.mod && a.pub == b.pub && a.pri == b.pri;
}

// A refresh that runs out of memory writes nothing: a stored pair stays, and
// an empty modulus entry stays empty.
void gen_keys(Attempt &a, bool stored)
{
    store_device_pair();
    // Emptying just the modulus entry makes the call generate a new pair, although both exponent
    // entries are still filled.
    if (!stored) {
        fakestore::set_entry(kRsaCfgMod, "");
    }
    const dctest::KeyPair before = store_texts();
    int r = 0;
    a.run([&] { r = http_rsa_genKeys(512); });
    if (r == -1) {
        EXPECT_TRUE(a.injected());
        EXPECT_TRUE(same_pair(store_texts(), before)) << "the store changed";
    } else {
        EXPECT_EQ(r, 0);
        if (stored) {
            EXPECT_TRUE(same_pair(store_texts(), kDevicePair)) << "the stored pair changed";
        } else {
            // The new modulus is random, so only its length can be checked: 512 / 4 = 128 hex
            // digits.
            EXPECT_EQ(fakestore::entry(kRsaCfgMod).size(), 128U);
        }
    }
}

// With a device's pair in the store, a failed allocation anywhere never
// writes the fallback pair over it. The stored pair is handed out (also
// where memory ran out in its check), else the pair current before the call
// (`warm`: the stored pair, from a first refresh), else the fallback pair.
void get_pub_key(Attempt &a, bool warm)
{
    store_device_pair();
    if (warm) {
        // Makes the device's pair current before anything is failed. The row runs in a forked
        // child, so this does not carry over to the next attempt.
        ASSERT_EQ(http_rsa_genKeys(512), 0);
    }
    const char *pub = nullptr;
    const char *mod = nullptr;
    // Not a result the checks accept, so r == 0 afterwards comes from the call itself.
    int r = -5;
    a.run([&] { r = http_rsa_getPubKey(&pub, &mod, 512); });
    EXPECT_EQ(r, 0);
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(mod, nullptr);
    EXPECT_TRUE(same_pair(store_texts(), kDevicePair)) << "the stored pair changed";
    // Both pairs share this exponent, so the check holds whichever was handed out; the modulus
    // below tells them apart.
    EXPECT_EQ(std::string(pub), kPub);
    if (warm || !a.injected()) {
        EXPECT_EQ(std::string(mod), kDevicePair.mod);
    } else {
        EXPECT_TRUE(mod == kDevicePair.mod || mod == l_mod) << mod;
    }
}

// The store holds the fallback pair itself, so the texts must be the same whether the call hands
// out the stored pair or falls back after a refusal. That is why this attempt needs no separate
// branch for an injected failure.
void get_all_key(Attempt &a)
{
    store_fallback_pair();
    const char *pub = nullptr;
    const char *mod = nullptr;
    const char *pri = nullptr;
    int r = -5;
    a.run([&] { r = http_rsa_getAllKey(&pub, &mod, &pri, 512); });
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(pub != nullptr && mod != nullptr && pri != nullptr);
    EXPECT_EQ(std::string(pub), kPub);
    EXPECT_EQ(std::string(mod), kMod);
    EXPECT_EQ(std::string(pri), kPri);
}

// The input for decryption is made with the fallback key, so it matches the pair in use here.
// Success is checked by length alone: 256 hex digits for the ciphertext, 100 characters for the
// plaintext.
void managed_crypt(Attempt &a, bool encrypt)
{
    fakestore::reset(); // the first call of the process uses the fallback pair
    const std::string plain = rsa_plain(1);
    const std::string cipher = encrypt ? std::string() : rsa_cipher(1);
    std::vector<char> out(600, '\0');
    int r = 0;
    a.run([&] {
        r = encrypt ? http_rsa_encrypt(plain.c_str(), out.data(), 0, 1)
                    : http_rsa_decrypt(cipher.c_str(), out.data(), 300, 1);
    });
    if (!a.injected()) {
        EXPECT_EQ(r, 0);
    }
    EXPECT_TRUE(r == 0 || r == -1);
    if (r == 0) {
        EXPECT_EQ(std::strlen(out.data()), encrypt ? 256U : plain.size());
    }
}

// Signs a 32-byte digest directly with mbed TLS, so rsa_verify is checked against a signature that
// libdevcrypt's own calls did not make.
std::vector<unsigned char> fallback_signature(const unsigned char *digest)
{
    mbedtls_rsa_context ctx;
    mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    EXPECT_EQ(mbedtls_mpi_read_string(&ctx.N, 16, kMod.c_str()), 0);
    EXPECT_EQ(mbedtls_mpi_read_string(&ctx.E, 16, kPub.c_str()), 0);
    EXPECT_EQ(mbedtls_mpi_read_string(&ctx.D, 16, kPri.c_str()), 0);
    // Only N, E and D are known, so P and Q are set to 1 as placeholders. This works with the
    // NO_CRT private operation; a CRT build refuses such a key, as the check in crt_neighbour.c
    // shows.
    EXPECT_EQ(mbedtls_mpi_lset(&ctx.P, 1), 0);
    EXPECT_EQ(mbedtls_mpi_lset(&ctx.Q, 1), 0);
    // Reading N directly does not set the length, so it is filled in by hand; both the signature
    // buffer and the signing call depend on it.
    ctx.len = mbedtls_mpi_size(&ctx.N);
    std::vector<unsigned char> sig(ctx.len);
    // No random generator is passed: PKCS#1 v1.5 signing is deterministic, and mbed TLS then skips
    // blinding.
    EXPECT_EQ(mbedtls_rsa_pkcs1_sign(&ctx, nullptr, nullptr, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256,
                                     32, digest, sig.data()),
              0);
    mbedtls_rsa_free(&ctx);
    return sig;
}

void verify(Attempt &a)
{
    store_fallback_pair();
    const Bytes digest = dctest::pseudo_random_bytes(32, 18);
    const std::vector<unsigned char> sig = fallback_signature(digest.data());
    int r = -5;
    a.run([&] { r = rsa_verify(digest.data(), sig.data()); });
    EXPECT_EQ(digest, dctest::pseudo_random_bytes(32, 18));
    // The result has no separate value for memory running out, so with a refusal both 0 (not
    // verified) and 1 (verified) are accepted. A clean run must verify the signature.
    if (a.injected()) {
        EXPECT_TRUE(r == 0 || r == 1) << r;
    } else {
        EXPECT_EQ(r, 1);
    }
}

// The table behind the sweep: each row becomes a test of its own, so covering another function
// means writing an attempt and adding its row here.
std::vector<Case> cases()
{
    using std::placeholders::_1;
    // The values after the attempt fill Case by position: may_keep, fresh_process, every_up_to,
    // run. With every_up_to at 300, each allocation up to there is failed in turn, and from then
    // on n grows by n / 64: 301 is followed by 305, and 6400 by 6500. The row with run 3 refuses
    // allocations n to n + 2 together.
    std::vector<Case> c = {
        {"real_padding_buf", pad_attempt<real_padding_buf>},
        {"padding_buf", pad_attempt<padding_buf>},
        {"aes_tmp_encrypt_buf_nopadding_new", encrypt_one_call},
        {"aes_tmp_decrypt_buf_nopadding_new", decrypt_one_call},
        {"aes_cbc_encrypt_intface_bypart", [](Attempt &a) { in_place(a, true); }},
        {"aes_cbc_decrypt_intface_bypart", [](Attempt &a) { in_place(a, false); }},
        {"aes_genKey", [](Attempt &a) { store_attempt(a, true); }},
        {"aes_set_KeyandIv", [](Attempt &a) { store_attempt(a, false); }},
        {"aes_argList_add", list_add},
        {"aes_enBufToFile", [](Attempt &a) { writer_attempt(a, false); }},
        {"aes_enBufToFile_ByArgList", [](Attempt &a) { writer_attempt(a, true); }},
        {"rsa_key_new", key_new},
        {"rsa_key_generate", key_generate, 0, false, 300},
        {"rsa_initial_key", initial_key},
        {"rsa_export_key", export_key},
        {"rsa_tmp_encrypt_bypart_pkcs1", [](Attempt &a) { block_encrypt(a, 1, false); }},
        {"rsa_tmp_encrypt_bypart_raw", [](Attempt &a) { block_encrypt(a, 0, false); }},
        {"rsa_tmp_encrypt_bypart_three_refusals", [](Attempt &a) { block_encrypt(a, 1, false); }, 0,
         false, 0, 3},
        {"rsa_tmp_decrypt_bypart_pkcs1", [](Attempt &a) { block_decrypt(a, 1, false); }},
        {"rsa_tmp_decrypt_bypart_raw", [](Attempt &a) { block_decrypt(a, 0, false); }},
        {"rsa_tmp_encrypt", [](Attempt &a) { block_encrypt(a, 1, true); }},
        {"rsa_tmp_decrypt", [](Attempt &a) { block_decrypt(a, 1, true); }},
        // The managed pair keeps each distinct pair it reads or makes (two
        // blocks each: the texts and their list entry) for the life of the
        // process; every attempt runs in a child forked from the test
        // process, which never makes a pair current itself.
        {"http_rsa_genKeys_stored", [](Attempt &a) { gen_keys(a, true); }, 3, true},
        {"http_rsa_genKeys_generated", [](Attempt &a) { gen_keys(a, false); }, 4, true, 300},
        {"http_rsa_getPubKey", [](Attempt &a) { get_pub_key(a, false); }, 3, true},
        {"http_rsa_getPubKey_with_a_current_pair", [](Attempt &a) { get_pub_key(a, true); }, 3,
         true},
        {"http_rsa_getAllKey", get_all_key, 3, true},
        {"http_rsa_encrypt", [](Attempt &a) { managed_crypt(a, true); }, 0, true},
        {"http_rsa_decrypt", [](Attempt &a) { managed_crypt(a, false); }, 0, true},
        {"rsa_verify", verify, 3, true},
    };
    return c;
}

class AllocFault : public testing::TestWithParam<Case> {};

// With either rule of the store for an entry that does not fit.
TEST_P(AllocFault, EveryAllocationFailingInTurn)
{
    for (const fakestore::Oversize rule : fakestore::kOversizeRules) {
        SCOPED_TRACE(fakestore::name(rule));
        // Set before the sweep, so attempts that run in forked children inherit the rule.
        fakestore::set_oversize(rule);
        dcfault::sweep(GetParam());
        // A fatal failure or a skip inside sweep() returns only from sweep(), so it has to be
        // checked here to keep the loop from going on with the next rule.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Each, AllocFault, testing::ValuesIn(cases()), dcfault::case_name);

// Checks the injector itself, on which the sweeps above rely: it must refuse exactly the chosen
// request, count every request and track the blocks handed out.
TEST(AllocFaultInjector, RefusesTheChosenAllocationOnly)
{
    if (!dcfault::available()) {
        GTEST_SKIP() << dcfault::unavailable_reason();
    }
    // Calling through a volatile pointer keeps the compiler from removing the allocations or
    // assuming their results.
    void *(*volatile alloc)(std::size_t) = &std::malloc;
    void *p[4] = {};
    const dcfault::Outcome o = dcfault::with_nth_failing(3, 1, [&] {
        for (auto &q : p) {
            q = alloc(8);
        }
    });
    EXPECT_TRUE(o.injected);
    // The refused request is counted too: two succeed, the third fails, the fourth succeeds.
    EXPECT_EQ(o.allocations, 4U);
    EXPECT_NE(p[0], nullptr);
    EXPECT_NE(p[1], nullptr);
    EXPECT_EQ(p[2], nullptr);
    EXPECT_NE(p[3], nullptr);
    // Freed before live_blocks() is called, because that call ends tracking. Three blocks were
    // handed out and one is now freed, which leaves 2; the two frees after it no longer affect the
    // count.
    std::free(p[0]);
    EXPECT_EQ(dcfault::live_blocks(), 2U);
    std::free(p[1]);
    std::free(p[3]);
}

} // namespace
