// SPDX-License-Identifier: Apache-2.0

#include "rsa_keys.h"

#include "devcrypt.h"

#include <cstring>
#include <map>
#include <string_view>
#include <utility>

namespace tool {

namespace {

// An empty text is refused too, so a caller for whom a text is optional tests for that first. what
// opens the message and names the option or the place in the key file.
void check_key_text(std::string_view text, const std::string &what)
{
    if (text.empty() || !is_hex_text(text)) {
        usage_error(what + ": not a hexadecimal key text");
    }
}

// Judges k.bits as it stands, so the caller sets it from the modulus beforehand.
void check_bits(const RsaKey &k, const std::string &what)
{
    if (!devcrypt::key_bits_allowed(k.bits)) {
        usage_error(what + ": " + std::to_string(k.bits) + " bits; " + supported_bits());
    }
}

// The fallback pair as the library tells it (all three texts), and any
// texts with its modulus: whoever has the source can decrypt what is
// encrypted to that modulus, whatever the other texts say.
bool is_fallback(const devcrypt::PairView &texts)
{
    return devcrypt::is_fallback_pair(texts) || std::strcmp(texts.mod, l_mod) == 0;
}

// A stored pair the library's refresh would replace (texts of no pair, or a
// pair of another size): the managed calls refuse it rather than replace it.
void refuse_replaced(const StoredPair &stored)
{
    if (stored.refresh() == devcrypt::PairDecision::Replace) {
        fail(stored.what_it_holds() + "; the managed calls work on a " +
             std::to_string(kManagedBits) +
             "-bit pair, and the library would replace it ('rsa pubkey --force' makes a new "
             "one)");
    }
}

// The managed pair as the library holds it (the stored pair or a new one).
void load_managed(RsaKey &k, bool allow_fallback, KeyUse use)
{
    // The tests down to the library call all judge this one reading of the store, and they come
    // first because http_rsa_getAllKey may make or replace a pair.
    const StoredPair stored;
    refuse_replaced(stored);
    if (stored.refresh() == devcrypt::PairDecision::Keep && !stored.no_key_text().empty()) {
        fail("the store's " + stored.no_key_text());
    }
    // The library keeps a smaller pair, and cannot decrypt with it.
    if (stored.refresh() == devcrypt::PairDecision::Keep &&
        stored.bits() < devcrypt::kLeastDecryptBits) {
        fail(stored.what_it_holds() + "; " + decryption_floor() +
             " ('rsa pubkey --force' replaces it by a new " + std::to_string(kManagedBits) +
             "-bit pair)");
    }
    // Encryption needs no private exponent, so a stored public key is enough for it; the other
    // uses stop here.
    if (use != KeyUse::encrypt && stored.refresh() == devcrypt::PairDecision::Keep &&
        stored.kind() == devcrypt::StoredKind::PublicKey) {
        fail("the store holds a public key only: there is no private exponent");
    }
    // What was encrypted before cannot be decrypted with a pair made now.
    if (use == KeyUse::decrypt && stored.refresh() == devcrypt::PairDecision::FirstPair) {
        // Only decryption stops at an empty store. For the other uses the call below may make the
        // first pair.
        fail("no stored key pair: nothing can be decrypted with a pair made now ('rsa pubkey' "
             "makes one for what is encrypted next)");
    }
    const char *pub = nullptr;
    const char *mod = nullptr;
    const char *pri = nullptr;
    // The order here is public exponent, modulus, private exponent, while the PairView given to
    // check_fallback takes the private exponent second and the modulus last.
    http_rsa_getAllKey(&pub, &mod, &pri, kManagedBits);
    // A std::string must not be assigned from a null pointer. An empty modulus or public exponent
    // is then refused by the loop below; the private text is not looked at there.
    k.texts.mod.s = mod != nullptr ? mod : "";
    k.texts.pub.s = pub != nullptr ? pub : "";
    k.texts.pri.s = pri != nullptr ? pri : "";
    check_fallback({k.pub().c_str(), k.pri().c_str(), k.mod().c_str()}, stored, allow_fallback);
    // The store may have changed since it was read: the texts handed out
    // are checked as well.
    for (const auto &[text, name] :
         {std::pair{&k.mod(), "modulus"}, {&k.pub(), "public exponent"}}) {
        if (text->empty() || !is_hex_text(*text)) {
            fail(std::string("the managed pair's ") + name + " is no key text");
        }
    }
    // Measured on the texts handed out, not taken from stored.bits(), and only once the modulus is
    // known to be hex.
    k.bits = modulus_bits(k.mod());
    if (!devcrypt::key_bits_allowed(k.bits)) {
        fail("the managed pair: " + std::to_string(k.bits) + " bits; " + supported_bits());
    }
}

} // namespace

// Worded as the second half of a message: callers put it after the size found and a semicolon.
std::string supported_bits()
{
    return "the library's RSA routines take keys of " + std::to_string(devcrypt::kLeastKeyBits) +
           " to " + std::to_string(devcrypt::kLargestKeyBits) + " bits";
}

std::string decryption_floor()
{
    return "the library decrypts only with pairs of " +
           std::to_string(devcrypt::kLeastDecryptBits) + " bits or more";
}

// Names the reason by elimination: an unreadable store comes first, then a store that itself holds
// the fallback pair, and what remains is put down to a failed write. It is meant for a caller that
// already knows the fallback pair is in play.
std::string fallback_cause(const StoredPair &stored)
{
    if (!stored.unreadable().empty()) {
        return "the store's " + stored.unreadable();
    }
    if (is_fallback({stored.pub().c_str(), stored.pri().c_str(), stored.mod().c_str()})) {
        return "the store holds the published fallback pair";
    }
    return "a new pair cannot be written to the store";
}

// Judges the texts about to be used; stored serves only to explain how they came about. Any other
// pair passes silently, and the fallback pair either fails or, with allow, goes on after a
// warning.
void check_fallback(const devcrypt::PairView &texts, const StoredPair &stored, bool allow)
{
    if (!is_fallback(texts)) {
        return;
    }
    const std::string why = fallback_cause(stored);
    if (!allow) {
        fail(why + "; the managed pair would be the published fallback pair (--allow-fallback "
                   "uses it)");
    }
    warn(why + "; using the published fallback pair, whose private half is in the source");
}

// Fills k from one of three sources and returns false for the managed pair, true for a key given
// by file or options. In the latter case the texts are checked as hex before the size is taken,
// and k.bits is set on both paths.
bool load_key(RsaKeyOptions &o, RsaKey &k, KeyUse use)
{
    const bool need_private = use != KeyUse::encrypt;
    if (o.managed) {
        load_managed(k, o.allow_fallback, use);
        return false;
    }
    // What a size error will name: the option, or the place of the modulus once a key file has
    // been read.
    std::string size_of = "--mod";
    if (!o.key_file.empty()) {
        std::map<std::string, std::string> where;
        read_rsa_key_file(o.key_file, k.texts, where);
        // A PEM or DER public key arrives with an empty private text, just like a text file
        // without a pri line, so one test covers both. The reader fills where["pri"] in either
        // case.
        if (need_private && k.pri().empty()) {
            usage_error(where["pri"] + ": a public key; this needs the private key (a line "
                                       "pri = HEX, or a private PEM or DER key)");
        }
        for (auto [name, text] :
             {std::pair{"mod", &k.texts.mod.s}, {"pub", &k.texts.pub.s}, {"pri", &k.texts.pri.s}}) {
            // The modulus is checked even when empty, which makes it mandatory; an absent pub or
            // pri is let through here.
            if (!text->empty() || std::string_view(name) == "mod") {
                check_key_text(*text, where[name] + ": " + name);
            }
        }
        size_of = where["mod"];
    } else {
        k.texts.mod.s = o.mod;
        k.texts.pub.s = o.pub;
        k.texts.pri.s = o.pri.s;
        if (need_private && k.pri().empty()) {
            usage_error("this needs the private exponent (--pri or a key file with pri = HEX)");
        }
        check_key_text(k.mod(), "--mod");
        if (!k.pub().empty()) {
            check_key_text(k.pub(), "--pub");
        }
        if (!k.pri().empty()) {
            check_key_text(k.pri(), "--pri");
        }
    }
    if (k.pub().empty()) {
        // Hex for 65537, written as whole bytes with the leading zero digit. It stands in for a
        // missing exponent from a key file as well as from the options.
        k.texts.pub.s = "010001";
    }
    k.bits = modulus_bits(k.mod());
    check_bits(k, size_of);
    return true;
}

// The options are bound to the members of o, so o has to outlive the parsing of the command line.
void add_key_options(CLI::App *sub, RsaKeyOptions &o, bool allow_managed)
{
    auto *g = sub->add_option_group(
        "key", allow_managed ? "the key: --key-file, --mod/--pub/--pri or --managed"
                             : "the key: --key-file or --mod/--pub/--pri");
    auto *file = g->add_option("--key-file", o.key_file,
                               "key file: lines mod = HEX, pub = HEX and (for private use) "
                               "pri = HEX, as written by 'rsa genkey'; or a PEM or DER key "
                               "(PKCS #1, PKCS #8, SubjectPublicKeyInfo)")
                     ->type_name("FILE");
    // Named so that CLI11's own messages list --mod, --pub and --pri as one
    // choice.
    auto *texts = g->add_option_group("--mod [--pub] [--pri]", "the key texts");
    auto *mod = texts->add_option("--mod", o.mod, "modulus text (hex)")->type_name("HEX");
    auto *pub = texts->add_option("--pub", o.pub, "public exponent text (hex; default 010001)")
                    ->type_name("HEX");
    auto *pri =
        texts->add_option("--pri", o.pri.s, "private exponent text (hex; prefer --key-file)")
            ->type_name("HEX");
    // An exponent alone makes no key, so --pub or --pri without --mod is refused while parsing.
    pub->needs(mod);
    pri->needs(mod);
    file->excludes(mod)->excludes(pub)->excludes(pri);
    // Exactly one choice has to be given. The nested group of key texts counts as one, so --mod
    // with --pub and --pri still passes.
    g->require_option(1);
    if (allow_managed) {
        auto *managed = g->add_flag("--managed", o.managed,
                                    "use the managed key pair of the configuration store (" +
                                        std::to_string(kManagedBits) + " bits)");
        managed->excludes(file)->excludes(mod)->excludes(pub)->excludes(pri);
        // Added to sub and not to the group, since there it would count as a second choice beside
        // --managed and break the rule of exactly one.
        sub->add_flag("--allow-fallback", o.allow_fallback,
                      "with --managed: go on with the published fallback pair when the store "
                      "gives no pair (a warning is printed)")
            ->needs(managed);
    }
}

} // namespace tool
