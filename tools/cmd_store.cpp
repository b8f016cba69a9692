// SPDX-License-Identifier: Apache-2.0

// devcrypt store show / import: the configuration store of the managed pair.
#include "commands.h"
#include "common.h"
#include "internal/store_entries.h"
#include "options.h"
#include "output.h"
#include "rsa_key_file.h"
#include "rsa_keys.h"
#include "stored_pair.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tool {

namespace {

struct StoreOptions {
    bool reveal = false;
    std::string output = "-";
    KeyFormat format = KeyFormat::text;
};

// A stored text that is not a key, for one line: control characters and
// bytes beyond ASCII escaped, and a long text cut short.
std::string escaped(std::string_view text)
{
    constexpr std::size_t kShown = 64;
    std::string out;
    for (const char c : text.substr(0, kShown)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (u < 0x20 || u >= 0x7F) {
            std::array<char, 8> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02X", u);
            out += hex.data();
        } else {
            out += c;
        }
    }
    if (text.size() > kShown) {
        out += "... (" + std::to_string(text.size()) + " characters)";
    }
    return out;
}

// The entries as a key file in the order rsa genkey writes (mod, pub, pri):
// "name = text" lines, and comment lines for what is hidden, empty or cannot
// be read.
void run_store_show(const StoreOptions &o)
{
    const StoredPair stored;
    if (o.format != KeyFormat::text) {
        // The public key for a peer.
        if (!stored.unreadable().empty()) {
            fail("the store's " + stored.unreadable());
        }
        if (stored.empty()) {
            fail("no stored key pair");
        }
        RsaTexts key;
        key.mod.s = stored.mod();
        key.pub.s = stored.pub();
        Output out(o.output);
        out.write(write_rsa_key(o.format, key, false, "the stored texts").s);
        out.commit();
        return;
    }
    WipedString text;
    int missing = 0;
    bool not_key = false;
    for (const int i : {2, 0, 1}) {
        const std::string name = kStoreEntries[static_cast<std::size_t>(i)].name;
        const SecretText &value = stored.text(i);
        if (!stored.unreadable(i).empty()) {
            text.s += "# " + name + ": " + stored.unreadable(i) + "\n";
            ++missing;
        } else if (value.empty()) {
            text.s += "# " + name + ": empty\n";
        } else if (name != "pri" && !is_hex_text(value)) {
            text.s += "# " + name + ": not a key: " + escaped(value) + "\n";
            not_key = true;
        } else if (name == "pri" && !o.reveal) {
            text.s += "# pri: hidden, " + std::to_string(value.size()) +
                      " hex digits; --reveal shows it\n";
        } else {
            text.s.append(name).append(" = ").append(value).append("\n");
        }
    }
    // With the private exponent, a new file is private to its owner.
    Output out(o.output, {.secret = o.reveal});
    out.write(text.s);
    out.commit();
    if (missing > 0) {
        fail(std::to_string(missing) + " of the 3 key entries cannot be read");
    }
    if (not_key) {
        fail("the store's " + stored.no_key_text());
    }
}

struct ImportOptions {
    std::string key_file;
    bool force = false;
    bool public_only = false;
};

// A key pair from a key file into the store, through the library; with
// public_only the public half alone, with "" as the private exponent, the
// form the library keeps for a store that only checks signatures.
void run_store_import(const ImportOptions &o)
{
    RsaTexts key;
    std::map<std::string, std::string> where;
    read_rsa_key_file(o.key_file, key, where);
    const std::string name = display_name(o.key_file, false);
    if (o.public_only) {
        key.pri.clear();
    } else if (key.pri.s.empty()) {
        usage_error(where["pri"] + ": a public key; the store takes a pair (a line pri = HEX, "
                                   "or a private PEM or DER key), or the public half alone "
                                   "with --public-only");
    }
    if (key.pub.s.empty()) {
        key.pub.s = "010001";
    }
    // Stored in the form the library writes its own pairs in, which its
    // refresh keeps as it is (a longer text, such as one led by a zero
    // byte, it would replace).
    for (WipedString *text : {&key.mod, &key.pub, &key.pri}) {
        if ((text != &key.pri || !o.public_only) && !to_library_form(*text)) {
            usage_error(name + ": not hexadecimal key texts");
        }
    }
    if (!o.public_only && !is_one_pair(key.mod.s, key.pub.s, key.pri.s)) {
        usage_error(name + ": the private exponent does not belong to the modulus and public "
                           "exponent (what one encrypts, the other does not decrypt)");
    }
    const int bits = modulus_bits(key.mod.s);
    if (bits < devcrypt::kLeastDecryptBits && !o.force) {
        fail("a " + std::to_string(bits) + "-bit pair: " + decryption_floor() +
             " (--force stores it all the same)");
    }
    // What the library's refresh at the managed size would do with the
    // texts: anything but keeping them needs --force.
    const devcrypt::PairView view{key.pub.s.c_str(), key.pri.s.c_str(), key.mod.s.c_str()};
    if (devcrypt::decide_pair(view, kManagedBits) != devcrypt::PairDecision::Keep && !o.force) {
        fail(bits != kManagedBits
                 ? "a " + std::to_string(bits) + "-bit pair: the device's managed pair is " +
                       std::to_string(kManagedBits) + " bits, and its next " +
                       std::to_string(kManagedBits) +
                       "-bit refresh replaces a pair of any other size (--force stores it all the "
                       "same)"
                 : "the library's next refresh would replace these texts (--force stores them "
                   "all the same)");
    }
    // Read before the write: its texts are what a write that stops part way
    // puts back.
    const StoredPair stored;
    if (!stored.empty() && !o.force) {
        if (!stored.unreadable().empty()) {
            fail("the store's " + stored.unreadable() +
                 "; --force writes the pair all the "
                 "same");
        }
        fail(devcrypt::holds_pair(stored.kind())
                 ? "the store holds a " + std::to_string(stored.bits()) +
                       "-bit pair; --force replaces it"
                 : stored.what_it_holds() + "; --force replaces them");
    }
    save_pair(key.mod.s, key.pub.s, key.pri.s, stored);
    // Another writer may have written its pair at the same time: the import
    // holds only when the store now gives exactly the imported texts.
    const StoredPair now;
    if (!now.unreadable().empty()) {
        fail("the pair was written, but the store's " + now.unreadable());
    }
    if (now.mod() != key.mod.s || now.pub() != key.pub.s || now.pri() != key.pri.s) {
        fail("the pair was written, but another writer's texts replaced it: " +
             now.what_it_holds());
    }
}

} // namespace

