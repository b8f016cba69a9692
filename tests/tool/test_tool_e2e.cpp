// The devcrypt command, run as a process: encrypted base64 files against the
// library's writers and openssl, failures and usage errors, RSA and GCM
// against Python's cryptography, signatures, codecs, sequence numbers and the
// configuration store.
#include "devcrypt.h"
#include "test_support.h"
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // The returned text is the reference that the tool's output is compared with. The write is
    // checked with EXPECT because a function that returns a value cannot use ASSERT; after a
    // failed write the read goes ahead and the caller's comparison fails too.
    const aes_keybuf key = record(kKeyHex);
    const aes_keybuf iv = record(kIvHex);
    const int n = aes_enBufToFile(path.c_str(), data.data(), static_cast<int>(data.size()), &key,
                                  &iv, nullptr, 0);
    EXPECT_GE(n, 0);
    return dctest::read_file(path);
}

// ------------------------------------------------------- encrypted files

class ToolFileSizes : public ToolTest, public ::testing::WithParamInterface<std::size_t> {};

// The parameter is the plaintext length and also the seed, so the sizes get different data but a
// failing size can be repeated. Three results have to agree: the tool's text with the library
// writer's, byte for byte and so without any extra newline, and the decrypted bytes with the
// input.
TEST_P(ToolFileSizes, EncryptMatchesWriterAndDecryptsBack)
{
    const Bytes data = dctest::pseudo_random_bytes(GetParam(), static_cast<unsigned>(GetParam()));
    put("plain.bin", data);
    const Result enc = run("encrypt " + q("plain.bin") + " -o " + q("enc.b64") + " " + kKeyOpts);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.err, "");
    const std::string expected = writer_file(data, path("writer.b64"));
    EXPECT_EQ(get("enc.b64"), expected);
    // Block padding alone would turn an empty input into one full block of 16 padding bytes. The
    // format writes no text at all instead, and this pins that down on top of the comparison with
    // the writer.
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

// The parameter lists the lengths of consecutive input files, 0 being an empty file. Their sum is
// the length of the one plaintext they are cut from.
class ToolFileSplits : public ToolTest,
                       public ::testing::WithParamInterface<std::vector<std::size_t>> {};

// The same bytes go three ways: as separate files to the tool, as nodes of an argument list to
// aes_enBufToFile_ByArgList, and as one buffer to writer_file. The three texts being equal shows
// that a file boundary leaves no trace: one chain of blocks and one padding at the very end.
TEST_P(ToolFileSplits, SeveralInputsAreOneStream)
{
    const auto &sizes = GetParam();
    const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
    const Bytes data = dctest::pseudo_random_bytes(total, 77);
    std::string args;
    aes_argNode *head = nullptr;
    // Offset of the next piece in data. With {200, 500, 10} it runs 0, 200, 700 and ends at 710,
    // the total. The files and the list nodes are cut at the same offsets, which the comparison
    // below depends on.
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "in" + std::to_string(i);
        put(name, Bytes(data.begin() + static_cast<long>(at),
                        data.begin() + static_cast<long>(at + sizes[i])));
        ASSERT_EQ(aes_argList_add(&head, data.data() + at, static_cast<unsigned>(sizes[i])), 0);
        args += " " + q(name);
        at += sizes[i];
    }
    const aes_keybuf key = record(kKeyHex);
    const aes_keybuf iv = record(kIvHex);
    ASSERT_GE(aes_enBufToFile_ByArgList(path("list.b64").c_str(), &head, &key, &iv), 0);
    aes_argList_flush(&head);

    const Result enc = run("encrypt" + args + " -o " + q("enc.b64") + " " + kKeyOpts);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(get("enc.b64"), get("list.b64"));
    EXPECT_EQ(get("enc.b64"), writer_file(data, path("writer.b64")));

    // Without -o the plaintext comes on standard output. One decryption returns all the inputs
    // joined; their lengths are not kept in the encrypted file.
    const Result dec = run("decrypt " + q("enc.b64") + " " + kKeyOpts);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, str(data));
}

// The cuts are placed around the 384-byte chunks and the 98304-byte batches. {1, 383, 384, 1} puts
// boundaries at 1, 384 and 768, two of them on chunk ends. In {98303, 2, 500, 0} the two-byte file
// has one byte on either side of 98304. {0, 0, 5} starts with empty files, and the last set ends
// with one, so an empty input must neither end the stream nor add padding.
INSTANTIATE_TEST_SUITE_P(Splits, ToolFileSplits,
                         ::testing::Values(std::vector<std::size_t>{100, 300},
                                           std::vector<std::size_t>{384, 100},
                                           std::vector<std::size_t>{0, 0, 5},
                                           std::vector<std::size_t>{200, 500, 10},
                                           std::vector<std::size_t>{1, 383, 384, 1},
                                           std::vector<std::size_t>{98303, 2, 500, 0}));

// Standard input can be asked for with "-" or by naming no file, and "-o -" means standard output,
// just as leaving -o out does. All three forms must give the same bytes as the named file.
TEST_F(ToolTest, ToolFileStandardInputAndOutput)
{
    const Bytes data = dctest::pseudo_random_bytes(5000, 5);
    put("plain.bin", data);
    const Result from_file = run("encrypt " + q("plain.bin") + " " + kKeyOpts);
    const Result dash = run("encrypt - " + kKeyOpts, path("plain.bin"));
    const Result none = run("encrypt -o - " + kKeyOpts, path("plain.bin"));
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    ASSERT_EQ(dash.status, 0) << dash.err;
    ASSERT_EQ(none.status, 0) << none.err;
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
    // The layout is uneven on purpose: a comment line, spaces around one equals sign and none
    // around the other, and a space before iv. The parser has to take all of these.
    dctest::write_file(path("k.txt"), "# test key\nkey = " + kKeyHex + "\n iv=" + kIvHex + "\n");
    const Result opts = run("encrypt " + q("plain.bin") + " " + kKeyOpts);
    const Result file = run("encrypt " + q("plain.bin") + " --key-file " + q("k.txt"));
    ASSERT_EQ(opts.status, 0) << opts.err;
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out, opts.out);

    // The default development pair is the build's 16-character texts.
    const std::string key_hex = dctest::to_hex(dctest::bytes_of(AES_DEFAULT_KEY_TEXT));
    // Sixteen characters become 32 hex digits, the length --key and --iv ask for, so the default
    // pair can also be spelled out by hand and compared with --default-key.
    const std::string iv_hex = dctest::to_hex(dctest::bytes_of(AES_DEFAULT_IV_TEXT));
    const Result def = run("encrypt " + q("plain.bin") + " --default-key");
    const Result explicit_def =
        run("encrypt " + q("plain.bin") + " --key " + key_hex + " --iv " + iv_hex);
    ASSERT_EQ(def.status, 0) << def.err;
    // rfind with position 0 can match at the start only, which makes it a prefix test. The warning
    // does not change the exit status, and the same pair given explicitly at explicit_def draws no
    // warning.
    EXPECT_EQ(
        def.err.rfind("devcrypt: warning: --default-key: the development key is published", 0), 0U)
        << def.err;
    expect_one_error_line(def);
    EXPECT_EQ(explicit_def.err, "");
    EXPECT_EQ(def.out, explicit_def.out);
    // Equal outputs alone would also come from a tool that ignores its key options and encrypts
    // under one fixed key. This comparison rules that out.
    EXPECT_NE(def.out, opts.out);
}

// The same format as openssl enc -aes-128-cbc -a -A (which adds a newline).
class ToolOpenssl : public ToolTest, public ::testing::WithParamInterface<std::size_t> {};

// Each program decrypts the other's file and the two texts are compared as well, so a mistake
// shared by the tool's own encryption and decryption cannot hide. -K and -iv give openssl the raw
// key and IV, so no password or salt header comes into the format.
TEST_P(ToolOpenssl, BothWays)
{
    if (!dctest::have_program("openssl")) {
        GTEST_SKIP() << "openssl not installed";
    }
    const Bytes data = dctest::pseudo_random_bytes(GetParam(), 3);
    put("plain.bin", data);
    const std::string ossl = "openssl enc -aes-128-cbc -K " + kKeyHex + " -iv " + kIvHex + " -a -A";

    const Result enc = run("encrypt " + q("plain.bin") + " -o " + q("tool.b64") + " " + kKeyOpts);
    ASSERT_EQ(enc.status, 0) << enc.err;
    const Result odec = shell(ossl + " -d -in " + q("tool.b64"));
    ASSERT_EQ(odec.status, 0) << odec.err;
    EXPECT_EQ(odec.out, str(data));

    const Result oenc = shell(ossl + " -in " + q("plain.bin") + " -out " + q("ossl.b64"));
    ASSERT_EQ(oenc.status, 0) << oenc.err;
    std::string ossl_text = get("ossl.b64");
    // The final newline is taken off the copy in memory only. The file ossl.b64 keeps it, so the
    // decryption below also shows that the tool reads openssl's text as it was written.
    if (!ossl_text.empty() && ossl_text.back() == '\n') {
        ossl_text.pop_back();
    }
    EXPECT_EQ(ossl_text, get("tool.b64"));
    const Result dec = run("decrypt " + q("ossl.b64") + " -o " + q("back.bin") + " " + kKeyOpts);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(get("back.bin"), str(data));
}

// Size 0 is left out because the two programs differ there: the tool's file for empty data is
// empty, and openssl refuses to decrypt an empty file. ToolEmptyFileIsEmptyDataButOpensslRefusesIt
// covers that case.
INSTANTIATE_TEST_SUITE_P(Sizes, ToolOpenssl, ::testing::Values(1, 16, 383, 384, 1000, 100000));

