// SPDX-License-Identifier: Apache-2.0

// devcrypt rsa genkey / encrypt / decrypt / pubkey: key pairs, RSA over hex
// text and the managed pair's public half.
#include "commands.h"
#include "common.h"
#include "input.h"
#include "options.h"
#include "output.h"
#include "rsa_key_file.h"
#include "rsa_keys.h"
#include "stored_pair.h"

#include "devcrypt.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tool {

namespace {

// Makes RSA key pairs, encrypts text to hex and back, and prints the public half of the managed
// pair. Each subcommand binds its own options object and stores a closure in the caller's action;
// the work starts when that closure runs. Encryption and decryption first load a key, whose size
// fixes the block arithmetic, then call one library function for a key of the user's own and
// another for the managed pair. The pubkey command first judges a snapshot of the store, then
// either replaces the pair or asks the library for the current one. Outputs are committed last,
// after the steps that can fail.
constexpr std::size_t kRsaInputMax = std::size_t{1024} * 1024;

// Reads ciphertext with its white space removed, so hex folded over several lines is accepted. The
// cap is four times the plaintext cap because hex grows: a 2048-bit key in pkcs1 mode makes 512
// digits from 245 bytes, about 2.1 times, and the rest leaves room for line breaks.
SecretText read_text(const std::string &path)
{
    return without_space(read_all(path, kRsaInputMax * 4).s);
}

// rsa genkey's own cap: generation time grows fast with the size (a 4096-bit
// key takes seconds on a desktop, minutes on the device).
constexpr int kGenkeyMaxBits = 4096;

// Key sizes: whole bytes from the library's decryption floor up to most
// (the library's largest key, or rsa genkey's cap, why_most says which).
void add_bits_option(CLI::App *sub, int &bits, const std::string &what, int most,
                     const std::string &why_most)
{
    sub->add_option("--bits", bits, what)
        ->check(decimal())
        ->check(CLI::Validator(
            [most, why_most](std::string &v) {
                const int least = devcrypt::kLeastDecryptBits;
                // The length test must stay first: it keeps std::stoi from throwing on a number
                // too large for int, since five digits end at 99999.
                const bool in_range =
                    v.size() <= 5 && std::stoi(v) >= least && std::stoi(v) <= most;
                // An empty string tells CLI11 that the value is accepted; other text is the error
                // shown. With a step of 8, 2048 passes, while 2050 leaves a remainder of 2 and is
                // refused.
                if (in_range && std::stoi(v) % devcrypt::kKeyBitsStep == 0) {
                    return std::string();
                }
                return v + " bits: a key size is a multiple of " +
                       std::to_string(devcrypt::kKeyBitsStep) + " from " + std::to_string(least) +
                       " to " + std::to_string(most) + " (" + why_most + "); " + decryption_floor();
            },
            "", "key size"));
}

// ------------------------------------------------------------------ genkey

// The three texts of a new pair of bits.
void generate_texts(int bits, RsaTexts &key)
{
    const RsaKeyPtr ctx(rsa_key_generate(bits));
    if (!ctx) {
        fail("key generation failed");
    }
    // A byte takes two hex digits, so a number of the modulus's size needs bits / 4 characters.
    // For 2048 bits that is 512, and the 4 extra bytes hold the terminating NUL with some to
    // spare. Both exponents fit the same size.
    const auto size = static_cast<std::size_t>(bits) / 4 + 4;
    const WipedHeap m = wiped_heap(size);
    const WipedHeap e = wiped_heap(size);
    const WipedHeap d = wiped_heap(size);
    if (rsa_export_key(ctx.get(), m.get<char>(), e.get<char>(), d.get<char>(),
                       static_cast<int>(size)) != 0) {
        fail("cannot export the new key");
    }
    // These assignments copy up to the NUL, so the unused end of each buffer stays out of the key
    // texts.
    key.mod.s = m.get<char>();
    key.pub.s = e.get<char>();
    key.pri.s = d.get<char>();
}

// A key in the chosen form; the text form as rsa genkey writes it, with its
// pri line only for the private half.
void write_key(Output &out, KeyFormat format, const RsaTexts &key, bool private_half,
               const std::string &comment = "")
{
    // Only the text form has room for a comment line; in front of DER bytes it would spoil the
    // encoding.
    if (format == KeyFormat::text) {
        out.write(comment);
    }
    out.write(write_rsa_key(format, key, private_half).s);
}

struct GenkeyOptions {
    int bits = 2048;
    std::string output = "-";
    bool force = false;
    KeyFormat format = KeyFormat::text;
};

void run_genkey(const GenkeyOptions &o)
{
    // Made before the key, so that a failure here does not cost a slow key generation first.
    Output out(o.output, {.secret = true, .no_replace = !o.force});
    RsaTexts key;
    generate_texts(o.bits, key);
    write_key(out, o.format, key, true, "# RSA key pair, " + std::to_string(o.bits) + " bits\n");
    out.commit();
}

// ---------------------------------------------------------- encrypt/decrypt

struct CryptOptions {
    RsaKeyOptions key;
    int mode = 1;
    std::string input = "-";
    std::string output = "-";
};

void run_rsa_encrypt(CryptOptions &o)
{
    RsaKey k;
    // The result selects the library call below: true for a key of the user's own, false for the
    // managed pair. In both cases k.bits is needed for the block sizes.
    const bool own_key = load_key(o.key, k, KeyUse::encrypt);
    // The input is taken as it is, white space included: a final newline is encrypted with the
    // rest.
    const WipedString input = read_all(o.input, kRsaInputMax);
    const SecretText &data = input.s;
    // Each decrypted block is text up to its first zero byte: such input
    // would come back cut short.
    if (const auto at = data.find('\0'); at != SecretText::npos) {
        fail(display_name(o.input, false) + ": a zero byte at offset " + std::to_string(at) +
             "; RSA decryption gives back text up to the first zero byte, so encode binary "
             "data first (devcrypt b64 encode)");
    }
    const std::size_t key_bytes = static_cast<std::size_t>(k.bits / 8);
    // Raw mode completes a short last block with zero bytes, as the library
    // does.
    const std::size_t per_block = devcrypt::block_plaintext(key_bytes, o.mode);
    // Besides giving a clear message, this keeps the block count below from dividing by zero.
    if (per_block == 0) {
        usage_error(std::to_string(k.bits) + " bits: no plaintext byte fits a PKCS #1 block");
    }
    // Rounds up to whole blocks. With a 1024-bit key in pkcs1 mode a block takes 128 - 11 = 117
    // bytes, so 200 bytes give (200 + 116) / 117 = 2 blocks, and the buffer is 2 * 2 * 128 + 1 =
    // 513 bytes with its NUL. The input cap of 1 MiB keeps these sizes within the int that the
    // library calls take.
    const std::size_t blocks = (data.size() + per_block - 1) / per_block;
    std::vector<char> out(blocks * 2 * key_bytes + 1, '\0');
    int rc = 0;
    if (own_key) {
        // This call gets the input length and the key texts explicitly. A key without a private
        // half passes kNoPrivateExponent, not an empty string.
        rc = rsa_tmp_encrypt(
            reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()),
            out.data(), static_cast<int>(out.size()), k.mod().c_str(), k.pub().c_str(),
            k.pri().empty() ? devcrypt::kNoPrivateExponent : k.pri().c_str(), o.mode, k.bits);
    } else {
        // The text has no zero byte: all of it is the NUL-terminated input.
        rc = http_rsa_encrypt(data.c_str(), out.data(), static_cast<int>(out.size()), o.mode);
    }
    if (rc != 0) {
        // RSA works on a block as a number below the modulus. Under a 1024-bit key, a raw block of
        // 128 bytes 0xFF is never below it; a PKCS #1 block begins with a zero byte and so always
        // is.
        fail(o.mode == devcrypt::kModeRaw
                 ? "RSA encryption failed (raw blocks must be below the modulus)"
                 : "RSA encryption failed");
    }
    // Opened only once encryption has succeeded, so a failure above leaves the destination alone.
    // The result is hex text, which is why strlen can find its end in the zero-filled buffer.
    Output dst(o.output);
    dst.write(std::string_view(out.data(), std::strlen(out.data())));
    dst.end_text_line();
    dst.commit();
}

