// SPDX-License-Identifier: Apache-2.0

// devcrypt gcm / b64 / hex / seq / store: the smaller jobs.
#include "aes_stream.h"
#include "commands.h"
#include "common.h"
#include "input.h"
#include "key_files.h"
#include "output.h"
#include "progress.h"
#include "stored_pair.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace tool {

namespace {

// Implements the smaller subcommands: AES-GCM on one message, base64 and hex conversion, random
// sequence numbers, and showing or importing the stored RSA pair. add_misc_commands builds the
// command tree, and each leaf's callback stores a closure in the shared action that runs the job
// after parsing, with its options kept alive by a shared pointer. The jobs that produce output
// commit it once the data is complete, so an earlier error leaves it uncommitted. The import makes
// all its checks on the new key and on the current store before its single write.
constexpr std::size_t kAadMax = std::size_t{16} * 1024 * 1024;

// Both directions share this struct. An empty string means the option was not given. tag_file is
// written by encryption and read by decryption, and tag_hex can be set for decryption only.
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

// Owns the bytes behind one GCM message. params() returns spans into these members, so the object
// must outlive the GcmParams made from it and must not change while they are in use.
struct GcmKey {
    WipedBytes<16> key;
    std::vector<unsigned char> iv;
    std::vector<unsigned char> aad;
    GcmParams params(unsigned tag_len)
    {
        return {std::span<const unsigned char, 16>(key.data(), 16), iv, aad, tag_len};
    }
};

// Fills k from the options. The option group requires exactly one of --key and --key-file, so an
// empty key_file means the key was typed on the command line.
void load_gcm_key(GcmOptions &o, GcmKey &k)
{
    const std::span<unsigned char, 16> key(k.key.data(), 16);
    if (!o.key_file.empty()) {
        const KeyFile file(o.key_file, {"key"});
        file.key16("key", key);
    } else {
        parse_hex_key(o.key_hex.s, "--key", key);
    }
    k.iv = parse_hex(o.iv_hex, "--iv");
    // GCM needs an IV of at least one byte, so an empty one is turned down here as a usage error,
    // before any input or output is set up.
    if (k.iv.empty()) {
        usage_error("--iv: empty");
    }
    if (!o.aad_hex.empty()) {
        k.aad = parse_hex(o.aad_hex, "--aad");
    } else if (!o.aad_file.empty()) {
        // The additional data is read whole, up to 16 MiB, because gcm_start hands all of it to
        // mbed TLS before the first message byte; only the message itself is streamed.
        const WipedString aad = read_all(o.aad_file, kAadMax);
        k.aad.assign(aad.s.begin(), aad.s.end());
    }
}

// Encrypts the message and places the tag, either as raw bytes after the ciphertext or as hex text
// in a file of its own.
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
    const auto tag = gcm_encrypt_stream(in, out, k.params(o.tag_len), progress);
    progress.finish();
    if (tag_out) {
        // A detached tag is upper-case hex, the form that --tag-file reads back on decryption. It
        // is committed just ahead of the ciphertext.
        tag_out->write(to_upper_hex(tag));
        tag_out->end_text_line();
        tag_out->commit();
    } else {
        // The raw tag goes straight after the ciphertext, where gcm_decrypt_stream looks when it
        // is given no tag: a 100-byte message with a 16-byte tag makes 116 bytes. The same
        // --tag-len must be used for decryption, or the split falls in the wrong place.
        out.write(tag);
    }
    out.commit();
}

// Decrypts one message. If tag stays empty, gcm_decrypt_stream takes the last tag_len bytes of the
// input as the tag.
void run_gcm_decrypt(GcmOptions &o)
{
    GcmKey k;
    load_gcm_key(o, k);
    std::vector<unsigned char> tag;
    if (!o.tag_hex.empty()) {
        tag = parse_hex(o.tag_hex, "--tag");
    } else if (!o.tag_file.empty()) {
        // The largest tag is 16 bytes, or 32 hex digits, so the 1024 limit leaves ample room and
        // still stops a large file named by mistake.
        const WipedString text = read_all(o.tag_file, 1024);
        tag = parse_hex(text.s, o.tag_file + ": tag");
    }
    // A given tag must match --tag-len exactly: a 12-byte tag with the default of 16 is an error
    // until --tag-len 12 is added. Checked here, it is reported as a usage error and not, after
    // the whole input has been processed, as failed authentication.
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
    // Reached only when the tag matched, since gcm_decrypt_stream fails on a mismatch; this is the
    // step that releases the plaintext.
    out.commit();
}

