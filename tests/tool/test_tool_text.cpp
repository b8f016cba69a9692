// SPDX-License-Identifier: Apache-2.0

// The devcrypt command's text readers take wrapped text, as base64 -d and
// xxd -r -p do: base64 from coreutils and from openssl enc -a, hex from
// xxd -p and fold. What the command writes keeps one line.
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <string>

namespace {

using namespace tooltest;

// Runs the tool on text that another program, or the test itself, has broken into lines, then
// compares the output byte for byte with the data it came from. Table rows drive the wrapped-input
// and short-vector tests, while RSA, damaged, large and hex inputs have tests of their own. Files
// are made and read back through the ToolTest helpers, so put or write_file has to come before the
// run that names the file.
struct WrappedCase {
    const char *name;
    std::string wrap;    // a shell command from the file %IN to wrapped text
    std::string command; // the devcrypt command that reads it
};

// The last row reaches the text reader through decryption: 3000 bytes pad to 188 blocks, 3008
// bytes, which is 2 more than a multiple of 3, so this base64 ends in one "=". The plain base64
// rows have none, as 3000 divides by 3.
const WrappedCase kWrapped[] = {
    {"CoreutilsBase64", "base64 %IN", "b64 decode"},
    {"Base64WithCrLf", "base64 -w 20 %IN | sed 's/$/\\r/'", "b64 decode"},
    {"XxdPlain", "xxd -p %IN", "hex decode"},
    {"FoldedHexWithSpaces", "xxd -p -c 7 %IN | sed 's/../& /g'", "hex decode"},
    {"OpensslEncBase64",
     "openssl enc -aes-128-cbc -a -K " + kKeyHex + " -iv " + kIvHex + " -in %IN",
     "decrypt " + kKeyOpts},
};

using dctest::PrintTo;

class ToolWrappedText : public ToolTest, public ::testing::WithParamInterface<WrappedCase> {};

TEST_P(ToolWrappedText, IsReadAsOneText)
{
    const WrappedCase &c = GetParam();
    const Bytes data = dctest::pseudo_random_bytes(3000, 11);
    put("data.bin", data);
    std::string wrap = c.wrap;
    // Only the first %IN is replaced, so a row needs exactly one; with none, find gives npos and
    // replace throws.
    wrap.replace(wrap.find("%IN"), 3, q("data.bin"));
    const Result w = shell(wrap + " >" + q("wrapped.txt"));
    ASSERT_EQ(w.status, 0) << w.err;
    // The first line break must not be the last character. An empty file fails too, since npos
    // equals size() - 1 when the size is 0.
    ASSERT_NE(get("wrapped.txt").find('\n'), get("wrapped.txt").size() - 1) << "not wrapped";
    const Result r = run(c.command + " " + q("wrapped.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, str(data));
}

// GoogleTest rejects generated names that repeat or hold anything but letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ToolWrappedText, ::testing::ValuesIn(kWrapped), dctest::case_name);

TEST_F(ToolTest, WrappedRsaCiphertextAndSignature)
{
    genkey("k.key", 512);
    // These are 74 bytes, so at 53 a block the ciphertext has two blocks, and the fold also has to
    // leave their boundary intact.
    put("plain.txt", dctest::bytes_of("a message longer than one block of fifty-three bytes, "
                                      "so that it takes two"));
    ASSERT_EQ(
        run("rsa encrypt " + q("plain.txt") + " --key-file " + q("k.key") + " -o " + q("c.hex"))
            .status,
        0);
    ASSERT_EQ(shell("fold -w 64 " + q("c.hex") + " >" + q("folded.hex")).status, 0);
    const Result dec = run("rsa decrypt " + q("folded.hex") + " --key-file " + q("k.key"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, get("plain.txt"));

    // The peer signs, so verification is checked against another implementation and not only
    // against the tool itself.
    const Result sig = shell(peer("rsa-sign " + q("k.key") + " " + q("plain.txt")));
    ASSERT_EQ(sig.status, 0) << sig.err;
    dctest::write_file(path("sig.hex"), sig.out.substr(0, 64) + "\n" + sig.out.substr(64));
    const Result v = run("rsa verify --file " + q("plain.txt") + " --sig-file " + q("sig.hex") +
                         " --key-file " + q("k.key"));
    EXPECT_EQ(v.status, 0) << v.err;
}

// Damage is still damage: a character outside the alphabet, or a "=" before
// the end.
TEST_F(ToolTest, WrappedBase64WithDamageIsRefused)
{
    // In order: "*" is outside the alphabet; "=" is the fourth of eight characters; seven
    // characters remain once line breaks are dropped, which is not a multiple of four.
    for (const char *text : {"QUJD\nRE*G\n", "QUI=\nQUJD\n", "QUJD\nREV\n"}) {
        dctest::write_file(path("bad.b64"), text);
        const Result r = run("b64 decode " + q("bad.b64"));
        EXPECT_EQ(r.status, 1) << text;
        expect_one_error_line(r);
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
    }
}

// ------------------------------------------------------------ text codecs

struct CodecCase {
    const char *name;
    std::string bytes;
    std::string b64;
};

// Lengths 0 to 6 cover no pad, "==" and "=", both alone and after a full group.
const CodecCase kB64[] = {
    {"Empty", "", ""},
    {"F", "f", "Zg=="},
    {"Fo", "fo", "Zm8="},
    {"Foo", "foo", "Zm9v"},
    {"Foob", "foob", "Zm9vYg=="},
    {"Fooba", "fooba", "Zm9vYmE="},
    {"Foobar", "foobar", "Zm9vYmFy"},
};

class ToolBase64 : public ToolTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(ToolBase64, Rfc4648Vectors)
{
    dctest::write_file(path("in.bin"), GetParam().bytes);
    const Result e = run("b64 encode " + q("in.bin"));
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, GetParam().b64);
    // The encoder's output has no line break, so one is added here; for the empty case it is the
    // whole input.
    dctest::write_file(path("in.txt"), GetParam().b64 + "\n");
    const Result d = run("b64 decode " + q("in.txt"));
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Vectors, ToolBase64, ::testing::ValuesIn(kB64), dctest::case_name);

TEST_F(ToolTest, ToolBase64LargeMatchesCoreutils)
{
    // 300001 is one more than a multiple of 3, so the text is 400004 characters ending in "==",
    // longer than three of decode_base64_stream's 131072-character reads.
    const Bytes data = dctest::pseudo_random_bytes(300001, 51);
    put("in.bin", data);
    const Result e = run("b64 encode " + q("in.bin") + " -o " + q("t.txt"));
    ASSERT_EQ(e.status, 0) << e.err;
    const Result ref = shell("base64 -w0 " + q("in.bin"));
    EXPECT_EQ(get("t.txt"), ref.out);
    const Result d = run("b64 decode " + q("t.txt"));
    EXPECT_EQ(d.out, str(data));
    dctest::write_file(path("bad.txt"), "Zm9v\nYmF");
    const Result bad = run("b64 decode " + q("bad.txt"));
    EXPECT_EQ(bad.status, 1);
    expect_one_error_line(bad);
}

TEST_F(ToolTest, ToolHexBothWays)
{
    // The explicit length is needed because the first byte is zero, which would end a plain C
    // string at once.
    dctest::write_file(path("in.bin"), std::string("\x00\x5a\xff", 3));
    const Result e = run("hex encode " + q("in.bin"));
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "005AFF");
    dctest::write_file(path("in.txt"), "005aFF\n");
    const Result d = run("hex decode " + q("in.txt"));
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, std::string("\x00\x5a\xff", 3));
    // A non-hex digit, an odd count, and an odd count that a space must not hide.
    for (const char *bad : {"0G", "123", "12 3"}) {
        dctest::write_file(path("bad.txt"), bad);
        const Result r = run("hex decode " + q("bad.txt"));
        EXPECT_EQ(r.status, 1) << bad;
        expect_one_error_line(r);
    }
}

} // namespace
