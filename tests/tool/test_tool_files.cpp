// SPDX-License-Identifier: Apache-2.0

// devcrypt encrypt and decrypt, run as a process: encrypted base64 files
// against the library's writers and openssl, damaged files, inputs and
// outputs of every kind, progress and memory.
#include "devcrypt.h"
#include "test_support.h"
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tooltest;

// The file aes_enBufToFile writes for data (one buffer).
std::string writer_file(const Bytes &data, const std::string &path)
{
    // The key and IV come from the same hex constants that other tests spell out on the command
    // line, so a byte difference points at the format and not at the key.
    const aes_keybuf key = dctest::key_record(kKeyHex);
    const aes_keybuf iv = dctest::key_record(kIvHex);
    // The check is EXPECT, not ASSERT, because a fatal assertion needs a function that returns
    // void. After a failed write the read below still runs, and the caller's comparison then works
    // on whatever it returned.
    const int n = aes_enBufToFile(path.c_str(), data.data(), static_cast<int>(data.size()), &key,
                                  &iv, nullptr, 0);
    EXPECT_GE(n, 0);
    return dctest::read_file(path);
}

// ------------------------------------------------------- encrypted files

class ToolFileSizes : public ToolTest, public ::testing::WithParamInterface<std::size_t> {};

// The tool's file must equal the library writer's byte for byte, and the tool must then turn its
// own file back into the input. The comparison matters because a round trip alone would also pass
// if both directions shared the same mistake.
TEST_P(ToolFileSizes, EncryptMatchesWriterAndDecryptsBack)
{
    // The size doubles as the seed, so every size has its own data and a failing case can be
    // repeated exactly.
    const Bytes data = dctest::pseudo_random_bytes(GetParam(), static_cast<unsigned>(GetParam()));
    put("plain.bin", data);
    const Result enc = run("encrypt " + q("plain.bin") + " -o " + q("enc.b64") + " " + kKeyOpts);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.err, "");
    const std::string expected = writer_file(data, path("writer.b64"));
    EXPECT_EQ(get("enc.b64"), expected);
    // Matching the writer would not show what an empty input becomes. This pins it to no text at
    // all, where a lone 16-byte padding block would have given 24 base64 characters.
    if (data.empty()) {
        EXPECT_EQ(get("enc.b64"), "");
    }

    const Result dec = run("decrypt " + q("enc.b64") + " -o " + q("back.bin") + " " + kKeyOpts);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(get("back.bin"), str(data));
}

// Around the 384-byte chunks and the tool's 98304-byte batches.
INSTANTIATE_TEST_SUITE_P(Sizes, ToolFileSizes,
                         ::testing::Values(0, 1, 15, 16, 17, 383, 384, 385, 767, 768, 769, 1152,
                                           98303, 98304, 98305, 98304 + 384, 2 * 98304 + 1,
                                           300001));

// The parameter lists the sizes of the pieces; each piece becomes one input file on the command
// line.
class ToolFileSplits : public ToolTest,
                       public ::testing::WithParamInterface<std::vector<std::size_t>> {};