void add_store_commands(CLI::App &app, Action &action)
{
    auto *store = app.add_subcommand("store", "The configuration store of the managed RSA pair");
    store->require_subcommand(1);
    store->footer("Example:\n  devcrypt --store /tmp/store store show");
    {
        auto o = std::make_shared<StoreOptions>();
        auto *sub = store->add_subcommand(
            "show", "List the entries " + std::to_string(devcrypt::kRsaCfgPub) +
                        " (public exponent), " + std::to_string(devcrypt::kRsaCfgPri) +
                        " (private exponent, hidden) and " + std::to_string(devcrypt::kRsaCfgMod) +
                        " (modulus)");
        auto *reveal = sub->add_flag("--reveal", o->reveal, "show the private exponent too");
        add_format_option(sub, o->format,
                          "text (a key file; default), or the public key as pem or der "
                          "(SubjectPublicKeyInfo) for a peer")
            ->excludes(reveal);
        add_output_option(sub, o->output,
                          "output file (created 0600 with --reveal), - for standard output "
                          "(default)");
        sub->footer("Examples:\n  devcrypt --store /tmp/store store show --reveal\n"
                    "  devcrypt store show --format pem -o device-public.pem\n\n"
                    "The text form is a key file: 'store show --reveal -o pair.key' gives the "
                    "pair.");
        sub->callback([o, &action] { action = [o] { run_store_show(*o); }; });
    }
    {
        auto o = std::make_shared<ImportOptions>();
        auto *sub = store->add_subcommand(
            "import", "Write a key pair from a key file (text, PEM or DER) into the store");
        sub->add_option("--key-file", o->key_file,
                        "the pair: lines mod, pub and pri, or a private PEM or DER key (PKCS #1 "
                        "or PKCS #8); with --public-only any key file")
            ->type_name("FILE")
            ->required();
        sub->add_flag("--force", o->force,
                      "replace a stored pair, and store a pair of another size than " +
                          std::to_string(kManagedBits) + " bits");
        sub->add_flag("--public-only", o->public_only,
                      "store the public half alone (an empty private exponent): enough for "
                      "'rsa verify' and the library's rsa_verify");
        sub->footer("Example:\n  devcrypt store import --key-file device.pem\n\n"
                    "A stored pair is replaced only with --force: what was encrypted to it can "
                    "then no\nlonger be decrypted.");
        sub->callback([o, &action] { action = [o] { run_store_import(*o); }; });
    }
}

} // namespace tool