void run_rsa_decrypt(CryptOptions &o)
{
    RsaKey k;
    const bool own_key = load_key(o.key, k, KeyUse::decrypt);
    const SecretText text = read_text(o.input);
    const std::size_t key_bytes = static_cast<std::size_t>(k.bits / 8);
    if (!is_hex_text(text)) {
        fail(display_name(o.input, false) + ": not hexadecimal ciphertext");
    }
    // Each block is key_bytes written as two digits per byte. For a 1024-bit key that is 256
    // digits: 512 digits are two blocks, 300 are refused.
    if (text.size() % (2 * key_bytes) != 0) {
        fail(display_name(o.input, false) + ": the ciphertext is not a whole number of " +
             std::to_string(2 * key_bytes) + "-digit blocks");
    }
    // This floor belongs to decryption; run_rsa_encrypt makes no such test itself.
    if (k.bits < devcrypt::kLeastDecryptBits) {
        fail(std::to_string(k.bits) + "-bit key: " + decryption_floor());
    }
    // Two digits stand for one ciphertext byte, and the plaintext is no longer than the
    // ciphertext. For 512 digits and a 1024-bit key this is 256 + 128 + 1 = 385 bytes, one block
    // more than the data plus a NUL.
    const WipedHeap out = wiped_heap(text.size() / 2 + key_bytes + 1);
    int rc = 0;
    if (own_key) {
        rc = rsa_tmp_decrypt(text.c_str(), static_cast<int>(text.size()), out.get<char>(),
                             static_cast<int>(out.size()), k.mod().c_str(), k.pub().c_str(),
                             k.pri().c_str(), o.mode, k.bits);
    } else {
        rc = http_rsa_decrypt(text.c_str(), out.get<char>(), static_cast<int>(out.size()), o.mode);
    }
    // All failure codes share one message, so it does not tell a padding error from another cause.
    if (rc != 0) {
        fail("RSA decryption failed: wrong key or damaged ciphertext");
    }
    Output dst(o.output, {.secret = true});
    // strnlen keeps the scan inside the buffer even if no NUL is found. No line end is added,
    // unlike for ciphertext, so the text comes out as it was encrypted.
    dst.write(std::string_view(out.get<char>(), strnlen(out.get<char>(), out.size())));
    dst.commit();
}