// Adds the options common to both directions and the tag options that differ. CLI11 keeps
// references to the fields of o, so the caller must keep o alive until the command has run.
void add_gcm_options(CLI::App *sub, GcmOptions &o, bool decrypt)
{
    sub->add_option("input", o.input, "input file, - for standard input (default)")
        ->type_name("FILE");
    sub->add_option("-o,--output", o.output, "output file, - for standard output (default)")
        ->type_name("OUT");
    auto *key = sub->add_option_group("key", "the key: --key or --key-file");
    key->add_option("--key", o.key_hex.s, "AES-128 key, 32 hex digits (prefer --key-file)")
        ->type_name("HEX");
    key->add_option("--key-file", o.key_file, "file with the line 'key = HEX'")
        ->type_name("FILE")
        ->check(existing_file());
    // Exactly one of the two; load_gcm_key relies on this to choose its source.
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
        ->check(existing_file())
        ->excludes(aad);
    // The range matters beyond the message to the user: tag_len sizes the tag buffer and sets how
    // many trailing input bytes are held back.
    sub->add_option("--tag-len", o.tag_len, "tag length in bytes, 4 to 16 (default 16)")
        ->check(decimal())
        ->check(CLI::Range(4U, 16U));
    // --tag-file has opposite meanings: decryption reads it, so it must exist and excludes --tag,
    // while encryption creates it, so no existence check applies.
    if (decrypt) {
        auto *tag = sub->add_option("--tag", o.tag_hex,
                                    "the tag in hex; without it (or --tag-file) the last "
                                    "tag-length bytes of the input are the tag")
                        ->type_name("HEX");
        sub->add_option("--tag-file", o.tag_file, "file holding the tag in hex")
            ->type_name("FILE")
            ->check(existing_file())
            ->excludes(tag);
    } else {
        sub->add_option("--tag-file", o.tag_file,
                        "write the tag in hex to this file instead of "
                        "appending it to the ciphertext")
            ->type_name("FILE");
    }
}

// ------------------------------------------------------------ b64 and hex

struct CodecOptions {
    std::string input = "-";
    std::string output = "-";
};

void run_b64_encode(const CodecOptions &o)
{
    // 98304 bytes, a multiple of 3: each full piece becomes 131072 characters without \"=\", so
    // the pieces join into one base64 text. With another size, padding would appear in the middle,
    // and decode_base64_stream rejects that.
    constexpr std::size_t kPiece = std::size_t{3} * 32 * 1024;
    InputStream in({o.input});
    Output out(o.output);
    std::vector<unsigned char> bytes(kPiece);
    std::vector<char> text(kPiece / 3 * 4 + 1);
    for (;;) {
        const std::size_t n = in.read(bytes);
        // n is 0 for an empty input, and also on the last pass when the input length is a multiple
        // of the piece size.
        if (n > 0) {
            const int chars = b64_encode(text.data(), static_cast<int>(text.size()), bytes.data(),
                                         static_cast<int>(n));
            if (chars < 0) {
                fail("base64 encoding failed");
            }
            out.write(std::string_view(text.data(), static_cast<std::size_t>(chars)));
        }
        // A short read is taken as the end of the input. The loop depends on read filling the
        // buffer until then, because a short piece in the middle could end in padding.
        if (n < bytes.size()) {
            break;
        }
    }
    out.end_text_line();
    out.commit();
}

// Writes the bytes as groups are decoded. Damage may show up only late in the text, so some output
// may already have been written by then, but the commit is not reached.
void run_b64_decode(const CodecOptions &o)
{
    InputStream in({o.input});
    Output out(o.output);
    Progress progress("b64 decode", in.total_size());
    decode_base64_stream(
        in, in.current_name(), [&out](std::span<const unsigned char> b) { out.write(b); },
        progress);
    progress.finish();
    out.commit();
}

void run_hex_encode(const CodecOptions &o)
{
    // Any piece size would do here, since each byte becomes two digits on its own and no state
    // passes from one piece to the next.
    constexpr std::size_t kPiece = std::size_t{32} * 1024;
    InputStream in({o.input});
    Output out(o.output);
    std::vector<unsigned char> bytes(kPiece);
    std::vector<char> text(2 * kPiece + 1);
    for (;;) {
        const std::size_t n = in.read(bytes);
        if (n > 0) {
            if (ch2hex(bytes.data(), text.data(), static_cast<int>(n)) != 0) {
                fail("hex encoding failed");
            }
            // The length is given as 2 * n, so the spare character at the end of the buffer is not
            // written.
            out.write(std::string_view(text.data(), 2 * n));
        }
        if (n < bytes.size()) {
            break;
        }
    }
    out.end_text_line();
    out.commit();
}