// The same pieces go to the tool as files, to the library as an argument list and to writer_file
// joined in one buffer. All three results must agree, so no file boundary may show in the
// ciphertext or restart the base64 or the padding.
TEST_P(ToolFileSplits, SeveralInputsAreOneStream)
{
    const auto &sizes = GetParam();
    // The initial value sets the type of the sum; a plain 0 would add up in int.
    const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
    const Bytes data = dctest::pseudo_random_bytes(total, 77);
    std::string args;
    aes_argNode *head = nullptr;
    // Offset of the next piece in data. For {200, 500, 10} the pieces start at 0, 200 and 700, and
    // the loop ends with 710, the total.
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "in" + std::to_string(i);
        put(name, Bytes(data.begin() + static_cast<long>(at),
                        data.begin() + static_cast<long>(at + sizes[i])));
        // The node is given a pointer into data, which outlives the list. An empty last piece, as
        // in {98303, 2, 500, 0}, passes the one-past-the-end pointer with length 0.
        ASSERT_EQ(aes_argList_add(&head, data.data() + at, static_cast<unsigned>(sizes[i])), 0);
        args.append(" ").append(q(name));
        at += sizes[i];
    }
    const aes_keybuf key = dctest::key_record(kKeyHex);
    const aes_keybuf iv = dctest::key_record(kIvHex);
    // The list is handed over whole, so it has to be filled completely before this call and
    // flushed only after it.
    ASSERT_GE(aes_enBufToFile_ByArgList(path("list.b64").c_str(), &head, &key, &iv), 0);
    aes_argList_flush(&head);

    const Result enc = run("encrypt" + args + " -o " + q("enc.b64") + " " + kKeyOpts);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(get("enc.b64"), get("list.b64"));
    EXPECT_EQ(get("enc.b64"), writer_file(data, path("writer.b64")));

    // Without -o the plaintext goes to standard output, so it is compared with the captured output
    // and not with a file.
    const Result dec = run("decrypt " + q("enc.b64") + " " + kKeyOpts);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, str(data));
}

// The pieces meet the chunk edges in different ways: {100, 300} crosses byte 384 inside the second
// file, {384, 100} ends a file exactly on it, {0, 0, 5} starts with empty files, and {98303, 2,
// 500, 0} crosses the 98304-byte batch in a two-byte file and ends with an empty one.
INSTANTIATE_TEST_SUITE_P(Splits, ToolFileSplits,
                         ::testing::Values(std::vector<std::size_t>{100, 300},
                                           std::vector<std::size_t>{384, 100},
                                           std::vector<std::size_t>{0, 0, 5},
                                           std::vector<std::size_t>{200, 500, 10},
                                           std::vector<std::size_t>{1, 383, 384, 1},
                                           std::vector<std::size_t>{98303, 2, 500, 0}));

TEST_F(ToolTest, ToolFileStandardInputAndOutput)
{
    const Bytes data = dctest::pseudo_random_bytes(5000, 5);
    put("plain.bin", data);
    const Result from_file = run("encrypt " + q("plain.bin") + " " + kKeyOpts);
    // The second argument of run names the file that becomes standard input. Here the input is
    // asked for with a dash.
    const Result dash = run("encrypt - " + kKeyOpts, path("plain.bin"));
    // No input is named at all, which must mean standard input, while the dash after -o must mean
    // standard output and not a file called "-".
    const Result none = run("encrypt -o - " + kKeyOpts, path("plain.bin"));
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    ASSERT_EQ(dash.status, 0) << dash.err;
    ASSERT_EQ(none.status, 0) << none.err;
    // Only this run is compared with the library; the other two are then compared with it, so all
    // three are tied to the same reference.
    EXPECT_EQ(from_file.out, writer_file(data, path("w.b64")));
    EXPECT_EQ(dash.out, from_file.out);
    EXPECT_EQ(none.out, from_file.out);

    dctest::write_file(path("enc.b64"), from_file.out);
    const Result dec = run("decrypt - " + kKeyOpts, path("enc.b64"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, str(data));
}

TEST_F(ToolTest, ToolFileKeySources)
{
    const Bytes data = dctest::pseudo_random_bytes(1000, 9);
    put("plain.bin", data);
    // The layout is uneven on purpose: a comment line, blanks around one equals sign and none
    // around the other, and a leading blank before iv. All of it has to be accepted.
    dctest::write_file(path("k.txt"), "# test key\nkey = " + kKeyHex + "\n iv=" + kIvHex + "\n");
    const Result opts = run("encrypt " + q("plain.bin") + " " + kKeyOpts);
    const Result file = run("encrypt " + q("plain.bin") + " --key-file " + q("k.txt"));
    ASSERT_EQ(opts.status, 0) << opts.err;
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out, opts.out);

    // The default development pair is the build's 16-character texts.
    const std::string key_hex = dctest::to_hex(dctest::bytes_of(AES_DEFAULT_KEY_TEXT));
    const std::string iv_hex = dctest::to_hex(dctest::bytes_of(AES_DEFAULT_IV_TEXT));
    // The short option and the same pair written out in hex must give the same bytes, which shows
    // that the option changes only where the key comes from.
    const Result def = run("encrypt " + q("plain.bin") + " --default-key");
    const Result explicit_def =
        run("encrypt " + q("plain.bin") + " --key " + key_hex + " --iv " + iv_hex);
    ASSERT_EQ(def.status, 0) << def.err;
    // A search with rfind from position 0 can match only at the very start, so this is a prefix
    // test and the rest of the warning may change freely.
    EXPECT_EQ(
        def.err.rfind("devcrypt: warning: --default-key: the development key is published", 0), 0U)
        << def.err;
    // The run succeeded, yet standard error has to hold exactly the one warning line; the helper
    // serves here for a warning as well as for errors.
    expect_one_error_line(def);
    EXPECT_EQ(explicit_def.err, "");
    EXPECT_EQ(def.out, explicit_def.out);
    // If the option were ignored in favour of the test pair, the outputs would be equal.
    EXPECT_NE(def.out, opts.out);
}

