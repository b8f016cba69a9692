// SPDX-License-Identifier: Apache-2.0

// devcrypt gcm encrypt / decrypt: AES-128-GCM, streamed.
#include "commands.h"
#include "common.h"
#include "gcm_stream.h"
#include "input.h"
#include "key_file.h"
#include "options.h"
#include "output.h"
#include "progress.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tool {

namespace {

// Encrypts or decrypts one message with AES-128-GCM, passing the data through as a stream. Parsing
// fills a GcmOptions and stores a closure in the caller's action, so no key is read and no output
// made until that closure runs. The run then turns the option texts into bytes in a GcmKey, joins
// an input and an output through the stream function, and commits the output as its last step.
// Encryption yields the tag after the data; decryption takes it from an option, a file or the end
// of the input.
constexpr std::size_t kAadMax = std::size_t{16} * 1024 * 1024;

struct GcmOptions {
    std::string input = "-";
    std::string output = "-";
    WipedString key_hex;
    std::string key_file;
    std::string iv_hex;
    std::string aad_hex;
    std::string aad_file;
    std::string tag_hex;
    std::string tag_file;
    unsigned tag_len = 16;
};

// Owns the bytes behind params(): the key is handed on as a span into this object, so a GcmKey
// must outlive every use of its params.
struct GcmKey {
    WipedBytes<16> key;
    std::vector<unsigned char> iv;
    std::vector<unsigned char> aad;
    GcmParams params(unsigned tag_len)
    {
        return {std::span<const unsigned char, 16>(key.data(), 16), iv, aad, tag_len};
    }
};

void load_gcm_key(GcmOptions &o, GcmKey &k)
{
    const std::span<unsigned char, 16> key(k.key.data(), 16);
    // The option group lets exactly one of --key and --key-file through, so this order never has
    // to settle a conflict.
    if (!o.key_file.empty()) {
        const KeyFile file(o.key_file, {"key"});
        file.key16("key", key);
    } else {
        parse_hex_key(o.key_hex.s, "--key", key);
    }
    k.iv = parse_hex(o.iv_hex, "--iv");
    // GCM is not defined for an IV of no bits. Other lengths pass here, not just the usual 12
    // bytes.
    if (k.iv.empty()) {
        usage_error("--iv: empty");
    }
    // With neither option the AAD stays empty, which GCM allows. A file is read whole into memory,
    // up to kAadMax (16 * 1024 * 1024 = 16777216 bytes).
    if (!o.aad_hex.empty()) {
        k.aad = parse_hex(o.aad_hex, "--aad");
    } else if (!o.aad_file.empty()) {
        const WipedString aad = read_all(o.aad_file, kAadMax);
        k.aad.assign(aad.s.begin(), aad.s.end());
    }
}

void run_gcm_encrypt(GcmOptions &o)
{
    GcmKey k;
    load_gcm_key(o, k);
    InputStream in({o.input});
    Output out(o.output);
    // A detached tag goes to its own output, committed together with the
    // ciphertext.
    std::unique_ptr<Output> tag_out;
    if (!o.tag_file.empty()) {
        tag_out = std::make_unique<Output>(o.tag_file);
    }
    Progress progress("gcm encrypt", in.total_size());
    // The tag depends on the whole ciphertext, so it exists only when the stream has ended.
    // Appended raw at the default length, it turns a 100-byte message into 116 bytes of output; in
    // a tag file it is a line of hex.
    const auto tag = gcm_encrypt_stream(in, out, k.params(o.tag_len), progress);
    progress.finish();
    if (tag_out) {
        tag_out->write(to_upper_hex(tag));
        tag_out->end_text_line();
        tag_out->commit();
    } else {
        out.write(tag);
    }
    out.commit();
}

void run_gcm_decrypt(GcmOptions &o)
{
    GcmKey k;
    load_gcm_key(o, k);
    std::vector<unsigned char> tag;
    if (!o.tag_hex.empty()) {
        tag = parse_hex(o.tag_hex, "--tag");
    } else if (!o.tag_file.empty()) {
        // A tag has at most 16 bytes, so 32 hex digits, and the small cap is ample.
        const WipedString text = read_all(o.tag_file, 1024);
        tag = parse_hex(text.s, o.tag_file + ": tag");
    }
    // An empty tag means that it is at the end of the input, where --tag-len says how many bytes
    // to split off. A given tag must agree with it: 32 hex digits with --tag-len 12 are 16 bytes
    // and are refused.
    if (!tag.empty() && tag.size() != o.tag_len) {
        usage_error("the tag must be --tag-len (" + std::to_string(o.tag_len) + ") bytes");
    }
    InputStream in({o.input});
    // Plaintext appears only once the tag has been checked: a file by its
    // rename, standard output and FIFOs after the check from a spool.
    Output out(o.output, {.secret = true, .hold = true});
    Progress progress("gcm decrypt", in.total_size());
    gcm_decrypt_stream(in, out, k.params(o.tag_len), tag, progress);
    progress.finish();
    out.commit();
}

// The options are bound by reference, so o must live until parsing is over.
void add_gcm_options(CLI::App *sub, GcmOptions &o, bool decrypt)
{
    sub->add_option("input", o.input, "input file, - for standard input (default)")
        ->type_name("FILE");
    add_output_option(sub, o.output);
    auto *key = sub->add_option_group("key", "the key: --key or --key-file");
    key->add_option("--key", o.key_hex.s, "AES-128 key, 32 hex digits (prefer --key-file)")
        ->type_name("HEX");
    key->add_option("--key-file", o.key_file, "file with the line 'key = HEX'")->type_name("FILE");
    key->require_option(1);
    sub->add_option("--iv", o.iv_hex,
                    "IV in hex (12 bytes is the usual size); never reuse an IV "
                    "with the same key")
        ->type_name("HEX")
        ->required();
    auto *aad = sub->add_option("--aad", o.aad_hex, "additional authenticated data in hex")
                    ->type_name("HEX");
    sub->add_option("--aad-file", o.aad_file, "additional authenticated data from a file")
        ->type_name("FILE")
        ->excludes(aad);
    sub->add_option("--tag-len", o.tag_len, "tag length in bytes, 4 to 16 (default 16)")
        ->check(decimal())
        ->check(CLI::Range(4U, 16U));
    // tag_file has two roles: decrypt reads the tag from it, encrypt writes the tag to it.
    if (decrypt) {
        auto *tag = sub->add_option("--tag", o.tag_hex,
                                    "the tag in hex; without it (or --tag-file) the last "
                                    "tag-length bytes of the input are the tag")
                        ->type_name("HEX");
        sub->add_option("--tag-file", o.tag_file, "file holding the tag in hex")
            ->type_name("FILE")
            ->excludes(tag);
    } else {
        sub->add_option("--tag-file", o.tag_file,
                        "write the tag in hex to this file instead of "
                        "appending it to the ciphertext")
            ->type_name("FILE");
    }
}

} // namespace