// ------------------------------------------------------- decrypt failures

struct Damage {
    // Used as the test's name, so it has to be unique in the table and made of letters and digits,
    // as googletest requires.
    const char *name;
    // Receives the good encrypted text and returns the text to decrypt. A lambda without captures
    // converts to this plain function pointer; one with captures would not.
    std::string (*apply)(const std::string &text);
    // A part of the expected error line. It tells the causes apart, so a damaged file that fails
    // for some other reason does not pass.
    const char *message;
    // Makes the test decrypt with another key. The text itself then stays as it was.
    bool wrong_key;
};

// Flips one bit of the ciphertext byte `back` bytes before the end: a byte of
// the next-to-last block flips the same bit of the last plaintext block.
std::string flip_cipher_byte(const std::string &text, std::size_t back)
{
    // Base64 turns four characters into three bytes, so a buffer as long as the text is more than
    // large enough.
    std::vector<unsigned char> bytes(text.size());
    const int n = b64_decode(bytes.data(), static_cast<int>(bytes.size()), text.c_str(),
                             static_cast<int>(text.size()));
    // A next-to-last block exists only from 32 bytes on. Shorter data, and a negative result from
    // a failed decode, give the text back unchanged, and the test that expects a failure then
    // reports it.
    if (n < 32) {
        return text;
    }
    // In CBC mode a plaintext block is the decrypted block XORed with the ciphertext block before
    // it. For 1024 bytes, back = 17 picks index 1007, the last byte of the block at 992 to 1007,
    // and flips the last byte of the final plaintext block; back = 18 picks index 1006 and the
    // byte before it. The block that was hit decrypts to noise. For the next-to-last block, back
    // must lie between 17 and 32.
    bytes[static_cast<std::size_t>(n) - back] ^= 1;
    std::string out(text.size() + 8, '\0');
    const int m = b64_encode(out.data(), static_cast<int>(out.size()), bytes.data(), n);
    // A failed encode returns a negative number, which would become an enormous size in the
    // conversion. It is raised to 0, giving an empty text.
    out.resize(static_cast<std::size_t>(std::max(m, 0)));
    return out;
}

// The entries rely on the 1020-byte plaintext of ToolDecryptFailure. Four padding bytes of value 4
// fill it to 1024 bytes, which make 342 groups or 1368 characters. One character less leaves an
// incomplete group. One group less leaves 1364 characters or 1023 bytes, which 16 does not divide.
// Joining two copies puts "==" in the middle of the text, where padding may not stand. Another
// plaintext length would change which check fails.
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
         // The middle of the text is far from both ends, so the bad character is met after a good
         // part of the file has already been read.
         std::string s = t;
         s[s.size() / 2] = '*';
         return s;
     },
     "damaged file", false},
    {"TwoFilesJoined", [](const std::string &t) { return t + t; }, "damaged file", false},
};

// googletest finds this overload through the namespace of Damage and uses it to print the
// parameter. Without it the struct would be printed as raw bytes, pointers included, which says
// nothing about the case.
void PrintTo(const Damage &d, std::ostream *os)
{
    *os << d.name;
}

class ToolDecryptFailure : public ToolTest, public ::testing::WithParamInterface<Damage> {};

// A decryption that fails must leave the directory as it found it. The old output has to survive
// because bad padding comes to light at the end of the input, when most of the plaintext has
// already been produced.
TEST_P(ToolDecryptFailure, ExitsOneAndLeavesNoOutput)
{
    const Damage &d = GetParam();
    const Bytes data = dctest::pseudo_random_bytes(1020, 11); // 64 blocks: the text ends in "=="
    put("plain.bin", data);
    ASSERT_EQ(run("encrypt " + q("plain.bin") + " -o " + q("enc.b64") + " " + kKeyOpts).status, 0);
    dctest::write_file(path("bad.b64"), d.apply(get("enc.b64")));
    dctest::write_file(path("out.bin"), "old contents");
    // Taken after bad.b64 and out.bin are made and before the tool runs, so that any difference
    // found later comes from the tool.
    const auto before = entries();

    // The data, keys and IV are fixed. A wrong key could by chance decrypt to bytes that look like
    // valid padding, but with fixed inputs the outcome is the same in every run.
    const std::string key =
        d.wrong_key ? "--key 2B7E151628AED2A6ABF7158809CF4F3D --iv " + kIvHex : kKeyOpts;
    const Result r = run("decrypt " + q("bad.b64") + " -o " + q("out.bin") + " " + key);
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(d.message), std::string::npos) << r.err;
    // Half of the key is searched for, so that a message quoting a shortened key is caught too.
    EXPECT_EQ(r.err.find(kKeyHex.substr(0, 16)), std::string::npos) << "key in a message";
    EXPECT_EQ(get("out.bin"), "old contents");
    EXPECT_EQ(entries(), before) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Damages, ToolDecryptFailure, ::testing::ValuesIn(kDamages),
                         [](const auto &info) { return std::string(info.param.name); });

// White space is put before the text as well as after it, with line ends of both kinds. Editors
// and copying through a terminal add such characters, and they must not count as damage.
TEST_F(ToolTest, ToolFileTrailingWhiteSpaceIsAccepted)
{
    const Bytes data = dctest::pseudo_random_bytes(700, 12);
    put("plain.bin", data);
    const Result enc = run("encrypt " + q("plain.bin") + " " + kKeyOpts);
    ASSERT_EQ(enc.status, 0);
    dctest::write_file(path("enc.b64"), "  \n" + enc.out + "\r\n\n");
    const Result dec = run("decrypt " + q("enc.b64") + " " + kKeyOpts);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, str(data));
}

// The inputs have to be opened before the output is made, or a mistyped name would leave an empty
// out.b64 behind. The message must name the file.
TEST_F(ToolTest, ToolFileMissingInputFailsBeforeOutput)
{
    const Result r = run("encrypt " + q("nope.bin") + " -o " + q("out.b64") + " " + kKeyOpts);
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("nope.bin"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path("out.b64")));
}