// The same format as openssl enc -aes-128-cbc -a -A (which adds a newline).
class ToolOpenssl : public ToolTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ToolOpenssl, BothWays)
{
    if (!dctest::have_program("openssl")) {
        GTEST_SKIP() << "openssl not installed";
    }
    const Bytes data = dctest::pseudo_random_bytes(GetParam(), 3);
    put("plain.bin", data);
    // With -K and -iv openssl takes the raw key and IV, so no salt header or password derivation
    // enters the file. The -A option keeps the base64 on one line, which makes a byte comparison
    // possible.
    const std::string ossl = "openssl enc -aes-128-cbc -K " + kKeyHex + " -iv " + kIvHex + " -a -A";

    const Result enc = run("encrypt " + q("plain.bin") + " -o " + q("tool.b64") + " " + kKeyOpts);
    ASSERT_EQ(enc.status, 0) << enc.err;
    const Result odec = shell(ossl + " -d -in " + q("tool.b64"));
    ASSERT_EQ(odec.status, 0) << odec.err;
    EXPECT_EQ(odec.out, str(data));

    const Result oenc = shell(ossl + " -in " + q("plain.bin") + " -out " + q("ossl.b64"));
    ASSERT_EQ(oenc.status, 0) << oenc.err;
    std::string ossl_text = get("ossl.b64");
    // At most one newline is removed, and only if it is there, so the comparison does not depend
    // on openssl having added it.
    if (!ossl_text.empty() && ossl_text.back() == '\n') {
        ossl_text.pop_back();
    }
    EXPECT_EQ(ossl_text, get("tool.b64"));
    // The tool reads the file as openssl left it, not the stripped copy, so it has to cope with
    // the newline too.
    const Result dec = run("decrypt " + q("ossl.b64") + " -o " + q("back.bin") + " " + kKeyOpts);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(get("back.bin"), str(data));
}

// Size 0 is left out because openssl refuses empty ciphertext;
// ToolEmptyFileIsEmptyDataButOpensslRefusesIt covers that difference.
INSTANTIATE_TEST_SUITE_P(Sizes, ToolOpenssl, ::testing::Values(1, 16, 383, 384, 1000, 100000));

// ------------------------------------------------------- decrypt failures

struct Damage {
    const char *name;
    // Takes the intact base64 text and returns the text that is stored in bad.b64 for decryption.
    std::string (*apply)(const std::string &text);
    // A part of the expected error text, searched for anywhere in standard error.
    const char *message;
    // When set, the file stays intact and the decryption is given another key instead.
    bool wrong_key;
};