void add_gcm_commands(CLI::App &app, Action &action)
{
    auto *gcm = app.add_subcommand("gcm", "AES-128-GCM: authenticated encryption of a message");
    gcm->require_subcommand(1);
    gcm->footer("Example:\n  devcrypt gcm encrypt msg.bin -o msg.gcm --key-file k.txt --iv "
                "000102030405060708090A0B");
    {
        auto o = std::make_shared<GcmOptions>();
        auto *sub = gcm->add_subcommand(
            "encrypt", "Encrypt and authenticate; writes the ciphertext followed by the tag");
        add_gcm_options(sub, *o, false);
        sub->footer("Example:\n  devcrypt gcm encrypt msg.bin -o msg.gcm --key-file k.txt --iv "
                    "000102030405060708090A0B --aad 0102");
        // The callback and the action both share ownership of the options, which keeps them alive
        // after this function returns. The action itself is held by reference and must outlive
        // parsing.
        sub->callback([o, &action] { action = [o] { run_gcm_encrypt(*o); }; });
    }
    {
        auto o = std::make_shared<GcmOptions>();
        auto *sub = gcm->add_subcommand(
            "decrypt", "Check the tag and decrypt; nothing is written when the tag does not match");
        add_gcm_options(sub, *o, true);
        sub->footer("Example:\n  devcrypt gcm decrypt msg.gcm -o msg.bin --key-file k.txt --iv "
                    "000102030405060708090A0B --aad 0102");
        sub->callback([o, &action] { action = [o] { run_gcm_decrypt(*o); }; });
    }
}

} // namespace tool