// Unlike the other conversions this one holds the whole input in memory, up to 256 MiB, because
// hex2ch works on one complete string.
void run_hex_decode(const CodecOptions &o)
{
    constexpr std::size_t kMax = 256UL * 1024 * 1024;
    const WipedString data = read_all(o.input, kMax);
    // Spaces and line breaks go first, so the digit count below sees digits alone: \"68 69\"
    // becomes \"6869\", which gives two bytes.
    const std::string text = without_space(data.s);
    if (!is_hex_text(text)) {
        fail(display_name(o.input, false) + ": not hexadecimal text");
    }
    // hex2ch is told neither the input length nor the buffer size, so the text must be proven to
    // be whole pairs of digits before the call.
    if (text.size() % 2 != 0) {
        fail(display_name(o.input, false) + ": odd number of hex digits");
    }
    // The extra byte keeps the buffer from being empty when there are no digits; the write below
    // leaves it out.
    std::vector<unsigned char> bytes(text.size() / 2 + 1);
    if (hex2ch(text.c_str(), bytes.data()) != 0) {
        fail("hex decoding failed");
    }
    // Created only after the text has been checked and converted, so bad input fails before there
    // is an output at all.
    Output out(o.output);
    out.write(std::span<const unsigned char>(bytes.data(), text.size() / 2));
    out.commit();
}

// Adds one conversion subcommand. The four conversions take the same two options and differ only
// in run, a plain function pointer that the closure copies.
void add_codec(CLI::App *parent, Action &action, const char *name, const char *desc,
               const char *example, void (*run)(const CodecOptions &))
{
    auto o = std::make_shared<CodecOptions>();
    auto *sub = parent->add_subcommand(name, desc);
    sub->add_option("input", o->input, "input file, - for standard input (default)")
        ->type_name("FILE");
    sub->add_option("-o,--output", o->output, "output file, - for standard output (default)")
        ->type_name("OUT");
    sub->footer(std::string("Example:\n  ") + example);
    sub->callback([o, run, &action] { action = [o, run] { run(*o); }; });
}

// -------------------------------------------------------------------- seq

void write_line(const std::string &line)
{
    Output out("-");
    out.write(line + "\n");
    out.commit();
}

struct SeqOptions {
    std::uint32_t modulus = 0; // 0: not given
};

// Prints one random number. The range check on --modulus starts at 1, so 0 can only mean that the
// option was absent, and the library's own sequence draw is used.
void run_seq(const SeqOptions &o)
{
    if (o.modulus == 0) {
        const int seq = http_seq_getRandSeq();
        if (seq == -1) {
            fail("cannot read the random device /dev/urandom");
        }
        write_line(std::to_string(seq));
        return;
    }
    // The value lies below the modulus, so -1 (all bits set) means failure.
    const int v = http_seq_genSeq(o.modulus);
    if (v == -1) {
        fail("cannot read the random device /dev/urandom");
    }
    // The library returns the 32-bit value in an int, so large results look negative: 3000000000
    // arrives as -1294967296, and the cast restores it. The largest possible result, 4294967294,
    // arrives as -2 and so cannot be confused with the -1 for failure.
    write_line(std::to_string(static_cast<unsigned>(v)));
}

// ------------------------------------------------------------------ store

struct StoreOptions {
    bool reveal = false;
    KeyFormat format = KeyFormat::text;
};