// Flips one bit of the ciphertext byte `back` bytes before the end: a byte of
// the next-to-last block flips the same bit of the last plaintext block.
std::string flip_cipher_byte(const std::string &text, std::size_t back)
{
    // Decoded data is about three quarters of its base64 text, so a buffer as long as the text is
    // big enough.
    std::vector<unsigned char> bytes(text.size());
    const int n = b64_decode(bytes.data(), static_cast<int>(bytes.size()), text.c_str(),
                             static_cast<int>(text.size()));
    // Reaching into the next-to-last block needs two blocks of 16 bytes. The test also catches a
    // negative result from the decoder, which would otherwise be turned into a huge index below.
    if (n < 32) {
        return text;
    }
    // For n = 1024 and back = 17 this is byte 1007, the last byte of the next-to-last block. CBC
    // XORs that block into the last plaintext block, so plaintext byte 1023, the pad count,
    // changes from 4 to 5.
    bytes[static_cast<std::size_t>(n) - back] ^= 1;
    std::string out(text.size() + 8, '\0');
    const int m = b64_encode(out.data(), static_cast<int>(out.size()), bytes.data(), n);
    // A failed encoding gives an empty string here; a negative length cast to size_t would ask
    // resize for an enormous one.
    out.resize(static_cast<std::size_t>(std::max(m, 0)));
    return out;
}

// The cases rely on the 1020-byte input of the test: it is padded with four bytes of 4 to 1024,
// which makes 1368 base64 characters ending in "==". Cutting one character leaves an incomplete
// group, and cutting the last group leaves 1023 bytes, no multiple of 16. Joining two copies puts
// the "==" in the middle of the text.
const Damage kDamages[] = {
    {"WrongKey", [](const std::string &t) { return t; }, "wrong key", true},
    // The pad count 4 becomes 5: a check of the last byte alone would accept it.
    {"PadCountChanged", [](const std::string &t) { return flip_cipher_byte(t, 17); },
     "wrong key or IV, or a damaged file", false},
    // The last byte stays 4, an earlier padding byte becomes 5.
    {"PadByteInsideChanged", [](const std::string &t) { return flip_cipher_byte(t, 18); },
     "wrong key or IV, or a damaged file", false},
    {"TruncatedOneChar", [](const std::string &t) { return t.substr(0, t.size() - 1); },
     "truncated", false},
    {"TruncatedOneGroup", [](const std::string &t) { return t.substr(0, t.size() - 4); },
     "whole number of blocks", false},
    {"ForeignCharacter",
     [](const std::string &t) {
         // The length stays the same, so neither the group check nor the block check can explain
         // the failure; only the character outside the base64 alphabet can.
         std::string s = t;
         s[s.size() / 2] = '*';
         return s;
     },
     "damaged file", false},
    {"TwoFilesJoined", [](const std::string &t) { return t + t; }, "damaged file", false},
};

using dctest::PrintTo;

class ToolDecryptFailure : public ToolTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(ToolDecryptFailure, ExitsOneAndLeavesNoOutput)
{
    const Damage &d = GetParam();
    const Bytes data = dctest::pseudo_random_bytes(1020, 11); // 64 blocks: the text ends in "=="
    put("plain.bin", data);
    ASSERT_EQ(run("encrypt " + q("plain.bin") + " -o " + q("enc.b64") + " " + kKeyOpts).status, 0);
    dctest::write_file(path("bad.b64"), d.apply(get("enc.b64")));
    // The target already exists, so the test can see whether a failed run truncates or replaces
    // it.
    dctest::write_file(path("out.bin"), "old contents");
    // The listing is taken after the last setup file is written. Any later difference therefore
    // comes from the decryption itself.
    const auto before = entries();

    // The wrong-key case keeps the correct IV, so the key is the only thing that differs.
    const std::string key =
        d.wrong_key ? "--key 2B7E151628AED2A6ABF7158809CF4F3D --iv " + kIvHex : kKeyOpts;
    const Result r = run("decrypt " + q("bad.b64") + " -o " + q("out.bin") + " " + key);
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(d.message), std::string::npos) << r.err;
    // Searching for the first 16 digits also finds a key that a message prints only in part.
    EXPECT_EQ(r.err.find(kKeyHex.substr(0, 16)), std::string::npos) << "key in a message";
    EXPECT_EQ(get("out.bin"), "old contents");
    EXPECT_EQ(entries(), before) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Damages, ToolDecryptFailure, ::testing::ValuesIn(kDamages),
                         dctest::case_name);

