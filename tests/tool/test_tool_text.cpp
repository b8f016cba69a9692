// The devcrypt command's text readers take wrapped text, as base64 -d and
// xxd -r -p do: base64 from coreutils and from openssl enc -a, hex from
// xxd -p and fold. What the command writes keeps one line.
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tooltest;

struct WrappedCase {
    const char *name;
    std::string wrap;    // a shell command from the file %IN to wrapped text
    std::string command; // the devcrypt command that reads it
};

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
    wrap.replace(wrap.find("%IN"), 3, q("data.bin"));
    const Result w = shell(wrap + " >" + q("wrapped.txt"));
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_NE(get("wrapped.txt").find('\n'), get("wrapped.txt").size() - 1) << "not wrapped";
    const Result r = run(c.command + " " + q("wrapped.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, str(data));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolWrappedText, ::testing::ValuesIn(kWrapped), dctest::case_name);

TEST_F(ToolTest, WrappedRsaCiphertextAndSignature)
{
    genkey("k.key", 512);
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
    for (const char *text : {"QUJD\nRE*G\n", "QUI=\nQUJD\n", "QUJD\nREV\n"}) {
        dctest::write_file(path("bad.b64"), text);
        const Result r = run("b64 decode " + q("bad.b64"));
        EXPECT_EQ(r.status, 1) << text;
        expect_one_error_line(r);
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
    }
}

} // namespace
