// SPDX-License-Identifier: Apache-2.0

// The library's counted cases next to raw mbed TLS from the same build, the
// same work as the timed benchmarks (bench_cbc, bench_gcm, bench_files,
// bench_rsa, managed_bench): "lib.<what>" calls libdevcrypt, "raw.<what>"
// calls the bundled mbed TLS directly on a context set up once.
//   cases_devcrypt keys <file>   # writes a 512- and a 2048-bit key for the RSA cases
#include "cases.h"

#include "data_management.h"
#include "devcrypt.h"
#include "internal/owners.h"

#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>

#include <array>
#include <memory>
#include <mutex>

namespace {

using count::bytes;
using count::kBulk;
using count::Op;
using Bytes = std::vector<unsigned char>;

aes_keybuf record(int mul, int add)
{
    aes_keybuf r{};
    for (int i = 0; i < 32; ++i) {
        r.buf[i] = static_cast<unsigned char>(i * mul + add);
    }
    return r;
}

struct Cbc {
    aes_keybuf key = record(7, 1);
    aes_keybuf iv = record(13, 5);
    Bytes plain = bytes(kBulk, 12345);
    Bytes cipher = Bytes(kBulk + 16); // the padded message of plain
    Bytes out = Bytes(kBulk + 16);
    Cbc()
    {
        int len = static_cast<int>(kBulk);
        aes_tmp_encrypt_buf_nopadding_new(plain.data(), cipher.data(), &len, &key, &iv);
    }
};

Op lib_cbc(bool enc)
{
    auto f = std::make_shared<Cbc>();
    return [f, enc] {
        int len = static_cast<int>(enc ? kBulk : kBulk + 16);
        return enc ? aes_tmp_encrypt_buf_nopadding_new(f->plain.data(), f->out.data(), &len,
                                                       &f->key, &f->iv) == 0
                   : aes_tmp_decrypt_buf_nopadding_new(f->cipher.data(), f->out.data(), &len,
                                                       &f->key, &f->iv) == 0 &&
                         len == static_cast<int>(kBulk);
    };
}

// The same call with out == in (bench_cbc's BM_SameBuffer*): each operation
// works on what the one before it left, as the timed benchmark does; the
// work per byte does not depend on the bytes.
Op lib_cbc_same(bool enc)
{
    auto f = std::make_shared<Cbc>();
    auto work = std::make_shared<Bytes>(enc ? f->plain : f->cipher);
    work->resize(kBulk + 16);
    return [f, work, enc] {
        int len = static_cast<int>(enc ? kBulk : kBulk + 16);
        return enc ? aes_tmp_encrypt_buf_nopadding_new(work->data(), work->data(), &len, &f->key,
                                                       &f->iv) == 0
                   : aes_tmp_decrypt_buf_nopadding_new(work->data(), work->data(), &len, &f->key,
                                                       &f->iv) == 0;
    };
}

struct AesContext {
    mbedtls_aes_context ctx;
    AesContext() { mbedtls_aes_init(&ctx); }
    ~AesContext() { mbedtls_aes_free(&ctx); }
    AesContext(const AesContext &) = delete;
    AesContext &operator=(const AesContext &) = delete;
};

Op raw_cbc(bool enc)
{
    auto f = std::make_shared<Cbc>();
    auto a = std::make_shared<AesContext>();
    if (enc) {
        mbedtls_aes_setkey_enc(&a->ctx, f->key.buf, 128);
    } else {
        mbedtls_aes_setkey_dec(&a->ctx, f->key.buf, 128);
    }
    return [f, a, enc] {
        unsigned char iv[16];
        std::memcpy(iv, f->iv.buf, 16);
        return mbedtls_aes_crypt_cbc(&a->ctx, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT,
                                     kBulk, iv, enc ? f->plain.data() : f->cipher.data(),
                                     f->out.data()) == 0;
    };
}

struct Gcm {
    Bytes key = bytes(16, 1), iv = bytes(12, 2), plain = bytes(kBulk, 3);
    Bytes cipher = Bytes(kBulk), back = Bytes(kBulk), tag = Bytes(16);
    Gcm()
    {
        const int len = static_cast<int>(kBulk);
        int out_len = 0;
        aes_gcm_encrypt(plain.data(), &len, key.data(), iv.data(), cipher.data(), &out_len,
                        tag.data());
    }
};

Op lib_gcm(bool enc)
{
    auto m = std::make_shared<Gcm>();
    return [m, enc] {
        const int len = static_cast<int>(kBulk);
        int out_len = 0;
        Bytes tag(16);
        return enc ? aes_gcm_encrypt(m->plain.data(), &len, m->key.data(), m->iv.data(),
                                     m->back.data(), &out_len, tag.data()) == 0
                   : aes_gcm_decrypt(m->cipher.data(), m->back.data(), len, m->key.data(),
                                     m->iv.data(), m->tag.data()) == 0;
    };
}

struct GcmContext {
    mbedtls_gcm_context ctx;
    GcmContext() { mbedtls_gcm_init(&ctx); }
    ~GcmContext() { mbedtls_gcm_free(&ctx); }
    GcmContext(const GcmContext &) = delete;
    GcmContext &operator=(const GcmContext &) = delete;
};

Op raw_gcm(bool enc)
{
    auto m = std::make_shared<Gcm>();
    auto g = std::make_shared<GcmContext>();
    mbedtls_gcm_setkey(&g->ctx, MBEDTLS_CIPHER_ID_AES, m->key.data(), 128);
    return [m, g, enc] {
        unsigned char tag[16];
        return enc ? mbedtls_gcm_crypt_and_tag(&g->ctx, MBEDTLS_GCM_ENCRYPT, kBulk, m->iv.data(),
                                               12, nullptr, 0, m->plain.data(), m->back.data(), 16,
                                               tag) == 0
                   : mbedtls_gcm_auth_decrypt(&g->ctx, kBulk, m->iv.data(), 12, nullptr, 0,
                                              m->tag.data(), 16, m->cipher.data(),
                                              m->back.data()) == 0;
    };
}

struct B64 {
    Bytes raw = bytes(kBulk, 1);
    std::vector<char> text = std::vector<char>(4 * ((kBulk + 2) / 3) + 1);
    Bytes back = Bytes(kBulk + 4);
    int text_len = 0;
    B64()
    {
        text_len = b64_encode(text.data(), static_cast<int>(text.size()), raw.data(),
                              static_cast<int>(kBulk));
    }
};

Op lib_b64(bool enc)
{
    auto d = std::make_shared<B64>();
    return [d, enc] {
        return enc ? b64_encode(d->text.data(), static_cast<int>(d->text.size()), d->raw.data(),
                                static_cast<int>(kBulk)) == d->text_len
                   : b64_decode(d->back.data(), static_cast<int>(d->back.size()), d->text.data(),
                                d->text_len) == static_cast<int>(kBulk);
    };
}

// The writers over 1 MiB split off the chunk grid, as in bench_files.
Op lib_writer(bool list)
{
    auto f = std::make_shared<Cbc>();
    auto path = std::make_shared<std::string>(count::scratch_file(list ? "list" : "file"));
    return [f, path, list] {
        const auto half = static_cast<int>(kBulk / 2 + 100);
        if (!list) {
            return aes_enBufToFile(path->c_str(), f->plain.data(), half, &f->key, &f->iv,
                                   f->plain.data() + half,
                                   static_cast<unsigned>(kBulk) - static_cast<unsigned>(half)) > 0;
        }
        aes_argNode *head = nullptr;
        const unsigned third = kBulk / 3;
        aes_argList_add(&head, f->plain.data(), third);
        aes_argList_add(&head, f->plain.data() + third, third);
        aes_argList_add(&head, f->plain.data() + std::size_t{2} * third,
                        static_cast<unsigned>(kBulk) - 2 * third);
        const bool ok = aes_enBufToFile_ByArgList(path->c_str(), &head, &f->key, &f->iv) > 0;
        aes_argList_flush(&head);
        return ok;
    };
}

// One raw CBC pass over the padded data, one encode, one write.
Op raw_writer()
{
    auto f = std::make_shared<Cbc>();
    auto path = std::make_shared<std::string>(count::scratch_file("raw"));
    auto padded = std::make_shared<Bytes>(f->plain);
    padded->insert(padded->end(), 16, 16);
    auto text = std::make_shared<std::vector<char>>(4 * ((kBulk + 16 + 2) / 3) + 1);
    return [f, path, padded, text] {
        AesContext a;
        mbedtls_aes_setkey_enc(&a.ctx, f->key.buf, 128);
        unsigned char chain[16];
        std::memcpy(chain, f->iv.buf, 16);
        mbedtls_aes_crypt_cbc(&a.ctx, MBEDTLS_AES_ENCRYPT, padded->size(), chain, padded->data(),
                              f->out.data());
        const int n = b64_encode(text->data(), static_cast<int>(text->size()), f->out.data(),
                                 static_cast<int>(padded->size()));
        std::FILE *out = std::fopen(path->c_str(), "w");
        const bool ok = out != nullptr && std::fwrite(text->data(), 1, static_cast<std::size_t>(n),
                                                      out) == static_cast<std::size_t>(n);
        return (out == nullptr || std::fclose(out) == 0) && ok;
    };
}

using KeyPtr = std::unique_ptr<mbedtls_rsa_context, int (*)(mbedtls_rsa_context *)>;

using Mpi = devcrypt::Scoped<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;

// Every RSA case, the library's and its raw peer's alike, seeds the shared
// generator over the cases' fixed source first, as a caller may (it then
// sets alreadyInit, and the library keeps that generator and never calls
// its source at its first RSA call): each count draws the same bytes, and
// the library and its peer draw the same ones.
void fixed_generator()
{
    mbedtls_ctr_drbg_init(&ctr_drbg);
    if (mbedtls_ctr_drbg_seed(&ctr_drbg, count::fixed_entropy, nullptr, nullptr, 0) != 0) {
        std::fprintf(stderr, "the generator does not seed\n");
        std::exit(2);
    }
    alreadyInit = 1;
}

std::shared_ptr<KeyPtr> load_key(int bits)
{
    fixed_generator();
    const count::KeyText t = count::key_text(bits);
    auto k = std::make_shared<KeyPtr>(rsa_key_new(), rsa_key_free);
    if (rsa_initial_key(t.n.c_str(), t.e.c_str(), t.d.c_str(), k->get()) != 0) {
        std::fprintf(stderr, "the %d-bit key does not load\n", bits);
        std::exit(2);
    }
    return k;
}

// PKCS #1 v1.5 encryption of one full block, and the private operation as
// the PKCS #1 decryption of one block.
Op lib_rsa(int bits, bool enc)
{
    auto k = load_key(bits);
    const auto len = mbedtls_rsa_get_len(k->get());
    auto in = std::make_shared<Bytes>(len - 11, 'm');
    auto hex = std::make_shared<std::vector<char>>(2 * len + 1, '\0');
    rsa_tmp_encrypt_bypart(in->data(), static_cast<int>(in->size()), hex->data(), 0, k->get(), 1,
                           bits);
    auto cipher = std::make_shared<std::string>(hex->data());
    return [k, in, hex, cipher, bits, len, enc] {
        (*hex)[0] = '\0';
        return enc ? rsa_tmp_encrypt_bypart(in->data(), static_cast<int>(in->size()), hex->data(),
                                            0, k->get(), 1, bits) == 0
                   : rsa_tmp_decrypt_bypart(cipher->c_str(), static_cast<int>(cipher->size()),
                                            hex->data(), static_cast<int>(len + 1), k->get(), 1,
                                            bits) == 0;
    };
}

// The shared generator drawn as any caller that shares it between threads
// must: one lock around each draw (the library's own draws do the same).
// PKCS #1 v1.5 padding draws its bytes one at a time, so at 512 bits the
// locks are about 2 % of an encryption; "bare" draws without them.
std::mutex draws;

int locked_draw(void *rng, unsigned char *out, std::size_t len)
{
    const std::lock_guard<std::mutex> hold(draws);
    return mbedtls_ctr_drbg_random(rng, out, len);
}

// The raw public operation (mode 0) on one full block.
Op lib_rsa_public(int bits)
{
    auto k = load_key(bits);
    const auto len = mbedtls_rsa_get_len(k->get());
    auto in = std::make_shared<Bytes>(len, 0);
    (*in)[len - 1] = 'm';
    auto hex = std::make_shared<std::vector<char>>(2 * len + 1, '\0');
    return [k, in, hex, bits] {
        (*hex)[0] = '\0';
        return rsa_tmp_encrypt_bypart(in->data(), static_cast<int>(in->size()), hex->data(), 0,
                                      k->get(), 0, bits) == 0;
    };
}

Op raw_rsa_public(int bits)
{
    auto k = load_key(bits);
    const auto len = mbedtls_rsa_get_len(k->get());
    auto in = std::make_shared<Bytes>(len, 0);
    (*in)[len - 1] = 'm';
    auto out = std::make_shared<Bytes>(len);
    return [k, in, out] { return mbedtls_rsa_public(k->get(), in->data(), out->data()) == 0; };
}

Op raw_rsa(int bits, bool enc, bool bare = false)
{
    auto *const draw = bare ? mbedtls_ctr_drbg_random : locked_draw;
    auto k = load_key(bits);
    const auto len = mbedtls_rsa_get_len(k->get());
    auto in = std::make_shared<Bytes>(len - 11, 'm');
    auto c = std::make_shared<Bytes>(len);
    auto out = std::make_shared<Bytes>(len);
    mbedtls_rsa_pkcs1_encrypt(k->get(), mbedtls_ctr_drbg_random, &ctr_drbg, MBEDTLS_RSA_PUBLIC,
                              in->size(), in->data(), c->data());
    return [k, in, c, out, len, enc, draw] {
        std::size_t olen = 0;
        return enc ? mbedtls_rsa_pkcs1_encrypt(k->get(), draw, &ctr_drbg, MBEDTLS_RSA_PUBLIC,
                                               in->size(), in->data(), out->data()) == 0
                   : mbedtls_rsa_pkcs1_decrypt(k->get(), draw, &ctr_drbg, MBEDTLS_RSA_PRIVATE,
                                               &olen, c->data(), out->data(), len - 11) == 0;
    };
}

// http_rsa_getPubKey(512) with the pair already in the store
// ($DEVCRYPT_STORE_DIR, filled by "keys"), and the three store reads it
// stands on.
Op lib_getpubkey()
{
    return [] {
        const char *pub = nullptr;
        const char *mod = nullptr;
        return http_rsa_getPubKey(&pub, &mod, 512) == 0 && mod != l_mod;
    };
}

Op store_reads()
{
    return [] {
        std::array<char, 129> pub{}, pri{}, mod{};
        return get_config_data(419, pub.data(), 129) >= 0 &&
               get_config_data(420, pri.data(), 129) >= 0 &&
               get_config_data(421, mod.data(), 129) >= 0;
    };
}

const count::Case kCases[] = {
    {"lib.cbc-encrypt", kBulk, [] { return lib_cbc(true); }},
    {"raw.cbc-encrypt", kBulk, [] { return raw_cbc(true); }},
    {"lib.cbc-decrypt", kBulk, [] { return lib_cbc(false); }},
    {"raw.cbc-decrypt", kBulk, [] { return raw_cbc(false); }},
    {"lib.cbc-encrypt-same", kBulk, [] { return lib_cbc_same(true); }},
    {"lib.cbc-decrypt-same", kBulk, [] { return lib_cbc_same(false); }},
    {"lib.gcm-encrypt", kBulk, [] { return lib_gcm(true); }},
    {"raw.gcm-encrypt", kBulk, [] { return raw_gcm(true); }},
    {"lib.gcm-decrypt", kBulk, [] { return lib_gcm(false); }},
    {"raw.gcm-decrypt", kBulk, [] { return raw_gcm(false); }},
    {"lib.base64-encode", kBulk, [] { return lib_b64(true); }},
    {"lib.base64-decode", kBulk, [] { return lib_b64(false); }},
    {"lib.file-writer", kBulk, [] { return lib_writer(false); }},
    {"lib.list-writer", kBulk, [] { return lib_writer(true); }},
    {"raw.file-writer", kBulk, [] { return raw_writer(); }},
    {"raw.list-writer", kBulk, [] { return raw_writer(); }},
    {"lib.rsa512-private", 0, [] { return lib_rsa(512, false); }},
    {"raw.rsa512-private", 0, [] { return raw_rsa(512, false); }},
    {"lib.rsa2048-private", 0, [] { return lib_rsa(2048, false); }},
    {"raw.rsa2048-private", 0, [] { return raw_rsa(2048, false); }},
    {"lib.rsa512-encrypt", 0, [] { return lib_rsa(512, true); }},
    {"raw.rsa512-encrypt", 0, [] { return raw_rsa(512, true); }},
    {"lib.rsa2048-encrypt", 0, [] { return lib_rsa(2048, true); }},
    {"raw.rsa2048-encrypt", 0, [] { return raw_rsa(2048, true); }},
    {"lib.rsa512-public", 0, [] { return lib_rsa_public(512); }},
    {"raw.rsa512-public", 0, [] { return raw_rsa_public(512); }},
    {"lib.rsa2048-public", 0, [] { return lib_rsa_public(2048); }},
    {"raw.rsa2048-public", 0, [] { return raw_rsa_public(2048); }},
    {"bare.rsa512-encrypt", 0, [] { return raw_rsa(512, true, true); }},
    {"bare.rsa2048-encrypt", 0, [] { return raw_rsa(2048, true, true); }},
    {"lib.getpubkey512-stored", 0, lib_getpubkey},
    {"raw.getpubkey512-stored", 0, store_reads},
};

// A 512- and a 2048-bit key as "<bits> <N> <E> <D> <P> <Q>" lines, and a
// 512-bit pair in the store, so that every counted run starts from the same
// keys.
int write_keys(const char *path)
{
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        std::perror(path);
        return 1;
    }
    for (const int bits : {512, 2048}) {
        KeyPtr k(rsa_key_generate(bits), rsa_key_free);
        const auto size = static_cast<std::size_t>(bits / 4 + 4);
        std::string n(size, '\0'), e(size, '\0'), d(size, '\0');
        if (!k ||
            rsa_export_key(k.get(), n.data(), e.data(), d.data(), static_cast<int>(size)) != 0) {
            std::fprintf(stderr, "no %d-bit key\n", bits);
            return 1;
        }
        // The primes of the generated context, as the library's build holds
        // them (the library exports N, E and D only).
        std::string p(size, '\0'), q(size, '\0');
        Mpi mp, mq;
        std::size_t plen = 0, qlen = 0;
        if (mbedtls_rsa_export(k.get(), nullptr, mp.get(), mq.get(), nullptr, nullptr) != 0 ||
            mbedtls_mpi_write_string(mp.get(), 16, p.data(), size, &plen) != 0 ||
            mbedtls_mpi_write_string(mq.get(), 16, q.data(), size, &qlen) != 0) {
            std::fprintf(stderr, "no primes of the %d-bit key\n", bits);
            return 1;
        }
        std::fprintf(f, "%d %s %s %s %s %s\n", bits, n.c_str(), e.c_str(), d.c_str(), p.c_str(),
                     q.c_str());
    }
    const char *pub = nullptr;
    const char *mod = nullptr;
    const bool stored = http_rsa_getPubKey(&pub, &mod, 512) == 0 && mod != l_mod;
    return std::fclose(f) == 0 && stored ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "keys") == 0) {
        return write_keys(argv[2]);
    }
    return count::run(kCases, argc, argv);
}