TEST_F(ToolTest, ToolFileTrailingWhiteSpaceIsAccepted)
{
    const Bytes data = dctest::pseudo_random_bytes(700, 12);
    put("plain.bin", data);
    const Result enc = run("encrypt " + q("plain.bin") + " " + kKeyOpts);
    ASSERT_EQ(enc.status, 0);
    // White space is put in front of the text as well as behind it, with both kinds of line
    // ending.
    dctest::write_file(path("enc.b64"), "  \n" + enc.out + "\r\n\n");
    const Result dec = run("decrypt " + q("enc.b64") + " " + kKeyOpts);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, str(data));
}

TEST_F(ToolTest, ToolFileMissingInputFailsBeforeOutput)
{
    const Result r = run("encrypt " + q("nope.bin") + " -o " + q("out.b64") + " " + kKeyOpts);
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("nope.bin"), std::string::npos);
    // An output file here would mean that it was created before the input had been opened.
    EXPECT_FALSE(std::filesystem::exists(path("out.b64")));
}

TEST_F(ToolTest, ToolFileDeviceAndFifoOutputsAreWrittenInPlace)
{
    put("plain.bin", dctest::pseudo_random_bytes(1000, 13));
    // A character device of our own (the null device), never the system's.
    if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        // Making a device node usually needs privileges; where mknod fails, this part is passed
        // over and the FIFO part still runs.
        const Result null = run("encrypt " + q("plain.bin") + " -o " + q("null") + " " + kKeyOpts);
        EXPECT_EQ(null.status, 0) << null.err;
        struct stat st {};
        ASSERT_EQ(::stat(path("null").c_str(), &st), 0);
        // Writing a temporary file and renaming it over the target, as suits regular files, would
        // leave a regular file here.
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
    }

    const Result ref = run("encrypt " + q("plain.bin") + " " + kKeyOpts);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the tool runs in the
    // background while cat reads. The timeout stops cat if the tool never opens its end, and wait
    // $! makes the tool's exit status the status of the whole line.
    const Result fifo = shell("DEVCRYPT_STORE_DIR=" + q("store") + " " + tool_command() +
                              " encrypt " + q("plain.bin") + " -o " + q("fifo") + " " + kKeyOpts +
                              " & timeout 60 cat " + q("fifo") + "; wait $!");
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(fifo.out, ref.out);
}

// A progress line goes to standard error when it is a terminal and the input
// is over 64 MiB; script(1) provides the terminal.
TEST_F(ToolTest, ToolFileProgressOnTerminalForLargeInputs)
{
    if (!dctest::have_program("script")) {
        GTEST_SKIP() << "script (util-linux) not installed";
    }
    // Runs one encryption under script and returns what appeared on the terminal. The -e option
    // passes on the exit status of the command, without which a failing tool would go unnoticed.
    auto on_terminal = [&](const std::string &file, const std::string &opts = "") {
        const std::string cmd =
            tool_command() + opts + " encrypt " + q(file) + " -o " + q("out.b64") + " " + kKeyOpts;
        const Result r =
            shell("script -qec " + shell_quote(cmd) + " " + q("typescript") + " </dev/null");
        EXPECT_EQ(r.status, 0) << r.err;
        return get("typescript");
    };
    ASSERT_EQ(::truncate(path("small.bin").c_str(), 0), -1); // absent
    dctest::write_file(path("small.bin"), std::string(1 << 20, 'x'));
    // The file is created first because truncate does not create one. Extending it to 65 MiB plus
    // one byte passes the 64 MiB limit without writing that much data.
    dctest::write_file(path("big.bin"), "");
    ASSERT_EQ(::truncate(path("big.bin").c_str(), (65L << 20) + 1), 0);

    std::string big = on_terminal("big.bin");
    big.erase(0, big.find('\n') + 1); // script's header names the command
    EXPECT_NE(big.find("devcrypt: encrypt:"), std::string::npos) << big;
    EXPECT_NE(big.find("of 65 MiB"), std::string::npos) << big;
    // It ends at 100 % on its own line.
    EXPECT_NE(big.find("100% (65 of 65 MiB)\r\n"), std::string::npos) << big;
    // This holds only because the header was erased above: it repeats the command line, key
    // options included.
    EXPECT_EQ(big.find(kKeyHex), std::string::npos);
    // The quiet option goes before the command name. Input and terminal are the same as before, so
    // the silence can come only from the option.
    std::string quiet = on_terminal("big.bin", " -q");
    quiet.erase(0, quiet.find('\n') + 1);
    EXPECT_EQ(quiet.find("devcrypt:"), std::string::npos) << quiet;
    // At 1 MiB the input is under the limit, so no progress line may appear even without -q.
    std::string small = on_terminal("small.bin");
    small.erase(0, small.find('\n') + 1);
    EXPECT_EQ(small.find("devcrypt:"), std::string::npos) << small;
}

