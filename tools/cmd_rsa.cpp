// devcrypt rsa ...: key pairs, RSA over hex text, the managed pair and
// signatures.
#include "commands.h"
#include "data_management.h"
#include "tool_io.h"

#include "internal/devcrypt_internal.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tool {

namespace {

constexpr std::size_t kRsaInputMax = std::size_t{1024} * 1024;
constexpr int kManagedBits = 512;
// The block encryption keeps a block's hex text in 1024 characters.
constexpr int kMaxBits = 4088;

struct RsaKeyOptions {
    std::string mod;
    std::string pub;
    std::string pri;
    std::string key_file;
    bool managed = false;
    ~RsaKeyOptions() { wipe_string(pri); }
};

// Key texts of one command, checked to be hex numbers. pri may be empty
// where only the public half is needed.
struct RsaKey {
    std::string mod;
    std::string pub;
    std::string pri;
    int bits = 0; // 8 x the modulus length in bytes
    ~RsaKey() { wipe_string(pri); }
};

int modulus_bits(const std::string &mod)
{
    const auto first = mod.find_first_not_of('0');
    if (first == std::string::npos) {
        return 0;
    }
    const std::size_t digits = mod.size() - first;
    return static_cast<int>((digits + 1) / 2 * 8);
}

void check_key_text(const std::string &text, const char *what)
{
    if (text.empty() || !is_hex_text(text)) {
        usage_error(std::string(what) + ": not a hexadecimal key text");
    }
}

void finish_key(RsaKey &k, bool need_private)
{
    check_key_text(k.mod, "modulus");
    if (k.pub.empty()) {
        k.pub = "010001";
    }
    check_key_text(k.pub, "public exponent");
    if (need_private) {
        if (k.pri.empty()) {
            usage_error("this needs the private exponent (--pri or a key file with pri = HEX)");
        }
        check_key_text(k.pri, "private exponent");
    } else if (!k.pri.empty()) {
        check_key_text(k.pri, "private exponent");
    }
    k.bits = modulus_bits(k.mod);
    if (k.bits < 128 || k.bits > kMaxBits) {
        usage_error("modulus: " + std::to_string(k.bits) + " bits; 128 to 4088 bits are supported");
    }
}

// The managed pair as the library holds it (stored pair, a new one, or the
// fallback pair).
void load_managed(RsaKey &k)
{
    const char *pub = nullptr;
    const char *mod = nullptr;
    const char *pri = nullptr;
    http_rsa_getAllKey(&pub, &mod, &pri, kManagedBits);
    k.mod = mod != nullptr ? mod : "";
    k.pub = pub != nullptr ? pub : "";
    k.pri = pri != nullptr ? pri : "";
    finish_key(k, false);
    if (k.bits != kManagedBits) {
        fail("the managed pair has a " + std::to_string(k.bits) +
             "-bit modulus; the managed calls work on 512-bit pairs");
    }
}

// Fills k from the options; returns false for --managed (k then holds the
// managed pair's texts).
bool load_key(RsaKeyOptions &o, RsaKey &k, bool need_private)
{
    const int sources = (o.mod.empty() && o.pub.empty() && o.pri.empty() ? 0 : 1) +
                        (o.key_file.empty() ? 0 : 1) + (o.managed ? 1 : 0);
    if (sources == 0) {
        usage_error("no key given: use --key-file FILE, --mod/--pub/--pri or --managed");
    }
    if (sources > 1) {
        usage_error("give only one of --key-file, --mod/--pub/--pri and --managed");
    }
    if (o.managed) {
        load_managed(k);
        return false;
    }
    if (!o.key_file.empty()) {
        const KeyFile file(o.key_file);
        for (auto [name, dst] : {std::pair{"mod", &k.mod}, {"pub", &k.pub}, {"pri", &k.pri}}) {
            if (const std::string *v = file.get(name)) {
                *dst = *v;
            }
        }
        if (k.mod.empty()) {
            usage_error(o.key_file + ": needs the line mod = HEX");
        }
    } else {
        k.mod = o.mod;
        k.pub = o.pub;
        k.pri = o.pri;
    }
    finish_key(k, need_private);
    return true;
}

void add_key_options(CLI::App *sub, RsaKeyOptions &o, bool allow_managed)
{
    sub->add_option("--key-file", o.key_file,
                    "key file with lines mod = HEX, pub = HEX and (for private use) pri = HEX, "
                    "as written by 'rsa genkey'")
        ->type_name("FILE");
    sub->add_option("--mod", o.mod, "modulus text (hex)")->type_name("HEX");
    sub->add_option("--pub", o.pub, "public exponent text (hex; default 010001)")->type_name("HEX");
    sub->add_option("--pri", o.pri, "private exponent text (hex; prefer --key-file)")
        ->type_name("HEX");
    if (allow_managed) {
        sub->add_flag("--managed", o.managed,
                      "use the managed key pair of the configuration store (512 bits)");
    }
}

int parse_mode(const std::string &mode)
{
    if (mode == "pkcs1") {
        return 1;
    }
    if (mode == "raw") {
        return 0;
    }
    usage_error("--mode: pkcs1 or raw");
}

std::string read_text(const std::string &path)
{
    auto data = read_all(path, kRsaInputMax * 4);
    std::string text(
        trim(std::string_view(reinterpret_cast<const char *>(data.data()), data.size())));
    mbedtls_platform_zeroize(data.data(), data.size());
    return text;
}

// ------------------------------------------------------------------ genkey

struct GenkeyOptions {
    int bits = 2048;
    std::string output = "-";
};

void run_genkey(const GenkeyOptions &o)
{
    if (o.bits < 512 || o.bits > kMaxBits || o.bits % 8 != 0) {
        usage_error("--bits: a multiple of 8 from 512 to 4088");
    }
    const devcrypt::RsaKeyPtr ctx(rsa_key_generate(o.bits));
    if (!ctx) {
        fail("key generation failed");
    }
    const auto size = static_cast<std::size_t>(o.bits) / 4 + 4;
    devcrypt::WipedHeap mod = devcrypt::WipedHeap::alloc(size);
    devcrypt::WipedHeap pub = devcrypt::WipedHeap::alloc(size);
    devcrypt::WipedHeap pri = devcrypt::WipedHeap::alloc(size);
    if (!mod || !pub || !pri) {
        fail("out of memory");
    }
    if (rsa_export_key(ctx.get(), mod.get<char>(), pub.get<char>(), pri.get<char>(),
                       static_cast<int>(size)) != 0) {
        fail("cannot export the new key");
    }
    std::string text = "# RSA key pair, " + std::to_string(o.bits) +
                       " bits\nmod = " + mod.get<char>() + "\npub = " + pub.get<char>() +
                       "\npri = " + pri.get<char>() + "\n";
    Output out(o.output, true);
    out.write(text);
    wipe_string(text);
    out.commit();
}

// ---------------------------------------------------------- encrypt/decrypt

struct CryptOptions {
    RsaKeyOptions key;
    std::string mode = "pkcs1";
    std::string input = "-";
    std::string output = "-";
};

void run_rsa_encrypt(CryptOptions &o)
{
    const int mode = parse_mode(o.mode);
    RsaKey k;
    const bool own_key = load_key(o.key, k, false);
    const auto data = read_all(o.input, kRsaInputMax);
    const std::size_t key_bytes = static_cast<std::size_t>(k.bits / 8);
    const std::size_t per_block = mode == 1 ? key_bytes - 11 : key_bytes;
    if (mode == 0 && data.size() % key_bytes != 0) {
        fail("raw mode encrypts whole blocks: the input must be a multiple of " +
             std::to_string(key_bytes) + " bytes");
    }
    const std::size_t blocks = (data.size() + per_block - 1) / per_block;
    std::vector<char> out(blocks * 2 * key_bytes + 1, '\0');
    int rc = 0;
    if (own_key) {
        rc = rsa_tmp_encrypt(data.data(), static_cast<int>(data.size()), out.data(),
                             static_cast<int>(out.size()), k.mod.c_str(), k.pub.c_str(),
                             k.pri.empty() ? "00" : k.pri.c_str(), mode, k.bits);
    } else {
        // The managed calls take a NUL-terminated text.
        if (std::memchr(data.data(), 0, data.size()) != nullptr) {
            fail("--managed encrypts text: the input holds a NUL byte");
        }
        std::string text(data.begin(), data.end());
        rc = http_rsa_encrypt(text.c_str(), out.data(), static_cast<int>(out.size()), mode);
        wipe_string(text);
    }
    mbedtls_platform_zeroize(const_cast<unsigned char *>(data.data()), data.size());
    if (rc != 0) {
        fail(mode == 0 ? "RSA encryption failed (raw blocks must be below the modulus)"
                       : "RSA encryption failed");
    }
    Output dst(o.output);
    dst.write(std::string_view(out.data(), std::strlen(out.data())));
    dst.write(std::string_view("\n"));
    dst.commit();
}

void run_rsa_decrypt(CryptOptions &o)
{
    const int mode = parse_mode(o.mode);
    RsaKey k;
    const bool own_key = load_key(o.key, k, true);
    const std::string text = read_text(o.input);
    const std::size_t key_bytes = static_cast<std::size_t>(k.bits / 8);
    if (!is_hex_text(text)) {
        fail(display_name(o.input, false) + ": not hexadecimal ciphertext");
    }
    if (text.size() % (2 * key_bytes) != 0) {
        fail(display_name(o.input, false) + ": the ciphertext is not a whole number of " +
             std::to_string(2 * key_bytes) + "-digit blocks");
    }
    if (k.bits < 512) {
        fail("decryption needs a modulus of at least 512 bits");
    }
    const std::size_t size = text.size() / 2 + key_bytes + 1;
    devcrypt::WipedHeap out = devcrypt::WipedHeap::alloc(size);
    if (!out) {
        fail("out of memory");
    }
    int rc = 0;
    if (own_key) {
        rc = rsa_tmp_decrypt(text.c_str(), static_cast<int>(text.size()), out.get<char>(),
                             static_cast<int>(size), k.mod.c_str(), k.pub.c_str(), k.pri.c_str(),
                             mode, k.bits);
    } else {
        rc = http_rsa_decrypt(text.c_str(), out.get<char>(), static_cast<int>(size), mode);
    }
    if (rc != 0) {
        fail("RSA decryption failed: wrong key or damaged ciphertext");
    }
    Output dst(o.output);
    dst.write(std::string_view(out.get<char>(), strnlen(out.get<char>(), size)));
    dst.commit();
}

// ------------------------------------------------------------------ pubkey

struct PubkeyOptions {
    int bits = kManagedBits;
    std::string output = "-";
};

void run_pubkey(const PubkeyOptions &o)
{
    if (o.bits < 512 || o.bits > kMaxBits || o.bits % 8 != 0) {
        usage_error("--bits: a multiple of 8 from 512 to 4088");
    }
    const char *pub = nullptr;
    const char *mod = nullptr;
    http_rsa_getPubKey(&pub, &mod, o.bits);
    if (pub == nullptr || mod == nullptr) {
        fail("no public key available");
    }
    Output out(o.output);
    out.write("mod = " + std::string(mod) + "\npub = " + std::string(pub) + "\n");
    out.commit();
}

// -------------------------------------------------------------- signatures

struct DigestOptions {
    std::string digest_hex;
    std::string file;
};

std::array<unsigned char, 32> get_digest(const DigestOptions &o)
{
    std::array<unsigned char, 32> digest{};
    if (o.digest_hex.empty() == o.file.empty()) {
        usage_error("give one of --digest HEX (SHA-256, 64 hex digits) and --file FILE");
    }
    if (!o.digest_hex.empty()) {
        const auto d = parse_hex(o.digest_hex, "--digest");
        if (d.size() != digest.size()) {
            usage_error("--digest: expected a SHA-256 digest, 64 hex digits");
        }
        std::copy(d.begin(), d.end(), digest.begin());
        return digest;
    }
    InputStream in({o.file});
    std::vector<unsigned char> piece(std::size_t{64} * 1024);
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    int rc = mbedtls_sha256_starts_ret(&sha, 0);
    for (;;) {
        const std::size_t n = in.read(piece);
        if (rc == 0 && n > 0) {
            rc = mbedtls_sha256_update_ret(&sha, piece.data(), n);
        }
        if (n < piece.size()) {
            break;
        }
    }
    if (rc == 0) {
        rc = mbedtls_sha256_finish_ret(&sha, digest.data());
    }
    mbedtls_sha256_free(&sha);
    if (rc != 0) {
        fail("SHA-256 failed");
    }
    return digest;
}

// A signature as hex text (either case) or, from a file, as raw bytes.
std::vector<unsigned char> get_signature(const std::string &hex, const std::string &file)
{
    if (hex.empty() == file.empty()) {
        usage_error("give one of --sig HEX and --sig-file FILE");
    }
    if (!hex.empty()) {
        return parse_hex(hex, "--sig");
    }
    auto data = read_all(file, 4096);
    const std::string_view text =
        trim(std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
    if (!text.empty() && is_hex_text(text) && text.size() % 2 == 0) {
        return parse_hex(text, "--sig-file");
    }
    return data;
}

struct VerifyOptions {
    DigestOptions digest;
    std::string sig_hex;
    std::string sig_file;
};

void run_verify(const VerifyOptions &o)
{
    const auto digest = get_digest(o.digest);
    const auto sig = get_signature(o.sig_hex, o.sig_file);
    // The check reads as many signature bytes as the stored modulus has: a
    // signature of another length is refused here, and the buffer is large
    // enough for any supported key.
    std::array<char, 2048> mod{};
    if (get_config_data(421, mod.data(), static_cast<int>(mod.size())) == 0) {
        mod.back() = '\0';
        const int bits = modulus_bits(std::string(mod.data()));
        if (std::strlen(mod.data()) >= 2 && sig.size() * 8 != static_cast<std::size_t>(bits)) {
            fail("signature not valid: " + std::to_string(sig.size()) +
                 " bytes, the stored key needs " + std::to_string(bits / 8));
        }
    }
    std::vector<unsigned char> padded(kMaxBits / 8 + 1, 0);
    std::copy_n(sig.begin(), std::min(sig.size(), padded.size()), padded.begin());
    if (rsa_verify(digest.data(), padded.data()) != 1) {
        fail("signature not valid for the stored key pair");
    }
    std::puts("signature valid");
}

#ifdef DEVCRYPT_TOOL_SIGN
struct SignOptions {
    RsaKeyOptions key;
    DigestOptions digest;
    std::string output = "-";
};

// PKCS #1 v1.5 signature over a SHA-256 digest with the private exponent,
// straight through mbed TLS (the library only checks signatures). Like the
// library's key contexts, the key is N, E, D with P = Q = 1.
void run_sign(SignOptions &o)
{
    RsaKey k;
    if (load_key(o.key, k, true)) {
        // own key: texts are checked by load_key
    } else if (k.pri.empty()) {
        fail("the managed pair has no private exponent");
    }
    const auto digest = get_digest(o.digest);
    devcrypt::RsaContext rsa(MBEDTLS_RSA_PKCS_V15, 0);
    mbedtls_rsa_context *ctx = rsa.get();
    int rc = mbedtls_mpi_read_string(&ctx->N, 16, k.mod.c_str());
    rc |= mbedtls_mpi_read_string(&ctx->E, 16, k.pub.c_str());
    rc |= mbedtls_mpi_read_string(&ctx->D, 16, k.pri.c_str());
    rc |= mbedtls_mpi_read_string(&ctx->P, 16, "1");
    rc |= mbedtls_mpi_read_string(&ctx->Q, 16, "1");
    if (rc != 0) {
        fail("cannot load the key texts");
    }
    ctx->len = mbedtls_mpi_size(&ctx->N);

    mbedtls_entropy_context entropy_ctx;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy_ctx);
    mbedtls_ctr_drbg_init(&drbg);
    static constexpr unsigned char pers[] = "devcrypt sign";
    rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy_ctx, pers, sizeof pers - 1);
    std::vector<unsigned char> sig(ctx->len);
    if (rc == 0) {
        rc = mbedtls_rsa_pkcs1_sign(ctx, mbedtls_ctr_drbg_random, &drbg, MBEDTLS_RSA_PRIVATE,
                                    MBEDTLS_MD_SHA256, 32, digest.data(), sig.data());
    }
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy_ctx);
    if (rc != 0) {
        fail("signing failed (code " + std::to_string(rc) + ")");
    }
    Output out(o.output);
    out.write(to_upper_hex(sig) + "\n");
    out.commit();
}
#endif

