// SPDX-License-Identifier: Apache-2.0

// devcrypt encrypt / decrypt: the encrypted base64 file format.
#include "cbc_stream.h"
#include "commands.h"
#include "common.h"
#include "input.h"
#include "key_file.h"
#include "options.h"
#include "output.h"
#include "progress.h"

#include "devcrypt.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tool {

namespace {

// The AES-128 key and IV of a command, from --key/--iv, --key-file or
// --default-key (CLI11 lets exactly one source through). Both records are
// wiped when the object goes.
struct AesKeyOptions {
    // The hex digits are the key in another form, so they are held in wiped strings too; the path
    // below is no secret.
    WipedString key_hex;
    WipedString iv_hex;
    std::string key_file;
    bool default_key = false;
};
class AesKeyPair {
public:
    explicit AesKeyPair(AesKeyOptions &opts);
    // A copy would leave the key in a second place in memory.
    AesKeyPair(const AesKeyPair &) = delete;
    AesKeyPair &operator=(const AesKeyPair &) = delete;
    // Both accessors refer into this object, and the decryptor keeps such a reference while it
    // runs, so the pair must outlive the streaming call.
    const aes_keybuf &key() const { return *key_.get(); }
    const aes_keybuf &iv() const { return *iv_.get(); }

private:
    Wiped<aes_keybuf> key_;
    Wiped<aes_keybuf> iv_;
};

// Fills both records from the one source chosen. Each failure ends the run through fail, so code
// that gets a finished pair can rely on both the key and the IV.
AesKeyPair::AesKeyPair(AesKeyOptions &opts)
{
    aes_keybuf *key = key_.get();
    aes_keybuf *iv = iv_.get();
    if (opts.default_key) {
        warn("--default-key: the development key is published with the source; never use it "
             "for real data");
        // The order counts: aes_genKey sets up the library's own pair, aes_getKey runs only if
        // that worked, and the library's pair is released last, once both records here are filled.
        if (aes_genKey() != 0 || aes_getKey(key, iv) != 0) {
            fail("cannot install the default key");
        }
        aes_free_KeyandIv();
        return;
    }
    // Views of the records themselves: the parsers below write the 16 bytes straight into wiped
    // memory, with no buffer in between here.
    const std::span<unsigned char, 16> key_bytes(key->buf, 16);
    const std::span<unsigned char, 16> iv_bytes(iv->buf, 16);
    if (!opts.key_file.empty()) {
        const KeyFile file(opts.key_file, {"key", "iv"});
        file.key16("key", key_bytes);
        file.key16("iv", iv_bytes);
        return;
    }
    // Reached only with --key and --iv both given, since the options need each other and one
    // source is required.
    parse_hex_key(opts.key_hex.s, "--key", key_bytes);
    parse_hex_key(opts.iv_hex.s, "--iv", iv_bytes);
}

struct FileOptions {
    // Encrypt fills this list and decrypt the single name below; neither command reads the other's
    // field.
    std::vector<std::string> inputs;
    std::string input = "-";
    std::string output = "-";
    AesKeyOptions keys;
};

// One key source: --key with --iv, --key-file or --default-key.
void add_aes_key_options(CLI::App *sub, AesKeyOptions &k)
{
    // Named so that CLI11's own messages list --key and --iv as one choice.
    auto *g = sub->add_option_group("key", "the key and IV: --key with --iv, --key-file or "
                                           "--default-key");
    // The pair has a group of its own because require_option(1) below counts a used group as one.
    // Placed directly in the outer group, --key and --iv would count as two and be refused.
    auto *pair = g->add_option_group("--key with --iv", "the key and IV in hex");
    auto *key = pair->add_option("--key", k.key_hex.s,
                                 "AES-128 key, 32 hex digits (other users can see command lines: "
                                 "prefer --key-file)")
                    ->type_name("HEX");
    auto *iv =
        pair->add_option("--iv", k.iv_hex.s, "initial vector, 32 hex digits")->type_name("HEX");
    auto *file =
        g->add_option("--key-file", k.key_file, "file with the lines 'key = HEX' and 'iv = HEX'")
            ->type_name("FILE");
    auto *def = g->add_flag("--default-key", k.default_key,
                            "the build's default key and IV: FOR DEVELOPMENT ONLY, published "
                            "with the source, never for real data");
    key->needs(iv);
    iv->needs(key);
    // CLI11 records an exclusion on both options, so each pair is named just once.
    file->excludes(key)->excludes(iv);
    def->excludes(key)->excludes(iv)->excludes(file);
    // Exactly one source: giving none is an error as well, so no command falls back to the default
    // key by itself.
    g->require_option(1);
}

void run_encrypt(FileOptions &o)
{
    // The keys come first, so a bad key ends the run before any input or output is opened.
    // Declared first, they are also destroyed last, after the streams that work with them.
    const AesKeyPair keys(o.keys);
    InputStream in(o.inputs);
    Output out(o.output);
    Progress progress("encrypt", in.total_size());
    encrypt_stream(in, out, keys.key(), keys.iv(), progress);
    progress.finish();
    // encrypt_stream writes its base64 without a line break, so the text line is ended here, after
    // the last group and before the commit.
    out.end_text_line();
    out.commit();
}

void run_decrypt(FileOptions &o)
{
    const AesKeyPair keys(o.keys);
    InputStream in({o.input});
    // Plaintext appears only once the last block's padding has been
    // checked: a file by its rename, standard output and FIFOs after the
    // check from a spool.
    Output out(o.output, {.secret = true, .hold = true});
    Progress progress("decrypt", in.total_size());
    // Plaintext is written to out during this call, while the last block is held back for the
    // padding check. A failure ends the run inside it, so the commit below is reached only after
    // the check has passed.
    decrypt_stream(in, out, keys.key(), keys.iv(), progress);
    progress.finish();
    out.commit();
}

} // namespace