// ------------------------------------------------------------------ pubkey

struct PubkeyOptions {
    int bits = kManagedBits;
    std::string output = "-";
    // This opt-in matters when the store gives no pair; force matters when the store holds
    // something that would have to be replaced. Neither implies the other.
    bool allow_fallback = false;
    bool force = false;
    KeyFormat format = KeyFormat::text;
};

void write_public(const PubkeyOptions &o, const char *mod, const char *pub)
{
    // Both texts are checked before the output is made. The null test must come first, as the next
    // one reads through the pointer.
    for (const auto &[text, name] : {std::pair{mod, "modulus"}, {pub, "public exponent"}}) {
        if (text == nullptr || *text == '\0' || !is_hex_text(text)) {
            fail(std::string("the managed pair's ") + name + " is no key text");
        }
    }
    RsaTexts key;
    key.mod.s = mod;
    key.pub.s = pub;
    Output out(o.output);
    write_key(out, o.format, key, false);
    out.commit();
}

void run_pubkey(const PubkeyOptions &o)
{
    // A snapshot taken before any library call can change the store; the decisions and messages
    // below describe this state.
    const StoredPair stored;
    // The library keeps a stored pair only at its size, and only one that
    // is a pair by its rule (a provisioned public key among them); anything
    // else it replaces with a new pair, which this command does only when
    // told to.
    const auto refresh = stored.refresh();
    // For an unreadable store refresh is empty, and an empty optional equals neither Keep nor
    // Replace. That case, like a store with no pair yet, passes all the tests down to the library
    // calls. Texts that are no key end the command here only at the managed size; another size
    // goes to the replacement branch, where --force decides.
    if (refresh == devcrypt::PairDecision::Keep && o.bits == kManagedBits &&
        !stored.no_key_text().empty()) {
        fail("the store's " + stored.no_key_text());
    }
    // A pair the library keeps but cannot decrypt with is not handed out
    // for encryption either.
    const bool too_small =
        refresh == devcrypt::PairDecision::Keep && stored.bits() < devcrypt::kLeastDecryptBits;
    if (too_small && !o.force) {
        fail(stored.what_it_holds() + "; " + decryption_floor() +
             " (--force replaces it by a new " + std::to_string(o.bits) + "-bit pair)");
    }
    // Three cases lead to a new pair: the library would replace the stored one, it is too small to
    // decrypt with, or the user asked for another size. A store with no pair is not among them, so
    // making a first pair needs no --force.
    if (refresh == devcrypt::PairDecision::Replace || too_small ||
        (refresh == devcrypt::PairDecision::Keep && o.bits != kManagedBits)) {
        if (!o.force) {
            fail(stored.what_it_holds() + "; a pair of any size but " +
                 std::to_string(kManagedBits) +
                 " bits is replaced on every refresh, and the managed commands work on " +
                 std::to_string(kManagedBits) + " bits (--force replaces it by a new " +
                 std::to_string(o.bits) +
                 "-bit pair; what was encrypted to the stored pair can then no longer be "
                 "decrypted)");
        }
        // The order protects the old pair: if generating the key or making the output fails, the
        // store is still unchanged. The public key is written only after save_pair, so that no one
        // receives a key whose private half was not stored.
        RsaTexts key;
        generate_texts(o.bits, key);
        Output out(o.output); // made before the store changes
        save_pair(key.mod.s, key.pub.s, key.pri.s, stored);
        write_key(out, o.format, key, false);
        out.commit();
        return;
    }
    const char *pub = nullptr;
    const char *mod = nullptr;
    if (o.allow_fallback) {
        http_rsa_getPubKey(&pub, &mod, o.bits);
    } else {
        // Without the opt-in, a pair the store cannot give is an error, and
        // the fallback pair is not written to the store.
        if (http_rsa_genKeys(o.bits) != 0) {
            // A fresh StoredPair is read for the message, because the failed call may have found
            // or left the store in another state than the earlier snapshot.
            fail(fallback_cause(StoredPair()) +
                 "; the managed pair would be the published fallback pair (--allow-fallback "
                 "uses it)");
        }
    }
    // The current pair: what http_rsa_getPubKey handed out, or what the
    // refresh made current.
    const char *pri = nullptr;
    http_rsa_getAllKey(&pub, &mod, &pri, o.bits);
    // Only the public half is printed, but pri is needed for the fallback check below, so a
    // missing one ends the command too.
    if (pub == nullptr || mod == nullptr || pri == nullptr) {
        fail("no public key available");
    }
    // The braces take pub, pri, mod, an order different from the call above; since all three are
    // plain strings, a swap would compile. The check comes before write_public, so a failure in it
    // leaves no output.
    check_fallback({pub, pri, mod}, stored, o.allow_fallback);
    write_public(o, mod, pub);
}