// An ordinary output is built under a temporary name and then put in place. For a device or a FIFO
// that would swap the node for a regular file, so the tool has to open it and write to it
// directly.
TEST_F(ToolTest, ToolFileDeviceAndFifoOutputsAreWrittenInPlace)
{
    put("plain.bin", dctest::pseudo_random_bytes(1000, 13));
    // A character device of our own (the null device), never the system's.
    if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        // Making a device node needs privileges. Where mknod is refused, this half is passed over
        // and the FIFO half still runs.
        const Result null = run("encrypt " + q("plain.bin") + " -o " + q("null") + " " + kKeyOpts);
        EXPECT_EQ(null.status, 0) << null.err;
        struct stat st {};
        ASSERT_EQ(::stat(path("null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
    }

    const Result ref = run("encrypt " + q("plain.bin") + " " + kKeyOpts);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing waits for a reader, so the tool runs in the background while cat
    // reads. The wait at the end makes the shell's exit status the tool's and not cat's. Had the
    // tool never opened the FIFO, cat would wait without end, hence the timeout.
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
    // Runs one encryption under script and returns what the terminal showed. The option -e passes
    // the command's exit status on, and -c takes the command as one string, which is why cmd is
    // quoted as a whole. The typescript file is written anew by each call, so the result has to be
    // read before the next one.
    auto on_terminal = [&](const std::string &file, const std::string &opts = "") {
        const std::string cmd =
            tool_command() + opts + " encrypt " + q(file) + " -o " + q("out.b64") + " " + kKeyOpts;
        const Result r =
            shell("script -qec " + shell_quote(cmd) + " " + q("typescript") + " </dev/null");
        EXPECT_EQ(r.status, 0) << r.err;
        return get("typescript");
    };
    ASSERT_EQ(::truncate(path("small.bin").c_str(), 0), -1); // absent
    // One MiB, well below the 64 MiB from which progress is shown.
    dctest::write_file(path("small.bin"), std::string(1 << 20, 'x'));
    dctest::write_file(path("big.bin"), "");
    // Extending an empty file with truncate makes a sparse one, so 65 MiB plus one byte take next
    // to no disk space. The size is over the limit, and the odd byte checks that the display
    // rounds down to 65 MiB and still reaches 100 %.
    ASSERT_EQ(::truncate(path("big.bin").c_str(), (65L << 20) + 1), 0);

    std::string big = on_terminal("big.bin");
    // The header holds the whole command line with the key in it, so the search for the key
    // further down would fail on it. If there is no line end, npos + 1 is 0 and nothing is erased.
    big.erase(0, big.find('\n') + 1); // script's header names the command
    EXPECT_NE(big.find("devcrypt: encrypt:"), std::string::npos) << big;
    EXPECT_NE(big.find("of 65 MiB"), std::string::npos) << big;
    // It ends at 100 % on its own line.
    EXPECT_NE(big.find("100% (65 of 65 MiB)\r\n"), std::string::npos) << big;
    EXPECT_EQ(big.find(kKeyHex), std::string::npos);
    // The same large file with -q, given before the subcommand, shows that the option turns off a
    // line that would otherwise appear.
    std::string quiet = on_terminal("big.bin", " -q");
    quiet.erase(0, quiet.find('\n') + 1);
    EXPECT_EQ(quiet.find("devcrypt:"), std::string::npos) << quiet;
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
    // The program is named by its full path because a shell's built-in time knows neither -f nor
    // -o.
    if (!std::filesystem::exists("/usr/bin/time")) {
        GTEST_SKIP() << "/usr/bin/time not installed";
    }
    // Returns the peak resident size in KiB that time reports for the shell and the processes it
    // waited for. This is the largest of them and not their sum, so head in the pipeline does not
    // add to the tool's figure.
    auto peak_kib = [&](const std::string &cmd) {
        const Result r =
            shell("/usr/bin/time -f %M -o " + q("rss.txt") + " sh -c " + shell_quote(cmd));
        EXPECT_EQ(r.status, 0) << r.err;
        return std::stol(get("rss.txt"));
    };
    const std::string tool = tool_command();
    // One MiB against 128 MiB, both through standard input, where the tool cannot learn the length
    // beforehand. The peaks may differ by less than 1 MiB, so reading even a hundredth of the
    // large input into memory at once would fail.
    const long small =
        peak_kib("head -c 1048576 /dev/zero | " + tool + " encrypt " + kKeyOpts + " >/dev/null");
    const long big = peak_kib("head -c 134217728 /dev/zero | " + tool + " encrypt " + kKeyOpts +
                              " -o " + q("big.b64"));
    EXPECT_LT(big, 8 * 1024) << "peak resident size in KiB";
    EXPECT_LT(big - small, 1024) << "grows with the input";
    // Reads the big.b64 that the large encryption above wrote, so the two steps have to stay in
    // this order.
    const long dec = peak_kib(tool + " decrypt " + q("big.b64") + " " + kKeyOpts + " >/dev/null");
    EXPECT_LT(dec, 8 * 1024);
    EXPECT_EQ(get("stderr-peer.txt"), "") << "no progress line when stderr is not a terminal";

    const std::string gcm = " --key " + kKeyHex + " --iv 000102030405060708090A0B";
    const long genc = peak_kib("head -c 134217728 /dev/zero | " + tool + " gcm encrypt" + gcm +
                               " -o " + q("big.gcm"));
    EXPECT_LT(genc, 8 * 1024) << "gcm encrypt, peak resident size in KiB";
    // Decryption may release no plaintext before the tag at the end has been checked, and
    // ToolGcmDecryptReleasesNothingUnverified tests that. This limit adds that the 128 MiB held
    // back until then may not be held in memory.
    const long gdec = peak_kib(tool + " gcm decrypt " + q("big.gcm") + gcm + " >/dev/null");
    EXPECT_LT(gdec, 8 * 1024) << "gcm decrypt";
#endif
}

// ------------------------------------------------------------ usage errors

struct UsageCase {
    const char *name;
    std::string args;    // @K stands for the key file below
    std::string message; // a part of the error line
    // The default lets cases without a key file leave the member out. An empty text means that no
    // file is written and that args has no @K.
    std::string key_file = {};
};

const std::string kAesFile = "key = " + kKeyHex + "\niv = " + kIvHex + "\n";

// Bad values are picked so that a looser check would let them through. The modulus
// 18446744073709551621 is 2 to the power 64 plus 5 and would wrap to a plausible 5. The IV ending
// in 0G has the right 32 characters, so only the digit test can refuse it. A missing line is
// reported one past the last: two lines give k.txt:3. An empty message, as in DecryptTwoFiles,
// matches any error line, so that case checks just the status and the single line.
const UsageCase kUsage[] = {
    {"NoSubcommand", "", "subcommand"},
    {"UnknownSubcommand", "frobnicate", "'devcrypt frobnicate': unknown command"},
    {"MistypedSubcommand", "encyrpt", "did you mean 'devcrypt encrypt'?"},
    {"MistypedRsaSubcommand", "rsa gen", "did you mean 'devcrypt rsa genkey'?"},
    {"UnknownOption", "encrypt --nope", "--nope"},
    {"NoKey", "encrypt", "--key"},
    {"KeyWithoutIv", "encrypt --key " + kKeyHex, "--iv"},
    {"ShortKey", "encrypt --key 2B7E1516 --iv " + kIvHex, "--key: expected 32 hex digits"},
    {"LongKey", "encrypt --key " + kKeyHex + "00 --iv " + kIvHex, "--key"},
    {"NotHexKey", "encrypt --key " + std::string(32, 'g') + " --iv " + kIvHex, "not hexadecimal"},
    {"TwoKeySources", "encrypt --default-key " + kKeyOpts, "cannot be given together"},
    {"MissingKeyFile", "encrypt --key-file nope.txt", "nope.txt"},
    {"DecryptTwoFiles", "decrypt a b --default-key", ""},
    {"KeyFileMissingLine", "encrypt --key-file @K", "k.txt:3: end of file without a line 'iv",
     "# only the key\nkey = " + kKeyHex + "\n"},
    {"KeyFileRepeatedLine", "encrypt --key-file @K", "k.txt:3: a second 'key' line",
     kAesFile + "key = " + kKeyHex + "\n"},
    {"KeyFileBadHex", "decrypt --key-file @K", "k.txt:2: iv: not hexadecimal",
     "key = " + kKeyHex + "\niv = 000102030405060708090A0B0C0D0E0G\n"},
    {"KeyFileWrongLength", "gcm encrypt --iv 00 --key-file @K", "k.txt:1: key: expected 32",
     "key = 00112233\n"},
    {"KeyFileNoEquals", "encrypt --key-file @K", "k.txt:2: expected name = value",
     "key = " + kKeyHex + "\niv " + kIvHex + "\n"},
    {"RsaKeyFileBadHex", "rsa encrypt --key-file @K", "k.txt:1: mod: not a hexadecimal",
     "mod = xyz\n"},
    {"RsaKeyFileNoPri", "rsa decrypt --key-file @K",
     "k.txt:3: a public key; this needs the private key",
     "mod = " + std::string(128, 'C') + "\npub = 010001\n"},
    {"RsaAlone", "rsa", "subcommand"},
    {"RsaEncryptNoKey", "rsa encrypt", "--key-file"},
    {"RsaBadMode", "rsa encrypt --mode oaep --mod 00C1 --pub 010001", "oaep"},
    {"RsaAllowFallbackAlone", "rsa encrypt --allow-fallback --mod 00C1", "--managed"},
    {"RsaGenkeyBits", "rsa genkey --bits 100", "Value 100 not in range"},
    {"RsaGenkeyBitsNotMultipleOf8", "rsa genkey --bits 1001", "1001 is not a multiple of 8"},
    {"RsaGenkeyBitsNegative", "rsa genkey --bits -1024", "-1024"},
    {"RsaGenkeyBitsHex", "rsa genkey --bits 0x400", "0x400"},
    {"RsaPubkeyBitsOverflow", "rsa pubkey --bits 99999999999999999999", "99999999999999999999"},
    {"RsaVerifyNoDigest", "rsa verify --sig 00", "--digest"},
    {"GcmNoIv", "gcm encrypt --key " + kKeyHex, "--iv"},
    {"GcmTagLen", "gcm encrypt --key " + kKeyHex + " --iv 00 --tag-len 20",
     "Value 20 not in range"},
    {"GcmTagLenNegative", "gcm encrypt --key " + kKeyHex + " --iv 00 --tag-len -16", "-16"},
    {"GcmTagLenHex", "gcm encrypt --key " + kKeyHex + " --iv 00 --tag-len 0x10", "0x10"},
    {"SeqModulusZero", "seq --modulus 0", "Value 0 not in range"},
    {"SeqModulusNegative", "seq --modulus -5", "-5"},
    {"SeqModulusOverflow", "seq --modulus 18446744073709551621", "18446744073709551621"},
    {"SeqModulusHex", "seq --modulus 0x10", "0x10"},
    {"StoreAlone", "store", "subcommand"},
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << c.name;
}

class ToolUsage : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

// Status 2 means that the command line or the key file was wrong, against 1 for work that failed.
// Standard output stays empty, so a script cannot take a message for data.
TEST_P(ToolUsage, ExitsTwoWithOneLine)
{
    const UsageCase &c = GetParam();
    std::string args = c.args;
    if (!c.key_file.empty()) {
        dctest::write_file(path("k.txt"), c.key_file);
        // A case with a key_file must have @K in its args: without it find returns npos, and
        // replace throws out_of_range.
        args.replace(args.find("@K"), 2, q("k.txt"));
    }
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // LongKey passes the real key with two digits more, and others pass it next to a different
    // mistake, so a message that quotes its option value in full would be caught here.
    EXPECT_EQ(r.err.find(kKeyHex), std::string::npos) << "key echoed: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolUsage, ::testing::ValuesIn(kUsage),
                         [](const auto &info) { return std::string(info.param.name); });

// The help of every subcommand, in one shell run: each has an example, and
// the manual page has a section for each command that does the work.
TEST_F(ToolTest, ToolHelpOfEverySubcommand)
{
    struct HelpCase {
        const char *command;
        const char *shows; // more that the help must show
        const char *man;   // the start of its manual section, or nullptr
    };
    // The order matters. The script runs the cases in this order, and the second loop cuts the
    // combined output apart in the same order.
    const HelpCase cases[] = {
        {"", "Exit codes", ".SH EXIT STATUS"},
        {"encrypt", "--default-key", "encrypt [FILE...]"},
        {"decrypt", "file FILE ", "decrypt [FILE]"},
        {"rsa", "genkey", nullptr},
        {"rsa genkey", "--force", "rsa genkey"},
        {"rsa encrypt", "zero byte", "rsa encrypt"},
        {"rsa decrypt", "--allow-fallback", "rsa decrypt"},
        {"rsa pubkey", "--allow-fallback", "rsa pubkey"},
        {"rsa verify", "--key-file", "rsa verify"},
        {"gcm", "decrypt", nullptr},
        {"gcm encrypt", "--tag-file", "gcm encrypt"},
        {"gcm decrypt", "--tag", "gcm decrypt"},
        {"b64", "encode", nullptr},
        {"b64 encode", "OUT", "b64 encode|decode"},
        {"b64 decode", "OUT", "b64 encode|decode"},
        {"hex", "decode", nullptr},
        {"hex encode", "OUT", "hex encode|decode"},
        {"hex decode", "OUT", "hex encode|decode"},
        {"seq", "--modulus", "seq"},
        {"store", "show", nullptr},
        {"store show", "--reveal", "store show"},
        {"store import", "--force", "store import"},
    };
    std::string script;
    for (const auto &c : cases) {
        // After the help, a line "@@ " with the exit status marks where one case ends, so a single
        // shell can serve all of them. The help texts themselves must not contain "@@ ".
        script += "DEVCRYPT_STORE_DIR=" + q("store") + " " + tool_command() + " " + c.command +
                  " --help; echo \"@@ $?\"; ";
    }
    const Result all = shell(script);
    EXPECT_EQ(all.err, "");
    const std::string man = dctest::read_file(DEVCRYPT_TOOL_MANPAGE);
    std::size_t at = 0;
    for (const auto &c : cases) {
        const std::size_t end = all.out.find("@@ ", at);
        ASSERT_NE(end, std::string::npos) << c.command;
        const std::string help = all.out.substr(at, end - at);
        // "@@ 0" and its line end are five characters. Any other status, with one digit or more,
        // differs from them within that length.
        EXPECT_EQ(all.out.substr(end, 5), "@@ 0\n") << c.command;
        EXPECT_NE(help.find("Example"), std::string::npos) << c.command << ":\n" << help;
        EXPECT_NE(help.find(c.shows), std::string::npos) << c.command << ":\n" << help;
        EXPECT_EQ(help.find("[file...]"), std::string::npos) << c.command;
        if (c.man != nullptr) {
            // A text starting with a dot is a complete manual macro and is searched for as it
            // stands. The others get the subsection macro and an opening quote but no closing one,
            // so they match the beginning of a heading, which may go on with its arguments.
            const std::string heading = c.man[0] == '.' ? c.man : ".SS \"" + std::string(c.man);
            EXPECT_NE(man.find(heading), std::string::npos) << "no manual section " << heading;
        }
        // Steps over the marker's five characters to the start of the next help text. The status
        // was checked with EXPECT, so after a status of two digits the next help text would merely
        // start with the rest of that line.
        at = end + 5;
    }
    EXPECT_FALSE(std::filesystem::exists(path("store"))) << "help created the store";
}

// The version is compared up to "1." only, so later releases of the same major version pass.
TEST_F(ToolTest, ToolHelpVersionAndDevelopmentKeyWarning)
{
    const Result v = run("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("devcrypt 1.", 0), 0U) << v.out;
    const Result h = run("encrypt --help");
    EXPECT_NE(h.out.find("DEVELOPMENT ONLY"), std::string::npos) << h.out;
}

// -------------------------------------------------------------------- RSA

class ToolRsa : public ToolTest {
protected:
    // The stored pair as a key file: what store show --reveal writes.
    void store_key_file(const std::string &name) const
    {
        // The output is used as a key file unchanged, so what store show prints has to stay
        // readable for --key-file. A failed ASSERT here leaves this helper and not the calling
        // test, which then goes on without the file.
        const Result s = run("store show --reveal");
        ASSERT_EQ(s.status, 0) << s.err;
        dctest::write_file(path(name), s.out);
    }
};

// The file holds the private exponent, so its permission bits must be 0600 exactly and not merely
// lack access for others.
TEST_F(ToolRsa, ToolRsaGenkeyWritesPrivateFile)
{
    genkey("k.txt", 512);
    const std::string text = get("k.txt");
    EXPECT_NE(text.find("pub = 010001\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mod = "), std::string::npos);
    EXPECT_NE(text.find("pri = "), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path("k.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

struct RsaCase {
    const char *name;
    // Handed unchanged to the tool's --mode and to the Python peer, so both must know the name.
    const char *mode;
    // Plaintext length in bytes. In raw mode it has to be a multiple of the 128-byte block of the
    // 1024-bit key.
    std::size_t size;
};

void PrintTo(const RsaCase &c, std::ostream *os)
{
    *os << c.name;
}

class ToolRsaPeer : public ToolRsa, public ::testing::WithParamInterface<RsaCase> {};

// The tool encrypts for Python and Python for the tool, under one key file that both can read. The
// ciphertexts are never compared, because PKCS #1 v1.5 encryption pads with random bytes and gives
// another result each time.
TEST_P(ToolRsaPeer, BothWaysWithPython)
{
    const RsaCase &c = GetParam();
    genkey("k.txt", 1024);
    // Text without zero bytes (each decrypted block ends at its first zero);
    // raw blocks start with a small byte so they lie below the modulus.
    Bytes data = dctest::pseudo_random_bytes(c.size, 21);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Bytes 0, 128 and 256 become 1 and the rest lower-case letters, so no byte is zero. A
        // 128-byte block whose first byte is 1 is below 2 to the power 1017, while a 1024-bit
        // modulus is at least 2 to the power 1023.
        data[i] = static_cast<unsigned char>(i % 128 == 0 ? 1 : 'a' + data[i] % 26);
    }
    put("plain.txt", data);

    const Result enc = run("rsa encrypt " + q("plain.txt") + " --mode " + c.mode + " --key-file " +
                           q("k.txt") + " -o " + q("tool.hex"));
    ASSERT_EQ(enc.status, 0) << enc.err;
    const std::string hex = get("tool.hex");
    EXPECT_EQ(hex.find_first_of("abcdef"), std::string::npos) << "upper-case hex";
    const Result pdec =
        shell(peer("rsa-decrypt " + q("k.txt") + " " + c.mode + " " + q("tool.hex")));
    ASSERT_EQ(pdec.status, 0) << pdec.err;
    EXPECT_EQ(pdec.out, str(data));

    const Result penc =
        shell(peer("rsa-encrypt " + q("k.txt") + " " + c.mode + " " + q("plain.txt")));
    ASSERT_EQ(penc.status, 0) << penc.err;
    dctest::write_file(path("peer.hex"), penc.out);
    const Result dec =
        run("rsa decrypt " + q("peer.hex") + " --mode " + c.mode + " --key-file " + q("k.txt"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, str(data));
}

// A 1024-bit key has blocks of 128 bytes, and PKCS #1 v1.5 padding takes at least 11 of them,
// which leaves 117. So 117 is the largest single block, 300 splits into 117, 117 and 66, and raw
// mode fills two blocks of 128 without padding.
INSTANTIATE_TEST_SUITE_P(Modes, ToolRsaPeer,
                         ::testing::Values(RsaCase{"Pkcs1OneBlock", "pkcs1", 117},
                                           RsaCase{"Pkcs1ThreeBlocks", "pkcs1", 300},
                                           RsaCase{"RawTwoBlocks", "raw", 256}),
                         [](const auto &info) { return std::string(info.param.name); });

// Both keys have 512 bits, so the ciphertext has a proper length for the second key as well, and
// the mismatch has to be noticed in the decryption itself. Neither output may hold part of the
// message.
TEST_F(ToolRsa, ToolRsaWrongKeyFails)
{
    genkey("a.txt", 512);
    genkey("b.txt", 512);
    put("plain.txt", dctest::bytes_of("secret message"));
    ASSERT_EQ(
        run("rsa encrypt " + q("plain.txt") + " --key-file " + q("a.txt") + " -o " + q("c.hex"))
            .status,
        0);
    const Result r = run("rsa decrypt " + q("c.hex") + " --key-file " + q("b.txt"));
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
}

// The first rsa pubkey on an empty store makes the pair, and the later commands with --managed
// have to find the same one. store show --reveal hands it to Python, which then works against the
// stored keys in both directions.
TEST_F(ToolRsa, ToolRsaManagedPairWithPython)
{
    const Result pub = run("rsa pubkey -o " + q("pub.txt"));
    ASSERT_EQ(pub.status, 0) << pub.err;
    store_key_file("pair.txt");
    EXPECT_NE(get("pub.txt").find("mod = "), std::string::npos);
    // The first 134 characters are "mod = " and the 128 hex digits of a 512-bit modulus. The
    // position must be 0, so the pair file has to begin with the very same line.
    EXPECT_EQ(get("pair.txt").find(get("pub.txt").substr(0, 134)), 0U) << "pubkey = stored pair";

    // A 512-bit key has 64-byte blocks with room for 53 bytes of text. These 69 characters
    // therefore need two blocks, 53 and 16 bytes.
    put("plain.txt", dctest::bytes_of("the managed pair, in more than one block of fifty-three "
                                      "bytes of text"));
    const Result penc = shell(peer("rsa-encrypt " + q("pub.txt") + " pkcs1 " + q("plain.txt")));
    ASSERT_EQ(penc.status, 0) << penc.err;
    dctest::write_file(path("peer.hex"), penc.out);
    const Result dec = run("rsa decrypt --managed " + q("peer.hex"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, get("plain.txt"));

    const Result enc = run("rsa encrypt --managed " + q("plain.txt") + " -o " + q("tool.hex"));
    ASSERT_EQ(enc.status, 0) << enc.err;
    const Result pdec = shell(peer("rsa-decrypt " + q("pair.txt") + " pkcs1 " + q("tool.hex")));
    ASSERT_EQ(pdec.status, 0) << pdec.err;
    EXPECT_EQ(pdec.out, get("plain.txt"));
}

// -------------------------------------------------------------- signatures

class ToolSignature : public ToolRsa {
protected:
    // The order counts: rsa pubkey makes the pair, store show reads it, and Python signs data.bin
    // with it. The tests then compare the tool with a signature it did not make itself. A failed
    // ASSERT in SetUp keeps the test body from running, though one inside store_key_file shows up
    // here only through the steps after it.
    void SetUp() override
    {
        // Put a pair in the store and keep its texts for the peer.
        ASSERT_EQ(run("rsa pubkey").status, 0);
        store_key_file("pair.txt");
        put("data.bin", dctest::pseudo_random_bytes(10000, 31));
        const Result peer_sig = shell(peer("rsa-sign " + q("pair.txt") + " " + q("data.bin")));
        ASSERT_EQ(peer_sig.status, 0) << peer_sig.err;
        signature = peer_sig.out.substr(0, peer_sig.out.find('\n'));
        // A signature is as long as the modulus: 512 bits are 64 bytes or 128 hex digits.
        // ToolSignatureBad computes its positions from this length.
        ASSERT_EQ(signature.size(), 128U);
    }
    std::string signature;
};

// Builds with the constant set must sign exactly as the peer does, from the store and from a key
// file alike. Builds without it must treat rsa sign as a usage error, status 2. Verification is
// checked in both, which is why it uses the peer's signature and stands after the branch.
TEST_F(ToolSignature, ToolSignMatchesPeerAndVerifies)
{
    const Result help = run("rsa sign --help");
    if (DEVCRYPT_TOOL_HAS_SIGN) {
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Example"), std::string::npos);
        const Result s = run("rsa sign --managed --file " + q("data.bin") + " -o " + q("sig.txt"));
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(get("sig.txt"), signature) << "PKCS #1 v1.5 signatures are deterministic";
        const Result s2 = run("rsa sign --key-file " + q("pair.txt") + " --file " + q("data.bin"));
        EXPECT_EQ(s2.out, signature);
    } else {
        const Result s = run("rsa sign --managed --file " + q("data.bin"));
        EXPECT_EQ(s.status, 2) << "the device tool has no rsa sign";
    }
    // The line end is added on purpose: a signature file written by other programs usually has
    // one.
    dctest::write_file(path("sig.txt"), signature + "\n");
    const Result v = run("rsa verify --file " + q("data.bin") + " --sig-file " + q("sig.txt"));
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "signature valid\n");

    // With -r openssl prints the digest first on the line, so the first 64 characters are the
    // SHA-256 value in hex. Verifying from the digest alone must give the same answer as hashing
    // the file.
    const Result digest = shell("openssl dgst -sha256 -r " + q("data.bin"));
    ASSERT_EQ(digest.status, 0);
    const Result vd =
        run("rsa verify --digest " + digest.out.substr(0, 64) + " --sig " + signature);
    EXPECT_EQ(vd.status, 0) << vd.err;
}

class ToolSignatureBad : public ToolSignature, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ToolSignatureBad, OneChangedByteFails)
{
    std::string sig = signature;
    // Two hex digits make a byte, so byte 63 starts at digit 126 of 128.
    const std::size_t at = GetParam() * 2;
    // A 0 becomes 1 and any other digit becomes 0, so the digit is sure to change and stays valid
    // hex. The command has to fail with status 1 as a bad signature, not with 2 as a malformed
    // option.
    sig[at] = sig[at] == '0' ? '1' : '0';
    const Result v = run("rsa verify --file " + q("data.bin") + " --sig " + sig);
    EXPECT_EQ(v.status, 1);
    expect_one_error_line(v);
    EXPECT_NE(v.err.find("not valid"), std::string::npos) << v.err;
}

// Both ends, their neighbours and a byte in the middle. A comparison that stopped early or left
// out the last byte would pass some of these.
INSTANTIATE_TEST_SUITE_P(Bytes, ToolSignatureBad, ::testing::Values(0, 1, 31, 62, 63));

// With "00" appended the signature is 65 bytes long. It must be refused for its length, not cut to
// the 64 bytes that would verify.
TEST_F(ToolSignature, ToolVerifyOtherDataOrLengthFails)
{
    put("other.bin", dctest::bytes_of("other data"));
    const Result other = run("rsa verify --file " + q("other.bin") + " --sig " + signature);
    EXPECT_EQ(other.status, 1);
    const Result longer = run("rsa verify --file " + q("data.bin") + " --sig " + signature + "00");
    EXPECT_EQ(longer.status, 1);
    expect_one_error_line(longer);
}

// -------------------------------------------------------------------- GCM

class ToolGcm : public ToolRsa {};

TEST_F(ToolGcm, ToolGcmKnownAnswer)
{
    // Test case 2 of the GCM submission (McGrew and Viega): zero key, IV and
    // one zero block.
    put("zero.bin", Bytes(16, 0));
    const std::string key(32, '0');
    const Result r = run("gcm encrypt " + q("zero.bin") + " --key " + key + " --iv " +
                         std::string(24, '0') + " -o " + q("out.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The output is the 16 bytes of ciphertext with the 16-byte tag straight after them, 64 hex
    // digits in all.
    EXPECT_EQ(dctest::to_hex(dctest::bytes_of(get("out.bin"))),
              "0388DACE60B6A392F328C2B971B2FE78AB6E47D42CEC13BDF53A67B21257BDDF");
}

TEST_F(ToolGcm, ToolGcmBothWaysWithPython)
{
    const Bytes data = dctest::pseudo_random_bytes(1000, 41);
    put("plain.bin", data);
    const std::string iv = "CAFEBABEFACEDBADDECAF888";
    const std::string aad = "FEEDFACEDEADBEEF";
    const std::string args = " --key " + kKeyHex + " --iv " + iv + " --aad " + aad;
    const Result enc = run("gcm encrypt " + q("plain.bin") + " -o " + q("tool.gcm") + args);
    ASSERT_EQ(enc.status, 0) << enc.err;
    // The 16 extra bytes are the tag, whose default length is 16. The IV and the additional data
    // are not stored in the file, so the decrypting side has to be given them again.
    EXPECT_EQ(get("tool.gcm").size(), data.size() + 16);
    const Result pdec =
        shell(peer("gcm-decrypt " + kKeyHex + " " + iv + " " + aad + " " + q("tool.gcm")));
    ASSERT_EQ(pdec.status, 0) << pdec.err;
    EXPECT_EQ(pdec.out, str(data));

    const Result penc =
        shell(peer("gcm-encrypt " + kKeyHex + " " + iv + " " + aad + " " + q("plain.bin")));
    ASSERT_EQ(penc.status, 0);
    dctest::write_file(path("peer.gcm"), penc.out);
    const Result dec = run("gcm decrypt " + q("peer.gcm") + args);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, str(data));

    // Detached tag.
    const Result det = run("gcm encrypt " + q("plain.bin") + " -o " + q("ct.bin") + " --tag-file " +
                           q("tag.txt") + args);
    ASSERT_EQ(det.status, 0) << det.err;
    // With --tag-file the output holds the bare ciphertext. The same key, IV and data give the
    // same bytes as before, so the two forms can be compared directly.
    EXPECT_EQ(get("ct.bin"), get("tool.gcm").substr(0, data.size()));
    // The tag file is hex text: 32 digits for 16 bytes. Taking the first 32 characters leaves out
    // a line end that may follow them.
    EXPECT_EQ(str(dctest::from_hex(get("tag.txt").substr(0, 32))),
              get("tool.gcm").substr(data.size()));
    const Result dec2 = run("gcm decrypt " + q("ct.bin") + " --tag-file " + q("tag.txt") + args);
    ASSERT_EQ(dec2.status, 0) << dec2.err;
    EXPECT_EQ(dec2.out, str(data));
}

struct GcmDamage {
    const char *name;
    // Replaces all the options of the encryption, not just the changed one, so it has to repeat
    // the key and the IV. Empty means decrypting with the right options.
    std::string extra; // options changed for decryption
    bool flip;         // flip a ciphertext bit
};

void PrintTo(const GcmDamage &c, std::ostream *os)
{
    *os << c.name;
}

class ToolGcmFailure : public ToolGcm, public ::testing::WithParamInterface<GcmDamage> {};

// Changed ciphertext, other additional data, another IV and missing additional data must all end
// in the same message. GCM sees a tag that does not match and cannot tell which input was wrong.
TEST_P(ToolGcmFailure, ExitsOneWithoutOutput)
{
    put("plain.bin", dctest::pseudo_random_bytes(100, 43));
    const std::string base = " --key " + kKeyHex + " --iv 000000000000000000000001";
    ASSERT_EQ(
        run("gcm encrypt " + q("plain.bin") + " -o " + q("c.gcm") + base + " --aad 01").status, 0);
    if (GetParam().flip) {
        std::string c = get("c.gcm");
        // Index 10 lies in the 100 bytes of ciphertext; the tag starts at 100. The XOR with 4
        // flips a single bit.
        c[10] = static_cast<char>(c[10] ^ 4);
        dctest::write_file(path("c.gcm"), c);
    }
    const std::string opts = GetParam().extra.empty() ? base + " --aad 01" : GetParam().extra;
    const Result r = run("gcm decrypt " + q("c.gcm") + " -o " + q("out.bin") + opts);
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("authentication failed"), std::string::npos) << r.err;
    // out.bin did not exist before, so not even an empty file may appear under its name.
    EXPECT_FALSE(std::filesystem::exists(path("out.bin")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolGcmFailure,
    ::testing::Values(
        GcmDamage{"FlippedBit", "", true},
        GcmDamage{"OtherAad", " --key " + kKeyHex + " --iv 000000000000000000000001 --aad 02",
                  false},
        GcmDamage{"OtherIv", " --key " + kKeyHex + " --iv 000000000000000000000002 --aad 01",
                  false},
        GcmDamage{"NoAad", " --key " + kKeyHex + " --iv 000000000000000000000001", false}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ text codecs

struct CodecCase {
    const char *name;
    std::string bytes;
    // The expected text without a line end. The decoding half of the test adds one itself.
    std::string b64;
};

const CodecCase kB64[] = {
    {"Empty", "", ""},
    {"F", "f", "Zg=="},
    {"Fo", "fo", "Zm8="},
    {"Foo", "foo", "Zm9v"},
    {"Foob", "foob", "Zm9vYg=="},
    {"Fooba", "fooba", "Zm9vYmE="},
    {"Foobar", "foobar", "Zm9vYmFy"},
};

void PrintTo(const CodecCase &c, std::ostream *os)
{
    *os << c.name;
}

class ToolBase64 : public ToolTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(ToolBase64, Rfc4648Vectors)
{
    dctest::write_file(path("in.bin"), GetParam().bytes);
    const Result e = run("b64 encode " + q("in.bin"));
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, GetParam().b64);
    // The line end checks that decoding takes text as an editor saves it. For the Empty case the
    // file is a lone newline and must decode to nothing.
    dctest::write_file(path("in.txt"), GetParam().b64 + "\n");
    const Result d = run("b64 decode " + q("in.txt"));
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Vectors, ToolBase64, ::testing::ValuesIn(kB64),
                         [](const auto &info) { return std::string(info.param.name); });

// 300001 is 3 times 100000 plus 1, so the text ends in "==" after 400004 characters, and pieces
// joined at a wrong place would show up as padding inside. The option -w0 keeps coreutils from
// breaking lines, which the tool does not do either.
TEST_F(ToolTest, ToolBase64LargeMatchesCoreutils)
{
    const Bytes data = dctest::pseudo_random_bytes(300001, 51);
    put("in.bin", data);
    const Result e = run("b64 encode " + q("in.bin") + " -o " + q("t.txt"));
    ASSERT_EQ(e.status, 0) << e.err;
    const Result ref = shell("base64 -w0 " + q("in.bin"));
    EXPECT_EQ(get("t.txt"), ref.out);
    const Result d = run("b64 decode " + q("t.txt"));
    EXPECT_EQ(d.out, str(data));
    // The second group has three of its four characters and no "=", so the decoding must fail
    // rather than return the bytes it could read.
    dctest::write_file(path("bad.txt"), "Zm9v\nYmF");
    const Result bad = run("b64 decode " + q("bad.txt"));
    EXPECT_EQ(bad.status, 1);
    expect_one_error_line(bad);
}

TEST_F(ToolTest, ToolHexBothWays)
{
    // The length is given because the literal starts with a zero byte; without it the string would
    // be empty.
    dctest::write_file(path("in.bin"), std::string("\x00\x5a\xff", 3));
    const Result e = run("hex encode " + q("in.bin"));
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "005AFF");
    // The encoder writes capital digits, but the decoder has to accept both cases, even mixed, and
    // a line end.
    dctest::write_file(path("in.txt"), "005aFF\n");
    const Result d = run("hex decode " + q("in.txt"));
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, std::string("\x00\x5a\xff", 3));
    // A character that is no hex digit, an odd number of digits, and a space between digits. White
    // space is accepted at the end but not inside.
    for (const char *bad : {"0G", "123", "12 3"}) {
        dctest::write_file(path("bad.txt"), bad);
        const Result r = run("hex decode " + q("bad.txt"));
        EXPECT_EQ(r.status, 1) << bad;
        expect_one_error_line(r);
    }
}

// ------------------------------------------------------- seq and store

TEST_F(ToolTest, ToolSeqDrawsInRange)
{
    // Without a modulus the number lies between 1 and 2 to the power 30 minus 1, so 0 never comes
    // out. With --modulus 10 the range is 0 to 9, and there 0 is allowed.
    const Result r = run("seq");
    ASSERT_EQ(r.status, 0) << r.err;
    const long v = std::stol(r.out);
    EXPECT_GE(v, 1);
    EXPECT_LT(v, 1L << 30);
    // Five draws make a result outside the range more likely to show than one would. The values
    // themselves are not compared, since repeats are legitimate.
    for (int i = 0; i < 5; ++i) {
        const Result m = run("seq --modulus 10");
        ASSERT_EQ(m.status, 0) << m.err;
        const long x = std::stol(m.out);
        EXPECT_GE(x, 0);
        EXPECT_LT(x, 10);
    }
}

// The private exponent is first read with --reveal so that its real digits can be searched for in
// the ordinary output. An empty store is no error: the command succeeds and says that the entry is
// empty.
TEST_F(ToolRsa, ToolStoreShowMasksThePrivateExponent)
{
    const Result empty = run("store show");
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(empty.out.find("# mod: empty"), std::string::npos) << empty.out;

    ASSERT_EQ(run("rsa pubkey").status, 0);
    store_key_file("pair.txt");
    const std::string pair = get("pair.txt");
    // Moves past the six characters of "pri = ". The digits then run up to the first character
    // that is not a capital hex digit, which works for any length of the number.
    const std::size_t at = pair.find("pri = ") + 6;
    const std::string pri = pair.substr(at, pair.find_first_not_of("0123456789ABCDEF", at) - at);
    // A 512-bit private exponent: 128 digits, fewer when its top byte is 0.
    ASSERT_GE(pri.size(), 100U);
    ASSERT_LE(pri.size(), 128U);
    const Result shown = run("store show");
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The pattern spans two lines, so the note must stand directly after the public exponent,
    // where the pri line would be.
    EXPECT_NE(shown.out.find("\npub = 010001\n# pri: hidden, "), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find(pri.substr(0, 16)), std::string::npos) << "private exponent shown";
    const Result revealed = run("store show --reveal");
    EXPECT_NE(revealed.out.find("pri = " + pri + "\n"), std::string::npos);

    // --store takes the place of the environment variable.
    ASSERT_EQ(run("--store " + q("elsewhere") + " rsa pubkey").status, 0);
    // Here --store follows the subcommand and above it comes before, so both positions are
    // covered.
    const Result other = run("store show --store " + q("elsewhere"));
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.out.find("mod = "), std::string::npos);
    EXPECT_NE(other.out, shown.out) << "each store has a pair of its own";
    // Working in the other directory must not have touched the pair in the store named by the
    // environment.
    EXPECT_EQ(run("store show").out, shown.out);
    EXPECT_TRUE(std::filesystem::exists(path("elsewhere")));
    // /proc/version is a regular file, so nothing can exist beneath it, and even root cannot read
    // or create such a store. The command fails with one line on standard error but still prints
    // the state of the entry.
    const Result unreadable = run("--store /proc/version/x store show");
    EXPECT_EQ(unreadable.status, 1);
    expect_one_error_line(unreadable);
    EXPECT_NE(unreadable.out.find("# mod: entry 421 (mod) cannot be read"), std::string::npos)
        << unreadable.out;
}

// ------------------------------------------------- the managed pair's fallback

struct FallbackCase {
    const char *name;
    std::string args; // @P: a text file, @C: its ciphertext under the fallback pair
};

void PrintTo(const FallbackCase &c, std::ostream *os)
{
    *os << c.name;
}

class ToolFallback : public ToolRsa, public ::testing::WithParamInterface<FallbackCase> {};

// A store that gives no pair (a regular file where its directory should be,
// or a store that holds the published fallback pair): the commands that
// would use the fallback pair fail unless --allow-fallback, which warns.
TEST_P(ToolFallback, RefusedUnlessAllowed)
{
    // A short text without a zero byte, so rsa encrypt accepts it and one block holds it.
    put("plain.txt", dctest::bytes_of("hello"));
    // The fallback pair's ciphertext, from the key texts of the build.
    dctest::write_file(path("fb.txt"),
                       "mod = " + std::string(l_mod) + "\npri = " + std::string(l_pri) + "\n");
    // The key file has no pub line, and encryption accepts that. The ciphertext is made under the
    // fallback pair because DecryptManaged must really decrypt it once the fallback is allowed.
    ASSERT_EQ(
        run("rsa encrypt " + q("plain.txt") + " --key-file " + q("fb.txt") + " -o " + q("c.hex"))
            .status,
        0);
    std::string args = GetParam().args;
    // Puts the file names in place of the marks. A command without a mark, such as rsa pubkey,
    // stays as it is.
    for (const auto &[mark, file] : {std::pair{"@P", "plain.txt"}, {"@C", "c.hex"}}) {
        if (const auto at = args.find(mark); at != std::string::npos) {
            args.replace(at, 2, q(file));
        }
    }
    dctest::write_file(path("notadir"), "a file\n");
    ::mkdir(path("fbstore").c_str(), 0700);
    // The store keeps one file per entry: 419 for pub, 420 for pri and 421 for mod. Filling them
    // with the key texts of the build gives a store that can be read perfectly well but whose pair
    // is no secret, so readability alone must not be enough to accept it.
    dctest::write_file(path("fbstore/419"), "010001");
    dctest::write_file(path("fbstore/420"), l_pri);
    dctest::write_file(path("fbstore/421"), l_mod);
    for (const auto &[store, cause] :
         {std::pair{path("notadir"), "the store's entry 419 (pub) cannot be read"},
          {path("fbstore"), "the store holds the published fallback pair"}}) {
        // The refusal has to name both the cause and the option that gets past it, and print
        // nothing that could be taken for a key or a result.
        const Result refused = run("--store " + shell_quote(store) + " " + args);
        EXPECT_EQ(refused.status, 1) << store;
        expect_one_error_line(refused);
        EXPECT_NE(refused.err.find(cause), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("--allow-fallback"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");

        // The same command with the option succeeds, but the same cause must now open a warning,
        // so the use of the published pair never goes unnoticed.
        const Result allowed =
            run("--store " + shell_quote(store) + " " + args + " --allow-fallback");
        EXPECT_EQ(allowed.status, 0) << allowed.err;
        EXPECT_EQ(allowed.err.rfind("devcrypt: warning: " + std::string(cause), 0), 0U)
            << allowed.err;
        EXPECT_NE(allowed.out, "");
    }
    // The store path was a user's regular file. Neither the refused nor the allowed command may
    // replace it with a directory or write to it.
    EXPECT_EQ(get("notadir"), "a file\n");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ToolFallback,
    ::testing::Values(FallbackCase{"Pubkey", "rsa pubkey"},
                      FallbackCase{"EncryptManaged", "rsa encrypt --managed @P"},
                      FallbackCase{"DecryptManaged", "rsa decrypt --managed @C"}),
    [](const auto &info) { return std::string(info.param.name); });

// Decryption ends each block at its first zero byte, so "cd" would be lost on the way back. The
// tool refuses such data before writing anything, names the offset counted from 0 and points to
// b64 encode as the way round.
TEST_F(ToolRsa, ToolRsaEncryptRefusesAZeroByte)
{
    genkey("k.txt", 512);
    dctest::write_file(path("in.bin"), std::string("ab\0cd", 5));
    const Result r = run("rsa encrypt --key-file " + q("k.txt"), path("in.bin"));
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("zero byte at offset 2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b64 encode"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// ----------------------------------------------------------- output files

mode_t mode_of(const std::string &p)
{
    // Zeroed first, so a failed stat gives mode 0, which matches none of the expected modes. The
    // mask 07777 keeps the set-id and sticky bits, so a stray one would be noticed.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class ToolOutput : public ToolRsa {
protected:
    // Leaves a plaintext and its encrypted form for the tests below, which decrypt enc.b64 to
    // various kinds of output and compare with plain.bin.
    void SetUp() override
    {
        put("plain.bin", dctest::pseudo_random_bytes(3000, 61));
        ASSERT_EQ(run("encrypt " + q("plain.bin") + " -o " + q("enc.b64") + " " + kKeyOpts).status,
                  0);
    }
    Result decrypt_to(const std::string &name) const
    {
        return run("decrypt " + q("enc.b64") + " -o " + q(name) + " " + kKeyOpts);
    }
    // The same command as another user, where the test runs as root.
    // Root writes any file, so the tool runs as root without the
    // capabilities that bypass file permissions. It keeps root's uid, so it
    // still reaches a build tree under a directory only root may enter.
    Result without_dac_override(const std::string &args) const
    {
        // When root executes a program, its capabilities are limited by the bounding set, so
        // dropping the two there is enough for the tool to start without them.
        return shell("setpriv --bounding-set=-dac_override,-dac_read_search " + tool_command() +
                     " " + args);
    }
};

// The output is replaced by a new file, so the attributes of the old one have to be carried over.
// Mode 0600 is also what a new plaintext file gets and proves little by itself; the second round
// with 0640 shows that the mode was really copied.
TEST_F(ToolOutput, ReplacedFileKeepsItsModeOwnerAndGroup)
{
    dctest::write_file(path("out.bin"), "old");
    ::chmod(path("out.bin").c_str(), 0600);
    ASSERT_EQ(decrypt_to("out.bin").status, 0);
    EXPECT_EQ(get("out.bin"), get("plain.bin"));
    EXPECT_EQ(mode_of(path("out.bin")), 0600U);

    ::chmod(path("out.bin").c_str(), 0640);
    const bool root = ::geteuid() == 0;
    // Only root may give a file to another user, so the owner and group are checked just when the
    // test runs as root. 65534 is merely an id that is not root's.
    if (root) {
        ASSERT_EQ(::chown(path("out.bin").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(decrypt_to("out.bin").status, 0);
    EXPECT_EQ(mode_of(path("out.bin")), 0640U);
    if (root) {
        struct stat st {};
        ASSERT_EQ(::stat(path("out.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534U);
        EXPECT_EQ(st.st_gid, 65534U);
    }
}

// Outputs holding plaintext or a private key must be 0600 whatever the umask allows, while
// ciphertext follows the umask: 0666 without 022 is 0644. The umask is set in the command itself,
// so the result does not depend on who runs the tests.
TEST_F(ToolOutput, NewFilesOfPlaintextAndKeysArePrivate)
{
    const std::string umask = "umask 022; DEVCRYPT_STORE_DIR=" + q("store") + " " + tool_command();
    genkey("k.txt", 512);
    ASSERT_EQ(
        run("rsa encrypt " + q("plain.bin") + " --key-file " + q("k.txt") + " -o " + q("r.hex"))
            .status,
        1)
        << "binary data is refused";
    put("t.txt", dctest::bytes_of("text"));
    const std::string gcm = " --key " + kKeyHex + " --iv 00";
    struct Case {
        std::string args;
        const char *output;
        mode_t mode;
    };
    // The cases run in this order because later ones read earlier outputs: r.hex before r.txt and
    // g.gcm before g.bin. The output names should be new, since an existing file would pass its
    // own mode on.
    const Case cases[] = {
        {"decrypt " + q("enc.b64") + " " + kKeyOpts, "d.bin", 0600},
        {"encrypt " + q("plain.bin") + " " + kKeyOpts, "e.b64", 0644},
        {"rsa encrypt " + q("t.txt") + " --key-file " + q("k.txt"), "r.hex", 0644},
        {"rsa decrypt " + q("r.hex") + " --key-file " + q("k.txt"), "r.txt", 0600},
        {"gcm encrypt " + q("plain.bin") + gcm, "g.gcm", 0644},
        {"gcm decrypt " + q("g.gcm") + gcm, "g.bin", 0600},
        {"rsa genkey --bits 512", "k2.txt", 0600},
    };
    for (const auto &c : cases) {
        const Result r = shell(umask + " " + c.args + " -o " + q(c.output));
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(mode_of(path(c.output)), c.mode) << c.args;
    }
}

TEST_F(ToolOutput, SymbolicLinkIsWrittenThrough)
{
    ::mkdir(path("sub").c_str(), 0700);
    dctest::write_file(path("sub/target.bin"), "old");
    // The target is relative and so counts from the directory of the link, not from the tool's
    // working directory. The tool has to resolve it the same way.
    ASSERT_EQ(::symlink("sub/target.bin", path("link.bin").c_str()), 0);
    ASSERT_EQ(decrypt_to("link.bin").status, 0);
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a regular file in either
    // case.
    ASSERT_EQ(::lstat(path("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    EXPECT_EQ(get("sub/target.bin"), get("plain.bin"));
    // A dangling link makes its target.
    ASSERT_EQ(::symlink("sub/new.bin", path("dangling.bin").c_str()), 0);
    ASSERT_EQ(decrypt_to("dangling.bin").status, 0);
    EXPECT_EQ(get("sub/new.bin"), get("plain.bin"));
    // A hard link is not followed (the manual says so): the other name keeps
    // the old contents.
    dctest::write_file(path("a.bin"), "old");
    // Both names refer to one file. Putting a new file under a.bin cuts that tie, so b.bin goes on
    // naming the old one.
    ASSERT_EQ(::link(path("a.bin").c_str(), path("b.bin").c_str()), 0);
    ASSERT_EQ(decrypt_to("a.bin").status, 0);
    EXPECT_EQ(get("a.bin"), get("plain.bin"));
    EXPECT_EQ(get("b.bin"), "old");
}

// Replacing a file needs write permission on its directory only, so a mode of 0444 would not stop
// the replacement by itself. The tool has to check the file's own permission and refuse.
TEST_F(ToolOutput, FileTheUserCannotWriteIsRefused)
{
    dctest::write_file(path("ro.b64"), "old");
    ::chmod(path("ro.b64").c_str(), 0444);
    std::string args = "encrypt " + q("plain.bin") + " -o " + q("ro.b64") + " " + kKeyOpts;
    Result r;
    if (::geteuid() == 0) {
        if (!dctest::have_program("setpriv")) {
            GTEST_SKIP() << "setpriv (util-linux) not installed";
        }
        r = without_dac_override(args);
    } else {
        r = run(args);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(get("ro.b64"), "old");
}

// Other outputs are replaced without asking, but a lost private key cannot be made again, so
// genkey wants --force before it overwrites anything. The old content here is not even a key; that
// the file exists is enough.
TEST_F(ToolOutput, GenkeyKeepsAnExistingKeyUnlessForced)
{
    dctest::write_file(path("k.txt"), "my key\n");
    const Result r = run("rsa genkey --bits 512 -o " + q("k.txt"));
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(get("k.txt"), "my key\n");
    ASSERT_EQ(run("rsa genkey --bits 512 --force -o " + q("k.txt")).status, 0);
    EXPECT_NE(get("k.txt").find("pri = "), std::string::npos);
}

// In a sticky world-writable directory a FIFO or file of another user is
// not written, as the kernel's protected_fifos and protected_regular refuse.
TEST_F(ToolOutput, StickyDirectoryFilesOfOthersAreNotWritten)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make files of another user";
    }
    ::mkdir(path("tmp").c_str(), 01777);
    ::chmod(path("tmp").c_str(), 01777);
    // The chmod before this is needed because the mode given to mkdir is reduced by the umask,
    // which would usually take away the write permission for others that this case is about.
    ASSERT_EQ(::mkfifo(path("tmp/fifo").c_str(), 0666), 0);
    dctest::write_file(path("tmp/file"), "theirs");
    for (const char *name : {"tmp/fifo", "tmp/file"}) {
        // The tool runs as root, which may write to any file, so the refusal must come from the
        // owner of the file in such a directory and not from its permissions. A run that hangs is
        // ended by timeout with status 124, which the check for 1 tells apart from a refusal.
        ASSERT_EQ(::chown(path(name).c_str(), 65534, 65534), 0);
        // A tool that opens the FIFO would wait for a reader: 20 s at most.
        const Result r = shell("timeout 20 " + tool_command() + " encrypt " + q("plain.bin") +
                               " -o " + q(name) + " " + kKeyOpts);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("another user"), std::string::npos) << r.err;
    }
    EXPECT_EQ(get("tmp/file"), "theirs");
}

// Every temporary file is made 0600 and removed by SIGINT, SIGTERM, SIGHUP
// and SIGPIPE, also with two outputs at once.
TEST_F(ToolOutput, SignalsRemoveEveryTemporaryFile)
{
    for (const char *sig : {"INT", "TERM", "HUP", "PIPE"}) {
        // Each signal gets a directory of its own, so files left behind by one cannot be counted
        // for the next.
        const std::string sub = path(sig);
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(::mkfifo((sub + "/in").c_str(), 0600), 0);
        // The tool blocks on the FIFO, which the shell holds open, with both
        // outputs made. env gives the background job the default SIGINT the
        // shell would take away; a tool that outlives the signal is killed
        // after 10 s.
        const std::string script =
            "cd " + shell_quote(sub) + " || exit 1; DEVCRYPT_STORE_DIR=store env " +
            "--default-signal=INT " + tool_command() +
            " gcm encrypt in -o out.gcm --tag-file tag.txt --key " + kKeyHex +
            " --iv 00 & pid=$!; exec 3>in; printf 1234 >&3; for i in $(seq 100); do "
            "[ $(ls -a | grep -c devcrypt-) = 2 ] && break; sleep 0.1; done; "
            "stat -c '%a %n' .*devcrypt-*; (sleep 10; kill -9 $pid) 2>/dev/null & dog=$!; kill -" +
            std::string(sig) + " $pid; wait $pid; echo status $?; kill $dog; ls -a";
        // The script feeds four bytes and keeps descriptor 3 open, so the tool never sees the end
        // of its input and cannot finish. It polls up to 100 times, 0.1 s apart, until two
        // temporary files exist, and prints their modes before it sends the signal; a signal sent
        // earlier would find nothing to remove. Then it waits for the tool, prints the status and
        // lists the directory.
        const Result r = shell(script);
        EXPECT_NE(r.out.find("600 .out.gcm.devcrypt-"), std::string::npos) << sig << r.out;
        EXPECT_NE(r.out.find("600 .tag.txt.devcrypt-"), std::string::npos) << sig << r.out;
        // Everything before this word comes from stat and names the temporary files as it should.
        // The checks for leftovers may look only at the listing that follows.
        const std::string after = r.out.substr(r.out.find("status"));
        EXPECT_NE(after.find("status 1"), std::string::npos) << sig << ": " << after;
        EXPECT_EQ(after.find("devcrypt-"), std::string::npos) << sig << ": left behind\n" << after;
        // The real output name must be missing as well: an interrupted run may not leave a partial
        // out.gcm.
        EXPECT_EQ(after.find("out.gcm"), std::string::npos) << sig << after;
    }
}

// ------------------------------------------------- commands that only look

TEST_F(ToolSignature, ToolVerifyWithAKeyFile)
{
    // Cuts the pair file before its pri line, which leaves mod and pub: a public key file, all
    // that verification needs.
    dctest::write_file(path("pub.txt"), get("pair.txt").substr(0, get("pair.txt").find("pri")));
    // The store named here does not exist, and the last check wants it to stay so. With --key-file
    // the command must neither read a store nor make one.
    const Result ok = run("--store " + q("none") + " rsa verify --file " + q("data.bin") +
                          " --sig " + signature + " --key-file " + q("pub.txt"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "signature valid\n");
    // A key of the same size, so the signature has a fitting length and is refused because it does
    // not verify.
    genkey("other.txt", 512);
    const Result bad = run("rsa verify --file " + q("data.bin") + " --sig " + signature +
                           " --key-file " + q("other.txt"));
    EXPECT_EQ(bad.status, 1);
    expect_one_error_line(bad);
    EXPECT_FALSE(std::filesystem::exists(path("none")));
}

// ------------------------------------------------------------- more GCM

TEST_F(ToolGcm, ToolGcmEmptyMessage)
{
    put("empty.bin", Bytes{});
    const std::string args = " --key " + kKeyHex + " --iv CAFEBABEFACEDBADDECAF888";
    const Result enc = run("gcm encrypt " + q("empty.bin") + " -o " + q("e.gcm") + args);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(get("e.gcm").size(), 16U) << "a tag and no ciphertext";
    const Result peer_enc =
        shell(peer("gcm-encrypt " + kKeyHex + " CAFEBABEFACEDBADDECAF888 '' " + q("empty.bin")));
    EXPECT_EQ(peer_enc.out, get("e.gcm"));
    const Result dec = run("gcm decrypt " + q("e.gcm") + args);
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "");
}

// A streamed decryption lets no plaintext out before the tag is checked,
// not even to standard output.
TEST_F(ToolGcm, ToolGcmDecryptReleasesNothingUnverified)
{
    put("plain.bin", dctest::pseudo_random_bytes(300000, 71));
    const std::string args = " --key " + kKeyHex + " --iv 0102030405060708090A0B0C";
    ASSERT_EQ(run("gcm encrypt " + q("plain.bin") + " -o " + q("c.gcm") + args).status, 0);
    std::string c = get("c.gcm");
    // The last byte of the file belongs to the tag, so all 300000 bytes of ciphertext are intact.
    // A decryption that wrote as it went along would have put out correct plaintext before
    // reaching the mismatch.
    c[c.size() - 1] = static_cast<char>(c[c.size() - 1] ^ 1);
    dctest::write_file(path("c.gcm"), c);
    const Result out = run("gcm decrypt " + q("c.gcm") + args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out.size(), 0U);
    // The exit status of a pipeline is that of wc, so the byte count is what is checked here.
    const Result piped = shell(tool_command() + " gcm decrypt " + q("c.gcm") + args + " | wc -c");
    EXPECT_EQ(piped.out, "0\n");
}

// ------------------------------------------------------------- terminal

// script(1) provides a terminal: one-line text results end with a newline
// there, files keep the format.
TEST_F(ToolTest, ToolTextOnTerminalEndsWithNewline)
{
    if (!dctest::have_program("script")) {
        GTEST_SKIP() << "script (util-linux) not installed";
    }
    put("in.bin", dctest::bytes_of("hi"));
    const std::string t = tool_command();
    // The bar printed after each command shows whether a line end came first: without one the
    // terminal would show "6869|". The bytes of "hi" are 68 and 69 in hex and aGk= in base64.
    const std::string cmd = t + " hex encode " + q("in.bin") + "; echo '|'; " + t + " b64 encode " +
                            q("in.bin") + "; echo '|'; " + t + " encrypt " + q("in.bin") + " " +
                            kKeyOpts + "; echo '|'";
    const Result r =
        shell("script -qec " + shell_quote(cmd) + " " + q("typescript") + " </dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = get("typescript");
    // The terminal turns a line feed into carriage return and line feed, hence the two characters
    // before the bar.
    EXPECT_NE(text.find("6869\r\n|"), std::string::npos) << text;
    EXPECT_NE(text.find("aGk=\r\n|"), std::string::npos) << text;
    // The same command with its output captured instead of shown. Its text is looked for in the
    // typescript, and then checked to have no line end of its own.
    const Result enc = run("encrypt " + q("in.bin") + " " + kKeyOpts);
    EXPECT_NE(text.find(enc.out + "\r\n|"), std::string::npos) << text;
    EXPECT_EQ(enc.out.find('\n'), std::string::npos) << "a file or pipe gains a terminator";
}

// Since encrypting empty data writes an empty file, decrypting one has to succeed with empty
// output. openssl expects at least the final padded block and reports an error, so the two formats
// part here.
TEST_F(ToolTest, ToolEmptyFileIsEmptyDataButOpensslRefusesIt)
{
    put("empty.b64", Bytes{});
    const Result dec = run("decrypt " + q("empty.b64") + " " + kKeyOpts);
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "");
    if (dctest::have_program("openssl")) {
        const Result o = shell("openssl enc -d -aes-128-cbc -K " + kKeyHex + " -iv " + kIvHex +
                               " -a -A -in " + q("empty.b64"));
        EXPECT_NE(o.status, 0) << "docs/file-format.md names this exception";
    }
}

} // namespace