void add_file_commands(CLI::App &app, Action &action)
{
    {
        auto o = std::make_shared<FileOptions>();
        auto *sub = app.add_subcommand(
            "encrypt", "Encrypt files, taken one after the other as one stream, into an "
                       "encrypted base64 file (AES-128-CBC, PKCS #7 padding, base64 without "
                       "line breaks), the format of the library's file writers");
        // The order on the command line is the order in the stream: decrypting the result gives
        // log1.bin followed directly by log2.bin, with no mark between them.
        sub->add_option("files", o->inputs, "input files; - or none for standard input")
            ->type_name("FILE");
        add_output_option(sub, o->output);
        add_aes_key_options(sub, o->keys);
        sub->footer("Examples:\n"
                    "  devcrypt encrypt log1.bin log2.bin -o logs.b64 --key-file device.key\n"
                    "  tar c dir | devcrypt encrypt --default-key -o dir.b64   # development "
                    "key\n\n"
                    "A key file holds two lines:  key = <32 hex digits>  and  iv = <32 hex "
                    "digits>.");
        // Only records the command: no key is read and no file opened until action is called after
        // parsing.
        sub->callback([o, &action] { action = [o] { run_encrypt(*o); }; });
    }
    {
        // A separate record, so that the two commands' options and defaults do not mix.
        auto o = std::make_shared<FileOptions>();
        auto *sub = app.add_subcommand(
            "decrypt", "Decrypt an encrypted base64 file; every padding byte is checked, and "
                       "the output appears under its name only when all went well");
        sub->add_option("file", o->input, "the encrypted file; - or none for standard input")
            ->type_name("FILE");
        add_output_option(sub, o->output);
        add_aes_key_options(sub, o->keys);
        // The 1 in 256 follows from check_padding: a random last block passes if it ends in 01 (1
        // in 256), in 02 02 (1 in 65536) and so on, the first case making up nearly all of the
        // sum.
        sub->footer("Example:\n"
                    "  devcrypt decrypt logs.b64 -o logs.bin --key-file device.key\n\n"
                    "A wrong key or a damaged file ends with exit code 1 and no output: "
                    "standard output\ntoo gets the plaintext only after the last block is "
                    "checked. CBC carries no\nauthentication: every padding byte is checked, "
                    "yet about one wrong key in 256\nstill passes, and damage inside the text "
                    "that leaves the last blocks intact\ndecrypts to partly garbled data.");
        sub->callback([o, &action] { action = [o] { run_decrypt(*o); }; });
    }
}

} // namespace tool