// The entries as a key file in the order rsa genkey writes (mod, pub, pri):
// "name = text" lines, and comment lines for what is hidden, empty or cannot
// be read.
void run_store_show(const StoreOptions &o)
{
    const StoredPair stored;
    // PEM and DER have no place for remarks about single entries, so an unreadable or empty store
    // is an error here, while the text form reports it line by line.
    if (o.format != KeyFormat::text) {
        // The public key for a peer.
        if (!stored.unreadable().empty()) {
            fail("the store's " + stored.unreadable());
        }
        if (stored.empty()) {
            fail("no stored key pair");
        }
        // Only the modulus and public exponent are copied; key.pri stays empty, so the private
        // exponent does not reach this output.
        RsaTexts key;
        key.mod.s = stored.mod();
        key.pub.s = stored.pub();
        Output out("-");
        write_rsa_key(out, o.format, key, false);
        out.commit();
        return;
    }
    // With --reveal this text contains the private exponent, hence the WipedString in place of a
    // plain string.
    WipedString text;
    int missing = 0;
    // The store keeps pub, pri and mod at indexes 0, 1 and 2; this order prints mod, pub, pri.
    for (const int i : {2, 0, 1}) {
        const std::string name = kStoreEntries[static_cast<std::size_t>(i)].name;
        const std::string &value = stored.text(i);
        if (!stored.unreadable(i).empty()) {
            // The leading # makes this a comment line of the key file. An unreadable entry counts
            // towards the failure below, while an empty one is only remarked on.
            text.s += "# " + name + ": " + stored.unreadable(i) + "\n";
            ++missing;
        } else if (value.empty()) {
            text.s += "# " + name + ": empty\n";
        } else if (name == "pri" && !o.reveal) {
            // Without --reveal only the length of the private exponent is shown, which tells the
            // user that one is stored.
            text.s += "# pri: hidden, " + std::to_string(value.size()) +
                      " hex digits; --reveal shows it\n";
        } else {
            text.s.append(name).append(" = ").append(value).append("\n");
        }
    }
    Output out("-");
    out.write(text.s);
    out.commit();
    // The check follows the commit on purpose: the entries that could be read are shown first, and
    // the command still ends in failure, so a script does not take the list for complete.
    if (missing > 0) {
        fail(std::to_string(missing) + " of the 3 key entries cannot be read");
    }
}

struct ImportOptions {
    std::string key_file;
    // Overrides both refusals in run_store_import: a size other than 512 bits, and a store that is
    // not empty. It does not relax the checks on the key texts.
    bool force = false;
};

// A key pair from a key file into the store, through the library.
void run_store_import(const ImportOptions &o)
{
    RsaTexts key;
    std::map<std::string, std::string> where;
    read_rsa_key_file(o.key_file, key, where);
    // Public key files are readable too, so a missing private exponent is caught here; where
    // supplies the place named in the message.
    if (key.pri.s.empty()) {
        usage_error(where["pri"] + ": a public key; the store takes a pair (a line pri = HEX, "
                                   "or a private PEM or DER key)");
    }
    // A file without a public exponent gets 010001, that is 65537, the usual RSA choice.
    if (key.pub.s.empty()) {
        key.pub.s = "010001";
    }
    // Works through pointers so that the three texts are normalised in place; the size check and
    // save_pair below then see the final form.
    for (auto *text : {&key.mod.s, &key.pub.s, &key.pri.s}) {
        if (text->empty() || !is_hex_text(*text)) {
            usage_error(display_name(o.key_file, false) + ": not hexadecimal key texts");
        }
        // Key texts are stored in upper case, in whole bytes.
        std::transform(text->begin(), text->end(), text->begin(),
                       [](char c) { return static_cast<char>(std::toupper(c)); });
        // An odd number of digits gets a leading zero, which keeps the value: \"10001\" becomes
        // \"010001\", three whole bytes.
        if (text->size() % 2 != 0) {
            text->insert(text->begin(), '0');
        }
    }
    const int bits = modulus_bits(key.mod.s);
    if (bits != 512 && !o.force) {
        fail("a " + std::to_string(bits) +
             "-bit pair: the device's managed pair is 512 bits, and its next 512-bit refresh "
             "replaces a pair of any other size (--force stores it all the same)");
    }
    {
        // The inner block ends the life of this view of the store before save_pair writes to it.
        const StoredPair stored;
        if (!stored.empty() && !o.force) {
            // A store with unreadable entries may reach this point too; its size cannot be relied
            // on then, so the message names the unreadable part instead of a bit count.
            fail(stored.unreadable().empty()
                     ? "the store holds a " + std::to_string(stored.bits()) +
                           "-bit pair; --force replaces it"
                     : "the store's " + stored.unreadable() +
                           "; --force writes the pair all "
                           "the same");
        }
    }
    // The only change to the store, made after every refusal above has had its chance; the texts
    // are upper case and of even length by now.
    save_pair(key.mod.s, key.pub.s, key.pri.s);
}

} // namespace