// The tool's memory does not grow with the input.
TEST_F(ToolTest, ToolFilePeakMemoryIsFixed)
{
#if defined(DEVCRYPT_TEST_CROSS) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "resident size is measured on the plain host build";
#else
    if (!std::filesystem::exists("/usr/bin/time")) {
        GTEST_SKIP() << "/usr/bin/time not installed";
    }
    // Returns the peak resident size in KiB. The shell runs the whole pipeline, and the figure is
    // that of its largest process, not a sum.
    auto peak_kib = [&](const std::string &cmd) {
        const Result r =
            shell("/usr/bin/time -f %M -o " + q("rss.txt") + " sh -c " + shell_quote(cmd));
        EXPECT_EQ(r.status, 0) << r.err;
        return std::stol(get("rss.txt"));
    };
    const std::string tool = tool_command();
    // The 1 MiB run is the baseline that holds the fixed cost of the program and its libraries.
    const long small =
        peak_kib("head -c 1048576 /dev/zero | " + tool + " encrypt " + kKeyOpts + " >/dev/null");
    // The input is 128 MiB and comes through a pipe, so the tool cannot learn its size in advance.
    const long big = peak_kib("head -c 134217728 /dev/zero | " + tool + " encrypt " + kKeyOpts +
                              " -o " + q("big.b64"));
    EXPECT_LT(big, 8 * 1024) << "peak resident size in KiB";
    // The input grew by 127 MiB and the peak may grow by less than 1 MiB, which rules out
    // buffering even a small share of it.
    EXPECT_LT(big - small, 1024) << "grows with the input";
    // Uses big.b64 from the run above, so the order of the two matters.
    const long dec = peak_kib(tool + " decrypt " + q("big.b64") + " " + kKeyOpts + " >/dev/null");
    EXPECT_LT(dec, 8 * 1024);
    EXPECT_EQ(get("stderr-peer.txt"), "") << "no progress line when stderr is not a terminal";

    const std::string gcm = " --key " + kKeyHex + " --iv 000102030405060708090A0B";
    const long genc = peak_kib("head -c 134217728 /dev/zero | " + tool + " gcm encrypt" + gcm +
                               " -o " + q("big.gcm"));
    EXPECT_LT(genc, 8 * 1024) << "gcm encrypt, peak resident size in KiB";
    // The hard case for memory: plaintext may not be released before the tag at the end is
    // checked, yet 128 MiB of it must not be held in memory either.
    const long gdec = peak_kib(tool + " gcm decrypt " + q("big.gcm") + gcm + " >/dev/null");
    EXPECT_LT(gdec, 8 * 1024) << "gcm decrypt";
#endif
}

TEST_F(ToolTest, ToolEmptyFileIsEmptyDataButOpensslRefusesIt)
{
    put("empty.b64", Bytes{});
    const Result dec = run("decrypt " + q("empty.b64") + " " + kKeyOpts);
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "");
    if (dctest::have_program("openssl")) {
        // openssl expects a final padding block, so ciphertext of length zero is an error to it.
        const Result o = shell("openssl enc -d -aes-128-cbc -K " + kKeyHex + " -iv " + kIvHex +
                               " -a -A -in " + q("empty.b64"));
        EXPECT_NE(o.status, 0) << "docs/file-format.md names this exception";
    }
}

} // namespace
