// SPDX-License-Identifier: Apache-2.0

// devcrypt b64 / hex / seq: the text codecs and request sequence numbers.
#include "b64_stream.h"
#include "commands.h"
#include "common.h"
#include "input.h"
#include "options.h"
#include "output.h"
#include "progress.h"

#include "devcrypt.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tool {

namespace {

// ------------------------------------------------------------ b64 and hex

struct CodecOptions {
    std::string input = "-";
    std::string output = "-";
};

void run_b64_encode(const CodecOptions &o)
{
    // A multiple of 3, so that each full piece ends on a base64 group: 98304 bytes give 131072
    // characters without "=", and the texts of successive pieces join into one. Only the last,
    // short piece can bring padding.
    constexpr std::size_t kPiece = std::size_t{3} * 32 * 1024;
    InputStream in({o.input});
    Output out(o.output);
    // The bytes may be plaintext, and their text shows them: wiped buffers.
    const WipedHeap bytes = wiped_heap(kPiece);
    const WipedHeap text = wiped_heap(kPiece / 3 * 4 + 1);
    for (;;) {
        const std::size_t n = in.read(std::span(bytes.get(), bytes.size()));
        if (n > 0) {
            const int chars = b64_encode(text.get<char>(), static_cast<int>(text.size()),
                                         bytes.get(), static_cast<int>(n));
            if (chars < 0) {
                fail("base64 encoding failed");
            }
            out.write(std::string_view(text.get<char>(), static_cast<std::size_t>(chars)));
        }
        // A read falls short only at the end of the stream. An input of exactly 98304 bytes takes
        // a second pass, which reads 0 bytes, encodes nothing and leaves here.
        if (n < bytes.size()) {
            break;
        }
    }
    out.end_text_line();
    out.commit();
}

// Decoded pieces go to out as they come, so damage found late in the text fails after earlier
// bytes were written, but still before the commit.
void run_b64_decode(const CodecOptions &o)
{
    InputStream in({o.input});
    Output out(o.output);
    // The total is the input's size in characters, the unit decode_base64_stream counts in: white
    // space is included, so the two agree at the end.
    Progress progress("b64 decode", in.total_size());
    decode_base64_stream(
        in, in.current_name(), [&out](std::span<const unsigned char> b) { out.write(b); },
        progress);
    progress.finish();
    out.commit();
}

void run_hex_encode(const CodecOptions &o)
{
    // Any piece size would do here: each byte becomes two digits by itself, with no group to
    // complete across pieces as in base64.
    constexpr std::size_t kPiece = std::size_t{32} * 1024;
    InputStream in({o.input});
    Output out(o.output);
    const WipedHeap bytes = wiped_heap(kPiece);
    const WipedHeap text = wiped_heap(2 * kPiece + 1);
    for (;;) {
        const std::size_t n = in.read(std::span(bytes.get(), bytes.size()));
        if (n > 0) {
            if (ch2hex(bytes.get(), text.get<char>(), static_cast<int>(n)) != 0) {
                fail("hex encoding failed");
            }
            // ch2hex returns only a status, so the length comes from the input: 2 bytes "hi" give
            // the 4 characters 6869.
            out.write(std::string_view(text.get<char>(), 2 * n));
        }
        if (n < bytes.size()) {
            break;
        }
    }
    out.end_text_line();
    out.commit();
}

// Unlike the other codecs this one holds the whole text in memory, as hex2ch takes one complete
// string. The output is opened only after the conversion, so bad input ends the run before that.
void run_hex_decode(const CodecOptions &o)
{
    constexpr std::size_t kMax = 256UL * 1024 * 1024;
    const WipedString data = read_all(o.input, kMax);
    WipedString text;
    // Spaces go first, so that the digit count below sees digits alone: "68 69" counts as 4 and
    // passes, "68 6" as 3 and fails.
    text.s = without_space(data.s);
    if (!is_hex_text(text.s)) {
        fail(display_name(o.input, false) + ": not hexadecimal text");
    }
    if (text.s.size() % 2 != 0) {
        fail(display_name(o.input, false) + ": odd number of hex digits");
    }
    // The extra byte keeps the size above zero for an empty text. It is not written out: 4 digits
    // allocate 3 bytes and write 2.
    const WipedHeap bytes = wiped_heap(text.s.size() / 2 + 1);
    if (hex2ch(text.s.c_str(), bytes.get()) != 0) {
        fail("hex decoding failed");
    }
    Output out(o.output);
    out.write(std::span<const unsigned char>(bytes.get(), text.s.size() / 2));
    out.commit();
}

void add_codec(CLI::App *parent, Action &action, const char *name, const char *desc,
               const char *example, void (*run)(const CodecOptions &))
{
    // Shared, because CLI11 keeps references to the fields and fills them while parsing, after
    // this function has returned. The callback's copy of the pointer keeps them alive.
    auto o = std::make_shared<CodecOptions>();
    auto *sub = parent->add_subcommand(name, desc);
    sub->add_option("input", o->input, "input file, - for standard input (default)")
        ->type_name("FILE");
    add_output_option(sub, o->output);
    sub->footer(std::string("Example:\n  ") + example);
    // Parsing only stores the command in action; the work starts when action is called. Since
    // action is captured by reference, it must outlive the parse.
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

void run_seq(const SeqOptions &o)
{
    // Zero cannot come from the command line, as the option's range starts at 1.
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
    // Above a modulus of 2^31 a valid value can be negative as an int: 3000000000 is held as
    // -1294967296, and the cast prints it as 3000000000 again. Even the largest modulus,
    // 4294967295, gives at most 4294967294, which is -2, so -1 stays free for failure.
    write_line(std::to_string(static_cast<unsigned>(v)));
}

} // namespace

void add_codec_commands(CLI::App &app, Action &action)
{
    auto *b64 = app.add_subcommand("b64", "Base64 text (standard alphabet, no line breaks)");
    // A bare "b64" is a usage error: exactly one of encode and decode must follow.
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
        // The lower bound keeps 0 free to mean "not given"; the upper one is the largest value the
        // 32-bit field holds.
        sub->add_option("--modulus", o->modulus,
                        "instead, draw a random 32-bit value reduced modulo M (1 to 4294967295)")
            ->type_name("M")
            ->check(decimal())
            ->check(CLI::Range(1ULL, 4294967295ULL));
        sub->footer("Examples:\n  devcrypt seq\n  devcrypt seq --modulus 1000");
        sub->callback([o, &action] { action = [o] { run_seq(*o); }; });
    }
}

} // namespace tool
