// SPDX-License-Identifier: Apache-2.0

// devcrypt encrypt / decrypt: the encrypted base64 file format.
#include "aes_stream.h"
#include "commands.h"
#include "common.h"
#include "input.h"
#include "key_files.h"
#include "output.h"
#include "progress.h"

#include <memory>
#include <string>
#include <vector>

namespace tool {

namespace {

// Registers the encrypt and decrypt subcommands and holds the jobs they start. Parsing does no
// cipher work: each subcommand's callback only stores a closure in the shared action, and the
// caller runs it later. The closure holds a shared pointer to its options, because CLI11 writes
// the parsed values through references into that object. A job builds the key pair, then the
// input, output and progress, lets aes_stream move the data, and commits the output last, so an
// error raised on the way leaves it uncommitted.
struct FileOptions {
    std::vector<std::string> inputs;
    std::string input = "-";
    std::string output = "-";
    AesKeyOptions keys;
};

// One key source: --key with --iv, --key-file or --default-key.
void add_key_options(CLI::App *sub, AesKeyOptions &k)
{
    auto *g = sub->add_option_group("key", "the key and IV: --key with --iv, --key-file or "
                                           "--default-key");
    auto *key = g->add_option("--key", k.key_hex.s,
                              "AES-128 key, 32 hex digits (other users can see command lines: "
                              "prefer --key-file)")
                    ->type_name("HEX");
    auto *iv = g->add_option("--iv", k.iv_hex.s, "initial vector, 32 hex digits")->type_name("HEX");
    auto *file =
        g->add_option("--key-file", k.key_file, "file with the lines 'key = HEX' and 'iv = HEX'")
            ->type_name("FILE")
            ->check(existing_file());
    auto *def = g->add_flag("--default-key", k.default_key,
                            "the build's default key and IV: FOR DEVELOPMENT ONLY, published "
                            "with the source, never for real data");
    // Each of --key and --iv demands the other, so a typed pair counts as two options; that is why
    // the group accepts up to two. The exclusions rule out every other combination of two, which
    // leaves three valid forms: --key with --iv, --key-file alone, or --default-key alone.
    key->needs(iv);
    iv->needs(key);
    file->excludes(key)->excludes(iv);
    def->excludes(key)->excludes(iv)->excludes(file);
    g->require_option(1, 2);
}

void run_encrypt(FileOptions &o)
{
    const AesKeyPair keys(o.keys);
    InputStream in(o.inputs);
    Output out(o.output);
    Progress progress("encrypt", in.total_size());
    encrypt_stream(in, out, keys.key(), keys.iv(), progress);
    progress.finish();
    // The line end comes after the last base64 group; decode_base64_stream skips white space, so
    // it does not disturb decryption.
    out.end_text_line();
    out.commit();
}

void run_decrypt(FileOptions &o)
{
    const AesKeyPair keys(o.keys);
    // One file only: each encrypted file ends in its own padded block, and the decryptor checks
    // padding just at the end of the stream, so two joined files would not decrypt as two.
    InputStream in({o.input});
    // Unlike run_gcm_decrypt this does not ask for hold: on standard output the blocks go out as
    // they are decrypted, before the padding check in the last step.
    Output out(o.output, {.secret = true});
    Progress progress("decrypt", in.total_size());
    decrypt_stream(in, out, keys.key(), keys.iv(), progress);
    progress.finish();
    out.commit();
}

} // namespace

void add_aes_commands(CLI::App &app, Action &action)
{
    {
        auto o = std::make_shared<FileOptions>();
        auto *sub = app.add_subcommand(
            "encrypt", "Encrypt files, taken one after the other as one stream, into an "
                       "encrypted base64 file (AES-128-CBC, PKCS #7 padding, base64 without "
                       "line breaks), the format of the library's file writers");
        sub->add_option("files", o->inputs, "input files; - or none for standard input")
            ->type_name("FILE");
        sub->add_option("-o,--output", o->output, "output file, - for standard output (default)")
            ->type_name("OUT");
        add_key_options(sub, o->keys);
        sub->footer("Examples:\n"
                    "  devcrypt encrypt log1.bin log2.bin -o logs.b64 --key-file device.key\n"
                    "  tar c dir | devcrypt encrypt --default-key -o dir.b64   # development "
                    "key\n\n"
                    "A key file holds two lines:  key = <32 hex digits>  and  iv = <32 hex "
                    "digits>.");
        // action is captured by reference and must outlive the parse; o is captured by value,
        // which keeps the bound options alive after this function returns.
        sub->callback([o, &action] { action = [o] { run_encrypt(*o); }; });
    }
    {
        auto o = std::make_shared<FileOptions>();
        auto *sub = app.add_subcommand(
            "decrypt", "Decrypt an encrypted base64 file; every padding byte is checked, and "
                       "the output appears under its name only when all went well");
        sub->add_option("file", o->input, "the encrypted file; - or none for standard input")
            ->type_name("FILE");
        sub->add_option("-o,--output", o->output, "output file, - for standard output (default)")
            ->type_name("OUT");
        add_key_options(sub, o->keys);
        sub->footer("Example:\n"
                    "  devcrypt decrypt logs.b64 -o logs.bin --key-file device.key\n\n"
                    "A wrong key or a damaged file ends with exit code 1 and no output file. "
                    "CBC carries no\nauthentication: damage inside the text that leaves the "
                    "last blocks intact decrypts\nto partly garbled data. With -o - the plaintext "
                    "is streamed and may stop short\nof the end when the command fails.");
        sub->callback([o, &action] { action = [o] { run_decrypt(*o); }; });
    }
}

} // namespace tool
