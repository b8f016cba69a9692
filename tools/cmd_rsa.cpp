// SPDX-License-Identifier: Apache-2.0

// devcrypt rsa ...: key pairs, RSA over hex text, the managed pair and
// signatures.
#include "commands.h"
#include "common.h"
#include "data_management.h"
#include "input.h"
#include "key_files.h"
#include "output.h"
#include "progress.h"
#include "stored_pair.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tool {

namespace {

// Cap of 1 MiB on the text to encrypt; read_text allows four times as much for ciphertext, because
// hex doubles each byte and padding adds more. At 512 bits a full input makes 19785 blocks of 128
// digits, about 2.5 million characters, which fits below the 4 MiB limit.
constexpr std::size_t kRsaInputMax = std::size_t{1024} * 1024;
constexpr int kManagedBits = 512;
// The block encryption keeps a block's hex text in 1024 characters.
constexpr int kMaxBits = 4088;

// The raw command-line values of one key source. add_key_options binds the options to these fields
// by reference, so the object has to outlive parsing; load_key turns it into a checked RsaKey.
struct RsaKeyOptions {
    std::string mod;
    std::string pub;
    WipedString pri;
    std::string key_file;
    bool managed = false;
    bool allow_fallback = false;
};

// Key texts of one command, checked to be hex numbers. pri may be empty
// where only the public half is needed.
struct RsaKey {
    std::string mod;
    std::string pub;
    WipedString pri;
    int bits = 0; // 8 x the modulus length in bytes
};

// Rejects an empty text as well as a non-hex one. The callers go on to measure and use the text
// without another test, so they rely on usage_error not returning.
void check_key_text(const std::string &text, const std::string &what)
{
    if (text.empty() || !is_hex_text(text)) {
        usage_error(what + ": not a hexadecimal key text");
    }
}

// The lower bound keeps the block arithmetic in run_rsa_encrypt valid: 128 bits are 16 bytes,
// which leaves 5 for text after the 11 bytes of PKCS #1 padding. At the upper bound, 4088 bits are
// 511 bytes or 1022 hex digits, so a block still fits its 1024 characters with a terminator.
void check_bits(const RsaKey &k)
{
    if (k.bits < 128 || k.bits > kMaxBits) {
        usage_error("modulus: " + std::to_string(k.bits) + " bits; 128 to 4088 bits are supported");
    }
}

// ------------------------------------------------------------ managed pair

bool is_fallback(const char *mod)
{
    // A null modulus counts as not the fallback, so callers may pass a library result before they
    // test it for null. The comparison is exact, including the case of the hex digits.
    return mod != nullptr && std::strcmp(mod, l_mod) == 0;
}

// Why the managed pair is the fallback pair: an entry the store cannot give,
// the fallback pair in the store, or a failed write of a new pair.
std::string fallback_cause(const StoredPair &stored)
{
    // The causes are tested from the most specific down. The last return is reached by
    // elimination: the store was readable and did not hold the fallback, so storing a new pair is
    // what went wrong.
    if (!stored.unreadable().empty()) {
        return "the store's " + stored.unreadable();
    }
    if (is_fallback(stored.mod().c_str())) {
        return "the store holds the published fallback pair";
    }
    return "a new pair cannot be written to the store";
}

// The managed pair is the fallback pair, whose private half is published
// with the source: refused unless --allow-fallback, then a warning.
void check_fallback(const char *mod, const StoredPair &stored, bool allow)
{
    if (!is_fallback(mod)) {
        return;
    }
    const std::string why = fallback_cause(stored);
    // fail does not return, so the warning below is printed only when the caller has opted in;
    // after it the command goes on with the fallback pair.
    if (!allow) {
        fail(why + "; the managed pair would be the published fallback pair (--allow-fallback "
                   "uses it)");
    }
    warn(why + "; using the published fallback pair, whose private half is in the source");
}

// A stored pair the library would not reuse as it is: one of another size
// than 512 bits, or texts that are not one pair (the library replaces both
// with a new pair). The managed calls refuse it rather than replace it.
void refuse_unusable(const StoredPair &stored)
{
    // Must run before the library is asked for the pair, since that call is what would replace an
    // unusable one. An unreadable or empty store passes, because there is no stored pair to lose.
    if (!stored.unreadable().empty() || stored.empty()) {
        return; // the library's fallback and first-pair rules apply
    }
    stored.require_512_pair("the managed calls work on a 512-bit pair ('rsa pubkey --force' "
                            "makes a new one)");
}

// The managed pair as the library holds it (the stored pair or a new one).
void load_managed(RsaKey &k, bool allow_fallback)
{
    // A snapshot of the store from before the library call, which may itself write a pair.
    // check_fallback later explains the outcome from this earlier state.
    const StoredPair stored;
    refuse_unusable(stored);
    const char *pub = nullptr;
    const char *mod = nullptr;
    const char *pri = nullptr;
    // Hands back three pointers, each of which is tested for null before it is copied. A null
    // modulus becomes an empty text and is refused by check_key_text; a null exponent stays empty
    // in k, and run_sign tests for a missing private one itself.
    http_rsa_getAllKey(&pub, &mod, &pri, kManagedBits);
    check_fallback(mod, stored, allow_fallback);
    k.mod = mod != nullptr ? mod : "";
    k.pub = pub != nullptr ? pub : "";
    k.pri.s = pri != nullptr ? pri : "";
    check_key_text(k.mod, "the managed modulus");
    k.bits = modulus_bits(k.mod);
    // modulus_bits counts whole bytes, so 512 here means a modulus of 64 bytes. Block sizes in the
    // encrypt and decrypt commands are computed from this value, while the managed library calls
    // are not told any size.
    if (k.bits != kManagedBits) {
        fail("the managed pair has a " + std::to_string(k.bits) +
             "-bit modulus; the managed calls work on 512-bit pairs");
    }
}

// ------------------------------------------------------------ key options

// Fills k from the options; returns false for --managed (k then holds the
// managed pair's texts).
bool load_key(RsaKeyOptions &o, RsaKey &k, bool need_private)
{
    // This branch ignores need_private and skips check_bits, as load_managed has its own size
    // rule. The false result tells the encrypt and decrypt commands to use the http_rsa calls,
    // which take no key texts.
    if (o.managed) {
        load_managed(k, o.allow_fallback);
        return false;
    }
    if (!o.key_file.empty()) {
        RsaTexts texts;
        std::map<std::string, std::string> where;
        // Besides the texts this fills where, which maps mod, pub and pri to a description of
        // their origin, used as the start of the error messages below.
        read_rsa_key_file(o.key_file, texts, where);
        k.mod = texts.mod.s;
        k.pub = texts.pub.s;
        k.pri.s = texts.pri.s;
        // Tested before the format check, so that a public key file gets a message about the
        // missing private key and not one about a malformed text.
        if (need_private && k.pri.s.empty()) {
            usage_error(where["pri"] + ": a public key; this needs the private key (a line "
                                       "pri = HEX, or a private PEM or DER key)");
        }
        // The pointers refer to the fields of k, so nothing is copied. The modulus is checked even
        // when empty, which makes it mandatory; an empty pub or pri is skipped, because pub has a
        // default and a needed pri was tested above.
        for (auto [name, text] : {std::pair{"mod", &k.mod}, {"pub", &k.pub}, {"pri", &k.pri.s}}) {
            if (!text->empty() || std::string_view(name) == "mod") {
                check_key_text(*text, where[name] + ": " + name);
            }
        }
    } else {
        k.mod = o.mod;
        k.pub = o.pub;
        k.pri.s = o.pri.s;
        if (need_private && k.pri.s.empty()) {
            usage_error("this needs the private exponent (--pri or a key file with pri = HEX)");
        }
        check_key_text(k.mod, "--mod");
        if (!k.pub.empty()) {
            check_key_text(k.pub, "--pub");
        }
        if (!k.pri.s.empty()) {
            check_key_text(k.pri.s, "--pri");
        }
    }
    // Default for both a key file and --mod: hex 010001 is 65537, the exponent rsa genkey
    // documents for its pairs.
    if (k.pub.empty()) {
        k.pub = "010001";
    }
    // Measured only after the modulus has passed as hex text, because its length in digits decides
    // the size.
    k.bits = modulus_bits(k.mod);
    check_bits(k);
    return true;
}

// One key source: --key-file, --mod with --pub and --pri, or --managed.
void add_key_options(CLI::App *sub, RsaKeyOptions &o, bool allow_managed)
{
    auto *g = sub->add_option_group(
        "key", allow_managed ? "the key: --key-file, --mod/--pub/--pri or --managed"
                             : "the key: --key-file or --mod/--pub/--pri");
    auto *file = g->add_option("--key-file", o.key_file,
                               "key file with lines mod = HEX, pub = HEX and (for private use) "
                               "pri = HEX, as written by 'rsa genkey'")
                     ->type_name("FILE")
                     ->check(existing_file());
    auto *mod = g->add_option("--mod", o.mod, "modulus text (hex)")->type_name("HEX");
    auto *pub = g->add_option("--pub", o.pub, "public exponent text (hex; default 010001)")
                    ->type_name("HEX");
    auto *pri = g->add_option("--pri", o.pri.s, "private exponent text (hex; prefer --key-file)")
                    ->type_name("HEX");
    // An exponent without a modulus is no key, so --pub and --pri each require --mod. The
    // exclusions below then keep --key-file apart from all three.
    pub->needs(mod);
    pri->needs(mod);
    file->excludes(mod)->excludes(pub)->excludes(pri);
    // One to three options of the group must be given: --key-file or --managed alone, or --mod
    // with up to two exponents. The upper limit of 3 fits --mod, --pub and --pri together; mixing
    // sources is stopped by the exclusions and not by this count.
    g->require_option(1, 3);
    if (allow_managed) {
        auto *managed = g->add_flag("--managed", o.managed,
                                    "use the managed key pair of the configuration store (512 "
                                    "bits)");
        managed->excludes(file)->excludes(mod)->excludes(pub)->excludes(pri);
        // Added to the subcommand and not to the group, so that it does not count towards the one
        // to three key options.
        sub->add_flag("--allow-fallback", o.allow_fallback,
                      "with --managed: go on with the published fallback pair when the store "
                      "gives no pair (a warning is printed)")
            ->needs(managed);
    }
}

std::string read_text(const std::string &path)
{
    // Whitespace is removed before any length is checked, so ciphertext wrapped over several lines
    // or ending in a newline still counts as whole blocks. The limit applies to the text before
    // that removal.
    return without_space(read_all(path, kRsaInputMax * 4).s);
}

// Key sizes: a multiple of 8 from 512 to 4088.
void add_bits_option(CLI::App *sub, int &bits, const char *what)
{
    // The checks run in the order they are added and stop at the first failure. std::stoi in the
    // last one therefore sees only a decimal number between 512 and 4088: 1024 passes, 1028 is
    // refused because it leaves 4.
    sub->add_option("--bits", bits, what)
        ->check(decimal())
        ->check(CLI::Range(512, kMaxBits))
        ->check(CLI::Validator(
            [](std::string &v) {
                return std::stoi(v) % 8 == 0 ? std::string()
                                             : "Value " + v + " is not a multiple of 8";
            },
            "", "multiple of 8"));
}

// ------------------------------------------------------------------ genkey

// The three texts of a new pair of bits.
void generate_texts(int bits, RsaTexts &key)
{
    // Owns the key, so it is released on the error paths too, where fail leaves the function.
    const RsaKeyPtr ctx(rsa_key_generate(bits));
    if (!ctx) {
        fail("key generation failed");
    }
    // Four bits make one hex digit, so 2048 bits need at most 512 digits; the 4 extra characters
    // leave room for the terminator, giving 516. The same size serves all three texts, since
    // neither exponent is longer than the modulus.
    const auto size = static_cast<std::size_t>(bits) / 4 + 4;
    const WipedHeap m = wiped_heap(size);
    const WipedHeap e = wiped_heap(size);
    const WipedHeap d = wiped_heap(size);
    if (rsa_export_key(ctx.get(), m.get<char>(), e.get<char>(), d.get<char>(),
                       static_cast<int>(size)) != 0) {
        fail("cannot export the new key");
    }
    // The buffers are read as NUL-terminated strings and copied into key, because they are
    // released when this function ends.
    key.mod.s = m.get<char>();
    key.pub.s = e.get<char>();
    key.pri.s = d.get<char>();
}

// A key in the chosen form; the text form as rsa genkey writes it, with its
// pri line only for the private half.
void write_key(Output &out, KeyFormat format, const RsaTexts &key, bool private_half,
               const std::string &comment = "")
{
    // The PEM and DER forms return here, so comment is used for the text form only.
    if (format != KeyFormat::text) {
        write_rsa_key(out, format, key, private_half);
        return;
    }
    // Holds the private exponent when private_half is set, hence a wiped string even though the
    // public lines alone would not need one.
    WipedString text;
    text.s = comment;
    text.s.append("mod = ").append(key.mod.s).append("\npub = ").append(key.pub.s).append("\n");
    if (private_half) {
        text.s.append("pri = ").append(key.pri.s).append("\n");
    }
    out.write(text.s);
}

// --format text|pem|der.
void add_format_option(CLI::App *sub, KeyFormat &format, const char *what)
{
    // The transformer replaces the name given by the user with its KeyFormat value and refuses
    // other names. Its generated description is blanked because the text in what already lists the
    // forms.
    sub->add_option("--format", format, what)
        ->type_name("FORM")
        ->transform(CLI::CheckedTransformer(key_formats()).description(""));
}

struct GenkeyOptions {
    int bits = 2048;
    std::string output = "-";
    bool force = false;
    KeyFormat format = KeyFormat::text;
};

void run_genkey(const GenkeyOptions &o)
{
    // Made before the key, so that an output which cannot be set up fails before the slow
    // generation. Without --force an existing key file is not replaced, as that could destroy the
    // only copy of a private key.
    Output out(o.output, {.secret = true, .no_replace = !o.force});
    RsaTexts key;
    generate_texts(o.bits, key);
    write_key(out, o.format, key, true, "# RSA key pair, " + std::to_string(o.bits) + " bits\n");
    out.commit();
}

// ---------------------------------------------------------- encrypt/decrypt

struct CryptOptions {
    RsaKeyOptions key;
    // The number the library calls take: 1 for pkcs1, 0 for raw. mode_names turns the name on the
    // command line into this digit.
    int mode = 1;
    std::string input = "-";
    std::string output = "-";
};

void run_rsa_encrypt(CryptOptions &o)
{
    RsaKey k;
    // The public half is enough here, so a key file without a pri line is accepted. own_key
    // selects between the two library calls below.
    const bool own_key = load_key(o.key, k, false);
    const WipedString input = read_all(o.input, kRsaInputMax);
    const std::string &data = input.s;
    // Each decrypted block is text up to its first zero byte: such input
    // would come back cut short.
    if (const auto at = data.find('\0'); at != std::string::npos) {
        fail(display_name(o.input, false) + ": a zero byte at offset " + std::to_string(at) +
             "; RSA decryption gives back text up to the first zero byte, so encode binary "
             "data first (devcrypt b64 encode)");
    }
    const std::size_t key_bytes = static_cast<std::size_t>(k.bits / 8);
    // Text bytes that fit into one block. With a 2048-bit key, pkcs1 leaves 256 - 11 = 245 bytes
    // and raw uses all 256.
    const std::size_t per_block = o.mode == 1 ? key_bytes - 11 : key_bytes;
    // Raw mode adds no padding, so a partial last block could not be filled. Each block must also
    // be a number below the modulus, which is not tested here but shows up as a failed call.
    if (o.mode == 0 && data.size() % key_bytes != 0) {
        fail("raw mode encrypts whole blocks: the input must be a multiple of " +
             std::to_string(key_bytes) + " bytes");
    }
    // Rounds up to whole blocks: 1000 bytes at 245 per block give (1000 + 244) / 245 = 5. Empty
    // input gives 0 blocks.
    const std::size_t blocks = (data.size() + per_block - 1) / per_block;
    // Each block becomes two hex digits per key byte, plus one terminator for the whole text: 5
    // blocks of 256 bytes need 2561 characters. The zero fill keeps the strlen below inside the
    // buffer even if nothing is written.
    std::vector<char> out(blocks * 2 * key_bytes + 1, '\0');
    int rc = 0;
    if (own_key) {
        // The call also takes a private exponent, which encryption does not need; "00" stands in
        // when the key has none, so the argument is a hex text and not an empty string.
        rc = rsa_tmp_encrypt(reinterpret_cast<const unsigned char *>(data.data()),
                             static_cast<int>(data.size()), out.data(),
                             static_cast<int>(out.size()), k.mod.c_str(), k.pub.c_str(),
                             k.pri.s.empty() ? "00" : k.pri.s.c_str(), o.mode, k.bits);
    } else {
        // The text has no zero byte: all of it is the NUL-terminated input.
        rc = http_rsa_encrypt(data.c_str(), out.data(), static_cast<int>(out.size()), o.mode);
    }
    if (rc != 0) {
        fail(o.mode == 0 ? "RSA encryption failed (raw blocks must be below the modulus)"
                         : "RSA encryption failed");
    }
    Output dst(o.output);
    // The library calls return a status and no length, so the length is taken from the terminator.
    // The output object is made only after encryption has succeeded.
    dst.write(std::string_view(out.data(), std::strlen(out.data())));
    dst.end_text_line();
    dst.commit();
}

void run_rsa_decrypt(CryptOptions &o)
{
    RsaKey k;
    // Asks for the private half, but for a managed pair load_key does not enforce that; the
    // library call then has to report the failure.
    const bool own_key = load_key(o.key, k, true);
    const std::string text = read_text(o.input);
    const std::size_t key_bytes = static_cast<std::size_t>(k.bits / 8);
    if (!is_hex_text(text)) {
        fail(display_name(o.input, false) + ": not hexadecimal ciphertext");
    }
    // Each encrypted block is exactly as long as the modulus. At 512 bits that is 128 digits, so
    // 256 digits are two blocks and 200 are refused as cut short or made with another key size.
    if (text.size() % (2 * key_bytes) != 0) {
        fail(display_name(o.input, false) + ": the ciphertext is not a whole number of " +
             std::to_string(2 * key_bytes) + "-digit blocks");
    }
    // Keys given by the user may be as small as 128 bits according to check_bits, and encryption
    // accepts them; decryption has this higher limit of its own.
    if (k.bits < 512) {
        fail("decryption needs a modulus of at least 512 bits");
    }
    // Decrypted text is never longer than the ciphertext bytes, and one more key block and a
    // terminator are added on top. Two 512-bit blocks give 256 / 2 + 64 + 1 = 193 bytes. The
    // buffer is wiped because it holds plaintext.
    const WipedHeap out = wiped_heap(text.size() / 2 + key_bytes + 1);
    int rc = 0;
    if (own_key) {
        rc = rsa_tmp_decrypt(text.c_str(), static_cast<int>(text.size()), out.get<char>(),
                             static_cast<int>(out.size()), k.mod.c_str(), k.pub.c_str(),
                             k.pri.s.c_str(), o.mode, k.bits);
    } else {
        rc = http_rsa_decrypt(text.c_str(), out.get<char>(), static_cast<int>(out.size()), o.mode);
    }
    if (rc != 0) {
        fail("RSA decryption failed: wrong key or damaged ciphertext");
    }
    Output dst(o.output, {.secret = true});
    // The text ends at its first zero byte; strnlen also stops at the end of the buffer, so a
    // missing terminator cannot lead past it.
    dst.write(std::string_view(out.get<char>(), strnlen(out.get<char>(), out.size())));
    dst.commit();
}

// ------------------------------------------------------------------ pubkey

struct PubkeyOptions {
    int bits = kManagedBits;
    std::string output = "-";
    bool allow_fallback = false;
    bool force = false;
    KeyFormat format = KeyFormat::text;
};

// Both pointers must be non-null, because they are assigned to strings directly; run_pubkey tests
// them first. The private text stays empty, and the false below keeps a pri line out of the
// output.
void write_public(const PubkeyOptions &o, const char *mod, const char *pub)
{
    RsaTexts key;
    key.mod.s = mod;
    key.pub.s = pub;
    Output out(o.output);
    write_key(out, o.format, key, false);
    out.commit();
}

void run_pubkey(const PubkeyOptions &o)
{
    // The state before any library call. It decides whether a stored pair would be lost and later
    // gives check_fallback its reason.
    const StoredPair stored;
    // The library reuses a stored pair only at 512 bits and only when its
    // texts are one pair; anything else it replaces with a new pair, which
    // this command does only when told to.
    if (stored.unreadable().empty() && !stored.empty() &&
        (o.bits != kManagedBits || stored.bits() != kManagedBits || !stored.is_one_pair())) {
        // Reached only when a readable pair exists and would be replaced. Asking for 1024 bits
        // while a good 512-bit pair is stored ends here, as does a 512-bit store whose texts do
        // not belong together.
        if (!o.force) {
            fail("the stored pair is " + std::to_string(stored.bits()) + " bits" +
                 (stored.is_one_pair() ? "" : " and its texts are not one key pair") + "; a new " +
                 std::to_string(o.bits) +
                 "-bit pair would replace it (--force replaces it; what was encrypted to the "
                 "stored pair can then no longer be decrypted)");
        }
        RsaTexts key;
        // The new pair is complete before the store is touched, so a failed generation leaves the
        // old pair in place.
        generate_texts(o.bits, key);
        Output out(o.output); // made before the store changes
        // From here on the old pair is gone. The output is committed after this, so a public key
        // is published only once its private half has been stored.
        save_pair(key.mod.s, key.pub.s, key.pri.s);
        write_key(out, o.format, key, false);
        out.commit();
        return;
    }
    const char *pub = nullptr;
    const char *mod = nullptr;
    if (o.allow_fallback) {
        // With the opt-in the library may fall back by itself; check_fallback below then prints
        // the warning.
        http_rsa_getPubKey(&pub, &mod, o.bits);
    } else {
        // Without the opt-in, a pair the store cannot give is an error, and
        // the fallback pair is not written to the store.
        if (http_rsa_genKeys(o.bits) != 0) {
            // Reads the store afresh instead of using the snapshot, since the failed call may have
            // changed what it holds.
            fail(fallback_cause(StoredPair()) +
                 "; the managed pair would be the published fallback pair (--allow-fallback "
                 "uses it)");
        }
        // The call returns all three texts, but only the public two are used. It comes after
        // http_rsa_genKeys has succeeded, so a pair is expected to be available.
        const char *pri = nullptr;
        http_rsa_getAllKey(&pub, &mod, &pri, o.bits);
    }
    // May run before the null test because a null modulus is not treated as the fallback pair.
    check_fallback(mod, stored, o.allow_fallback);
    if (pub == nullptr || mod == nullptr) {
        fail("no public key available");
    }
    write_public(o, mod, pub);
}

// -------------------------------------------------------------- signatures

struct DigestOptions {
    // The option group of add_digest_options lets exactly one of the two be set; get_digest looks
    // at the digest first and hashes the file otherwise.
    std::string digest_hex;
    std::string file;
};

using Sha256 = Scoped<mbedtls_sha256_context, mbedtls_sha256_init, mbedtls_sha256_free>;

std::array<unsigned char, 32> get_digest(const DigestOptions &o)
{
    std::array<unsigned char, 32> digest{};
    if (!o.digest_hex.empty()) {
        const auto d = parse_hex(o.digest_hex, "--digest");
        // The size is compared after decoding: 64 hex digits are the 32 bytes copied below, and a
        // shorter or longer digest is refused instead of padded or cut.
        if (d.size() != digest.size()) {
            usage_error("--digest: expected a SHA-256 digest, 64 hex digits");
        }
        std::copy(d.begin(), d.end(), digest.begin());
        return digest;
    }
    // The file is hashed in pieces of 64 KiB, so its size is not bound by memory.
    InputStream in({o.file});
    std::vector<unsigned char> piece(std::size_t{64} * 1024);
    Sha256 sha;
    // The second argument 0 selects SHA-256; 1 would select SHA-224. rc carries the first error
    // through the loop, which skips further hashing, and is reported once at the end.
    int rc = mbedtls_sha256_starts_ret(sha.get(), 0);
    for (;;) {
        const std::size_t n = in.read(piece);
        if (rc == 0 && n > 0) {
            rc = mbedtls_sha256_update_ret(sha.get(), piece.data(), n);
        }
        // A short read marks the end of the input, so the loop depends on read filling the whole
        // piece until then. A file of exactly 64 KiB takes a second read that returns 0.
        if (n < piece.size()) {
            break;
        }
    }
    if (rc == 0) {
        rc = mbedtls_sha256_finish_ret(sha.get(), digest.data());
    }
    if (rc != 0) {
        fail("SHA-256 failed");
    }
    return digest;
}

// A signature as hex text (either case) or, from a file, as raw bytes.
std::vector<unsigned char> get_signature(const std::string &hex, const std::string &file)
{
    if (!hex.empty()) {
        return parse_hex(hex, "--sig");
    }
    // 4096 bytes are ample for either form: the largest supported key makes a signature of 511
    // bytes, or 1022 hex digits.
    const WipedString data = read_all(file, 4096);
    const std::string text = without_space(data.s);
    // The form is recognised by content. An even number of hex digits, ignoring whitespace, is
    // decoded; other content is taken as raw bytes.
    if (!text.empty() && is_hex_text(text) && text.size() % 2 == 0) {
        return parse_hex(text, "--sig-file");
    }
    // Returns the data as read and not the stripped text, since a raw signature may contain bytes
    // that look like whitespace.
    return {data.s.begin(), data.s.end()};
}

// The key texts in a context, loaded by the library (P = Q = 1); D is 0
// where only the public half is given.
RsaKeyPtr key_context(const std::string &mod, const std::string &pub, const std::string &pri)
{
    RsaKeyPtr ctx(rsa_key_new());
    // An absent private exponent is passed as "0", which suffices for checking a signature. If
    // loading fails, ctx still releases the context.
    if (!ctx || rsa_initial_key(mod.c_str(), pub.c_str(), pri.empty() ? "0" : pri.c_str(),
                                ctx.get()) != 0) {
        fail("cannot load the key texts");
    }
    return ctx;
}

// A PKCS #1 v1.5 SHA-256 signature checked with the public half of ctx.
bool signature_valid(mbedtls_rsa_context *ctx, std::span<const unsigned char, 32> digest,
                     const std::vector<unsigned char> &sig)
{
    // The length has to be compared first: mbedtls_rsa_pkcs1_verify gets no signature length and
    // reads ctx->len bytes from the pointer, so a shorter vector would be read past its end.
    return sig.size() == ctx->len &&
           mbedtls_rsa_pkcs1_verify(ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                    32, digest.data(), sig.data()) == 0;
}

// An empty key_file means the check is made against the store.
struct VerifyOptions {
    DigestOptions digest;
    std::string sig_hex;
    std::string sig_file;
    std::string key_file;
};

void verify_with_key_file(const VerifyOptions &o, std::span<const unsigned char, 32> digest,
                          const std::vector<unsigned char> &sig)
{
    // Only key_file is set, so load_key takes its key file branch with the same checks as the
    // other commands. The file may hold a private key, but only its public half goes into the
    // context.
    RsaKeyOptions opts;
    opts.key_file = o.key_file;
    RsaKey k;
    load_key(opts, k, false);
    const RsaKeyPtr ctx = key_context(k.mod, k.pub, "");
    if (!signature_valid(ctx.get(), digest, sig)) {
        fail("signature not valid for the key of " + o.key_file);
    }
}

// Against the texts the store holds, read and checked here: the library's
// rsa_verify first refreshes the managed pair, which may write a new one,
// and a command that only looks must not.
void verify_with_store(std::span<const unsigned char, 32> digest,
                       const std::vector<unsigned char> &sig)
{
    const StoredPair stored;
    // Comes before the texts are loaded, so that an unsuitable pair is reported as such and not as
    // an invalid signature.
    stored.require_512_pair("only a 512-bit pair is checked against the store");
    const RsaKeyPtr ctx = key_context(stored.mod(), stored.pub(), "");
    // signature_valid would refuse a wrong length too, but without saying why. A 256-byte
    // signature from a 2048-bit key is reported here against the 64 bytes the stored key needs.
    if (sig.size() != ctx->len) {
        fail("signature not valid: " + std::to_string(sig.size()) +
             " bytes, the stored key needs " + std::to_string(ctx->len));
    }
    if (!signature_valid(ctx.get(), digest, sig)) {
        fail("signature not valid for the stored key pair");
    }
}

void run_verify(const VerifyOptions &o)
{
    const auto digest = get_digest(o.digest);
    const auto sig = get_signature(o.sig_hex, o.sig_file);
    if (o.key_file.empty()) {
        verify_with_store(digest, sig);
    } else {
        verify_with_key_file(o, digest, sig);
    }
    // Reached only for a valid signature, because both checks above end in fail otherwise.
    Output out("-");
    out.write(std::string_view("signature valid\n"));
    out.commit();
}

struct SignOptions {
    RsaKeyOptions key;
    DigestOptions digest;
    std::string output = "-";
};

#ifdef DEVCRYPT_TOOL_SIGN
using Entropy = Scoped<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
using CtrDrbg = Scoped<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;

// PKCS #1 v1.5 signature over a SHA-256 digest with the private exponent,
// straight through mbed TLS (the library only checks signatures).
void run_sign(SignOptions &o)
{
    RsaKey k;
    // For a key given by the user load_key has already insisted on the private half. It returns
    // false for the managed pair, whose private text can be empty, so that case is tested here.
    if (!load_key(o.key, k, true) && k.pri.s.empty()) {
        fail("the managed pair has no private exponent");
    }
    const auto digest = get_digest(o.digest);
    const RsaKeyPtr rsa = key_context(k.mod, k.pub, k.pri.s);
    // Declared before the generator, which keeps a pointer to it; destruction runs in reverse
    // order, so the entropy source outlives its user.
    Entropy entropy_ctx;
    CtrDrbg drbg;
    static constexpr unsigned char pers[] = "devcrypt sign";
    // The personalisation text is passed without its terminating zero, hence sizeof pers - 1. The
    // generator is needed for blinding the private key operation, as v1.5 signature padding itself
    // is not random.
    int rc = mbedtls_ctr_drbg_seed(drbg.get(), mbedtls_entropy_func, entropy_ctx.get(), pers,
                                   sizeof pers - 1);
    // The signing call writes exactly rsa->len bytes and is not told the size of the buffer, so
    // the two must match.
    std::vector<unsigned char> sig(rsa->len);
    if (rc == 0) {
        rc = mbedtls_rsa_pkcs1_sign(rsa.get(), mbedtls_ctr_drbg_random, drbg.get(),
                                    MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256, 32, digest.data(),
                                    sig.data());
    }
    if (rc != 0) {
        fail("signing failed (code " + std::to_string(rc) + ")");
    }
    Output out(o.output);
    // Written as hex text with an optional line end; get_signature strips whitespace and decodes
    // it, so the file can go straight to --sig-file.
    out.write(to_upper_hex(sig));
    out.end_text_line();
    out.commit();
}
#endif

// One of --digest and --file.
void add_digest_options(CLI::App *sub, DigestOptions &o)
{
    auto *g = sub->add_option_group("data", "the signed data: --digest or --file");
    g->add_option("--digest", o.digest_hex, "SHA-256 digest of the signed data, 64 hex digits")
        ->type_name("HEX");
    g->add_option("--file", o.file, "the signed data; its SHA-256 digest is computed")
        ->type_name("FILE")
        ->check(existing_file());
    // Exactly one of the two options must be given, so get_digest never has to choose between
    // conflicting data.
    g->require_option(1);
}

// --mode by name: pkcs1 is the library's mode 1, raw its mode 0.
const CLI::Validator &mode_names()
{
    // Used as a transform: it rewrites the name in place to "1" or "0", which is then converted to
    // the int field. An empty return means success, any other text is the error message. One
    // static instance serves both encrypt and decrypt.
    static const CLI::Validator v(
        [](std::string &name) {
            if (name == "pkcs1" || name == "raw") {
                name = name == "pkcs1" ? "1" : "0";
                return std::string();
            }
            return "'" + name + "' is not a mode (pkcs1 or raw)";
        },
        "", "");
    return v;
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
        // The options live in a shared object because the parser keeps references to its fields
        // and the action runs after this function has returned. The lambdas hold copies of the
        // pointer, which keep it alive.
        auto o = std::make_shared<GenkeyOptions>();
        auto *sub = rsa->add_subcommand("genkey", "Generate a key pair (public exponent 65537) and "
                                                  "write its three key texts");
        add_bits_option(sub, o->bits, "key size, a multiple of 8 from 512 to 4088 (default 2048)");
        sub->add_option("-o,--output", o->output,
                        "key file (created with mode 0600), - for standard output (default)")
            ->type_name("OUT");
        sub->add_flag("--force", o->force, "replace an existing key file");
        add_format_option(sub, o->format,
                          "text (the lines mod, pub, pri; default), pem or der (PKCS #1)");
        sub->footer("Example:\n  devcrypt rsa genkey --bits 1024 -o peer.key\n\n"
                    "The output holds the lines  mod = HEX,  pub = HEX  and  pri = HEX; the pri "
                    "line is\nsecret. Without it the file is a public key for --key-file.");
        // The callback only stores the work in action and does none of it; the caller runs it
        // later. The same pattern is used for each subcommand below.
        sub->callback([o, &action] { action = [o] { run_genkey(*o); }; });
    }
    // Both directions take the same options. Each pass makes its own options object, so the two
    // subcommands share no values.
    for (const bool decrypt : {false, true}) {
        auto o = std::make_shared<CryptOptions>();
        auto *sub = rsa->add_subcommand(
            decrypt ? "decrypt" : "encrypt",
            decrypt ? "Decrypt upper- or lower-case hex ciphertext with the private key"
                    : "Encrypt text with the public key into upper-case hex text, block by block");
        sub->add_option("input", o->input, "input file, - for standard input (default)")
            ->type_name("FILE");
        sub->add_option("-o,--output", o->output, "output file, - for standard output (default)")
            ->type_name("OUT");
        sub->add_option("--mode", o->mode, "pkcs1 (PKCS #1 v1.5, default) or raw")
            ->type_name("MODE")
            ->transform(mode_names());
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
                        "key-size blocks.\nThe input is text: one with a zero byte is refused "
                        "(b64 encode binary data first).");
            sub->callback([o, &action] { action = [o] { run_rsa_encrypt(*o); }; });
        }
    }
    {
        auto o = std::make_shared<PubkeyOptions>();
        auto *sub = rsa->add_subcommand(
            "pubkey", "Print the managed pair's public half (loading or making a pair as the "
                      "library does)");
        // Starts from the managed size of 512 and not from the 2048 of genkey, because the other
        // managed calls accept no other size.
        add_bits_option(sub, o->bits,
                        "key size (default 512); a pair of another size is made and stored "
                        "when the store holds none, and replaces a stored pair only with "
                        "--force");
        sub->add_option("-o,--output", o->output, "output file, - for standard output (default)")
            ->type_name("OUT");
        sub->add_flag("--allow-fallback", o->allow_fallback,
                      "when the store gives no pair, print the published fallback pair (a "
                      "warning is printed) instead of failing");
        sub->add_flag("--force", o->force,
                      "replace a stored pair that the command would not hand out as it is (one "
                      "of another size, or texts that are not one pair) by a new pair");
        add_format_option(sub, o->format,
                          "text (the lines mod and pub; default), pem or der "
                          "(SubjectPublicKeyInfo)");
        sub->footer("Example:\n  devcrypt --store /tmp/store rsa pubkey -o device.pub");
        sub->callback([o, &action] { action = [o] { run_pubkey(*o); }; });
    }
    {
        auto o = std::make_shared<VerifyOptions>();
        auto *sub = rsa->add_subcommand(
            "verify", "Check a PKCS #1 v1.5 SHA-256 signature against the stored key pair or a "
                      "key file; exit code 0 when valid, 1 when not");
        add_digest_options(sub, o->digest);
        auto *g = sub->add_option_group("signature", "the signature: --sig or --sig-file");
        g->add_option("--sig", o->sig_hex, "the signature in hex")->type_name("HEX");
        g->add_option("--sig-file", o->sig_file, "file with the signature (hex text or raw bytes)")
            ->type_name("FILE")
            ->check(existing_file());
        // The signature group and the data group each demand exactly one option, so a valid
        // command line names one of each.
        g->require_option(1);
        // Outside both groups, and therefore optional; leaving it out selects the store.
        sub->add_option("--key-file", o->key_file,
                        "check against the public key of this key file instead of the store")
            ->type_name("FILE")
            ->check(existing_file());
        sub->footer("Examples:\n  devcrypt --store /tmp/store rsa verify --file firmware.bin "
                    "--sig-file firmware.sig\n  devcrypt rsa verify --file firmware.bin "
                    "--sig-file firmware.sig --key-file peer.key\n\n"
                    "Nothing is written: a store without a pair is an error.");
        sub->callback([o, &action] { action = [o] { run_verify(*o); }; });
    }
    {
        // Signing is a development aid of the host tool; the device's build
        // takes the same command line and says where signing is.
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
#ifdef DEVCRYPT_TOOL_SIGN
        sub->callback([o, &action] { action = [o] { run_sign(*o); }; });
#else
        // The options above are registered in both builds, so a command line parses the same way,
        // and the refusal comes when the action runs.
        sub->callback([&action] {
            action = [] {
                usage_error("'rsa sign' is in the host tool only; this build checks signatures "
                            "with 'rsa verify'");
            };
        });
#endif
    }
}

} // namespace tool