// Builds the command tree. action is captured by reference in each callback, so it must outlive
// the parse.
void add_misc_commands(CLI::App &app, Action &action)
{
    auto *gcm = app.add_subcommand("gcm", "AES-128-GCM: authenticated encryption of a message");
    // gcm only groups its two subcommands and has no job of its own, so exactly one must be named;
    // b64, hex and store follow the same rule.
    gcm->require_subcommand(1);
    gcm->footer("Example:\n  devcrypt gcm encrypt msg.bin -o msg.gcm --key-file k.txt --iv "
                "000102030405060708090A0B");
    {
        // Each direction has its own options object, so the defaults and values of one cannot show
        // up in the other.
        auto o = std::make_shared<GcmOptions>();
        auto *sub = gcm->add_subcommand(
            "encrypt", "Encrypt and authenticate; writes the ciphertext followed by the tag");
        add_gcm_options(sub, *o, false);
        sub->footer("Example:\n  devcrypt gcm encrypt msg.bin -o msg.gcm --key-file k.txt --iv "
                    "000102030405060708090A0B --aad 0102");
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

    auto *b64 = app.add_subcommand("b64", "Base64 text (standard alphabet, no line breaks)");
    b64->require_subcommand(1);
    b64->footer("Example:\n  devcrypt b64 encode photo.jpg -o photo.txt");
    add_codec(b64, action, "encode", "Bytes to base64 text",
              "devcrypt b64 encode photo.jpg -o photo.txt", run_b64_encode);
    add_codec(b64, action, "decode", "Base64 text to bytes",
              "devcrypt b64 decode photo.txt -o photo.jpg", run_b64_decode);

    auto *hex = app.add_subcommand("hex", "Upper-case hexadecimal text");
    hex->require_subcommand(1);
    hex->footer("Example:\n  echo -n hi | devcrypt hex encode");
    add_codec(hex, action, "encode", "Bytes to upper-case hex text",
              "echo -n hi | devcrypt hex encode", run_hex_encode);
    add_codec(hex, action, "decode", "Hex text (either case) to bytes",
              "echo 6869 | devcrypt hex decode", run_hex_decode);

    {
        auto o = std::make_shared<SeqOptions>();
        auto *sub = app.add_subcommand(
            "seq", "Draw a request sequence number (1 to 2^30 - 1) from /dev/urandom");
        // The upper limit is the largest value the 32-bit modulus field can hold, so no accepted
        // number is cut short.
        sub->add_option("--modulus", o->modulus,
                        "instead, draw a random 32-bit value reduced modulo M (1 to 4294967295)")
            ->type_name("M")
            ->check(decimal())
            ->check(CLI::Range(1ULL, 4294967295ULL));
        sub->footer("Examples:\n  devcrypt seq\n  devcrypt seq --modulus 1000");
        sub->callback([o, &action] { action = [o] { run_seq(*o); }; });
    }

    auto *store = app.add_subcommand("store", "The configuration store of the managed RSA pair");
    store->require_subcommand(1);
    store->footer("Example:\n  devcrypt --store /tmp/store store show");
    {
        auto o = std::make_shared<StoreOptions>();
        auto *sub = store->add_subcommand(
            "show", "List the entries 419 (public exponent), 420 (private exponent, hidden) and "
                    "421 (modulus)");
        auto *reveal = sub->add_flag("--reveal", o->reveal, "show the private exponent too");
        // The transformer turns the typed name into a KeyFormat value. --reveal is excluded
        // whenever --format is typed, even with text, because the exclusion looks at the option's
        // presence and not its value; 'show --reveal' alone already gives the text form.
        sub->add_option("--format", o->format,
                        "text (a key file; default), or the public key as pem or der "
                        "(SubjectPublicKeyInfo) for a peer")
            ->type_name("FORM")
            ->transform(CLI::CheckedTransformer(key_formats()).description(""))
            ->excludes(reveal);
        sub->footer("Examples:\n  devcrypt --store /tmp/store store show --reveal\n"
                    "  devcrypt store show --format pem > device-public.pem\n\n"
                    "The text form is a key file: 'store show --reveal > pair.key' gives the "
                    "pair.");
        sub->callback([o, &action] { action = [o] { run_store_show(*o); }; });
    }
    {
        auto o = std::make_shared<ImportOptions>();
        auto *sub = store->add_subcommand(
            "import", "Write a key pair from a key file (text, PEM or DER) into the store");
        sub->add_option("--key-file", o->key_file,
                        "the pair: lines mod, pub and pri, or a private PEM or DER key")
            ->type_name("FILE")
            ->check(existing_file())
            ->required();
        sub->add_flag("--force", o->force,
                      "replace a stored pair, and store a pair of another size than 512 bits");
        sub->footer("Example:\n  devcrypt store import --key-file device.pem\n\n"
                    "A stored pair is replaced only with --force: what was encrypted to it can "
                    "then no\nlonger be decrypted.");
        sub->callback([o, &action] { action = [o] { run_store_import(*o); }; });
    }
}

} // namespace tool