void add_digest_options(CLI::App *sub, DigestOptions &o)
{
    sub->add_option("--digest", o.digest_hex, "SHA-256 digest of the signed data, 64 hex digits")
        ->type_name("HEX");
    sub->add_option("--file", o.file, "the signed data; its SHA-256 digest is computed")
        ->type_name("FILE");
}

} // namespace

void add_rsa_commands(CLI::App &app, Action &action)
{
    auto *rsa = app.add_subcommand("rsa", "RSA: key pairs, encryption to upper-case hex text, the "
                                          "managed pair, signatures");
    rsa->require_subcommand(1);
    rsa->footer("Example:\n  devcrypt rsa genkey --bits 1024 -o peer.key\n"
                "  echo -n hello | devcrypt rsa encrypt --key-file peer.key");
    {
        auto o = std::make_shared<GenkeyOptions>();
        auto *sub = rsa->add_subcommand("genkey", "Generate a key pair (public exponent 65537) and "
                                                  "write its three key texts");
        sub->add_option("--bits", o->bits,
                        "key size, a multiple of 8 from 512 to 4088 (default "
                        "2048)");
        sub->add_option("-o,--output", o->output,
                        "key file (created with mode 0600), - for standard output (default)")
            ->type_name("OUT");
        sub->footer("Example:\n  devcrypt rsa genkey --bits 1024 -o peer.key\n\n"
                    "The output holds the lines  mod = HEX,  pub = HEX  and  pri = HEX; the pri "
                    "line is\nsecret. Without it the file is a public key for --key-file.");
        sub->callback([o, &action] { action = [o] { run_genkey(*o); }; });
    }
    for (const bool decrypt : {false, true}) {
        auto o = std::make_shared<CryptOptions>();
        auto *sub = rsa->add_subcommand(
            decrypt ? "decrypt" : "encrypt",
            decrypt ? "Decrypt upper- or lower-case hex ciphertext with the private key"
                    : "Encrypt bytes with the public key into upper-case hex text, block by block");
        sub->add_option("input", o->input, "input file, - for standard input (default)")
            ->type_name("FILE");
        sub->add_option("-o,--output", o->output, "output file, - for standard output (default)")
            ->type_name("OUT");
        sub->add_option("--mode", o->mode, "pkcs1 (PKCS #1 v1.5, default) or raw")
            ->type_name("MODE");
        add_key_options(sub, o->key, true);
        if (decrypt) {
            sub->footer("Examples:\n  devcrypt rsa decrypt msg.hex --key-file peer.key\n"
                        "  devcrypt rsa decrypt msg.hex --managed\n\n"
                        "Each decrypted block ends at its first zero byte (the library returns "
                        "text).");
            sub->callback([o, &action] { action = [o] { run_rsa_decrypt(*o); }; });
        } else {
            sub->footer("Examples:\n  echo -n hello | devcrypt rsa encrypt --key-file peer.key\n"
                        "  devcrypt rsa encrypt note.txt --managed -o note.hex\n\n"
                        "pkcs1 takes up to (key bytes - 11) bytes per block; raw takes whole "
                        "key-size blocks.");
            sub->callback([o, &action] { action = [o] { run_rsa_encrypt(*o); }; });
        }
    }
    {
        auto o = std::make_shared<PubkeyOptions>();
        auto *sub = rsa->add_subcommand(
            "pubkey", "Print the managed pair's public half (loading, making or falling back to a "
                      "pair as the library does)");
        sub->add_option("--bits", o->bits,
                        "key size (default 512; any other size makes and "
                        "stores a new pair on every call)");
        sub->add_option("-o,--output", o->output, "output file, - for standard output (default)")
            ->type_name("OUT");
        sub->footer("Example:\n  devcrypt --store /tmp/store rsa pubkey -o device.pub");
        sub->callback([o, &action] { action = [o] { run_pubkey(*o); }; });
    }
    {
        auto o = std::make_shared<VerifyOptions>();
        auto *sub = rsa->add_subcommand(
            "verify", "Check a PKCS #1 v1.5 SHA-256 signature against the stored key pair; exit "
                      "code 0 when valid, 1 when not");
        add_digest_options(sub, o->digest);
        sub->add_option("--sig", o->sig_hex, "the signature in hex")->type_name("HEX");
        sub->add_option("--sig-file", o->sig_file,
                        "file with the signature (hex text or raw bytes)")
            ->type_name("FILE");
        sub->footer("Example:\n  devcrypt --store /tmp/store rsa verify --file firmware.bin "
                    "--sig-file firmware.sig");
        sub->callback([o, &action] { action = [o] { run_verify(*o); }; });
    }
#ifdef DEVCRYPT_TOOL_SIGN
    {
        auto o = std::make_shared<SignOptions>();
        auto *sub = rsa->add_subcommand(
            "sign", "Make a PKCS #1 v1.5 SHA-256 signature with a private exponent, to try "
                    "'rsa verify' (host tool only)");
        add_digest_options(sub, o->digest);
        add_key_options(sub, o->key, true);
        sub->add_option("-o,--output", o->output,
                        "signature file (hex text), - for standard output (default)")
            ->type_name("OUT");
        sub->footer("Example:\n  devcrypt --store /tmp/store rsa sign --file firmware.bin "
                    "--managed -o firmware.sig");
        sub->callback([o, &action] { action = [o] { run_sign(*o); }; });
    }
#endif
}

} // namespace tool