// --mode by name: pkcs1 is the library's mode 1, raw its mode 0.
const CLI::Validator &mode_names()
{
    static const CLI::Validator v(
        [](std::string &name) {
            if (name == "pkcs1" || name == "raw") {
                // The validator rewrites the argument in place, and CLI11 converts the new text to
                // the int option: raw becomes 0. The digits themselves are not accepted on the
                // command line, and without --mode the default of 1 stands.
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
        auto o = std::make_shared<GenkeyOptions>();
        auto *sub = rsa->add_subcommand("genkey", "Generate a key pair (public exponent 65537) and "
                                                  "write its three key texts");
        // The same size check serves genkey and pubkey with different upper limits: here the
        // tool's own cap, for pubkey the library's largest key.
        add_bits_option(
            sub, o->bits,
            "key size, a multiple of 8 from " + std::to_string(devcrypt::kLeastDecryptBits) +
                " to " + std::to_string(kGenkeyMaxBits) + " (default 2048)",
            kGenkeyMaxBits, "rsa genkey's cap: generation time grows fast with the size");
        add_output_option(sub, o->output,
                          "key file (created with mode 0600), - for standard output (default)");
        sub->add_flag("--force", o->force, "replace an existing key file");
        add_format_option(sub, o->format,
                          "text (the lines mod, pub, pri; default), pem or der (PKCS #1)");
        sub->footer("Example:\n  devcrypt rsa genkey --bits 1024 -o peer.key\n\n"
                    "The output holds the lines  mod = HEX,  pub = HEX  and  pri = HEX; the pri "
                    "line is\nsecret. Without it the file is a public key for --key-file.");
        sub->callback([o, &action] { action = [o] { run_genkey(*o); }; });
    }
    // Both directions take the same options, so one loop registers them. Each pass makes its own
    // CryptOptions, so the two commands share no values.
    for (const bool decrypt : {false, true}) {
        auto o = std::make_shared<CryptOptions>();
        auto *sub = rsa->add_subcommand(
            decrypt ? "decrypt" : "encrypt",
            decrypt ? "Decrypt upper- or lower-case hex ciphertext with the private key"
                    : "Encrypt text with the public key into upper-case hex text, block by block");
        sub->add_option("input", o->input, "input file, - for standard input (default)")
            ->type_name("FILE");
        add_output_option(sub, o->output);
        sub->add_option("--mode", o->mode, "pkcs1 (PKCS #1 v1.5, default) or raw")
            ->type_name("MODE")
            ->transform(mode_names());
        add_key_options(sub, o->key, true);
        if (decrypt) {
            sub->footer("Examples:\n  devcrypt rsa decrypt msg.hex --key-file peer.key\n"
                        "  devcrypt rsa decrypt msg.hex --managed\n\n"
                        "Each decrypted block ends at its first zero byte (the library returns "
                        "text).");
            // The closure owns a share of the options, as they are needed after this function has
            // returned. The action is captured by reference and must outlive parsing.
            sub->callback([o, &action] { action = [o] { run_rsa_decrypt(*o); }; });
        } else {
            sub->footer("Examples:\n  echo -n hello | devcrypt rsa encrypt --key-file peer.key\n"
                        "  devcrypt rsa encrypt note.txt --managed -o note.hex\n\n"
                        "pkcs1 takes up to (key bytes - " +
                        std::to_string(devcrypt::kPkcs1Overhead) +
                        ") bytes per block; raw takes key-size blocks, a short\nlast one "
                        "completed with zero bytes. The input is text: one with a zero byte "
                        "is\nrefused (b64 encode binary data first).");
            sub->callback([o, &action] { action = [o] { run_rsa_encrypt(*o); }; });
        }
    }
    {
        auto o = std::make_shared<PubkeyOptions>();
        auto *sub = rsa->add_subcommand(
            "pubkey", "Print the managed pair's public half (loading or making a pair as the "
                      "library does)");
        add_bits_option(sub, o->bits,
                        "key size (default " + std::to_string(kManagedBits) +
                            "); a pair of another size is made and stored when the store "
                            "holds none, and replaces a stored pair only with --force",
                        devcrypt::kLargestKeyBits, "the library's largest key");
        add_output_option(sub, o->output);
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
    // Adds verify and sign under the same parent, so the rule of exactly one subcommand covers
    // them as well.
    add_signature_commands(*rsa, action);
}

} // namespace tool
