// SPDX-License-Identifier: Apache-2.0

// devcrypt rsa, run as a process: key pairs, encryption both ways with
// Python's cryptography, the managed pair and its fallback, signatures.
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

// -------------------------------------------------------------------- RSA

class ToolRsa : public ToolTest {};

TEST_F(ToolRsa, ToolRsaGenkeyWritesPrivateFile)
{
    genkey("k.txt", 512);
    const std::string text = get("k.txt");
    EXPECT_NE(text.find("pub = 010001\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mod = "), std::string::npos);
    EXPECT_NE(text.find("pri = "), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path("k.txt").c_str(), &st), 0);
    // The mode word also carries the file type, so it is masked to the permission bits. The file
    // holds the private exponent, hence the exact match: group and others get no access at all.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// One row per test: the mode word goes unchanged both to the command's --mode and to the Python
// peer, and size is the plaintext's length in bytes, which sets how many blocks are made.
struct RsaCase {
    const char *name;
    const char *mode;
    std::size_t size;
};

using dctest::PrintTo;

class ToolRsaPeer : public ToolRsa, public ::testing::WithParamInterface<RsaCase> {};

// One key file serves both directions: the command encrypts and Python decrypts, then the other
// way round. An encrypt and a decrypt that share the same mistake would pass a round trip within
// the command, but not this.
TEST_P(ToolRsaPeer, BothWaysWithPython)
{
    const RsaCase &c = GetParam();
    genkey("k.txt", 1024);
    // Text without zero bytes (each decrypted block ends at its first zero);
    // raw blocks start with a small byte so they lie below the modulus.
    Bytes data = dctest::pseudo_random_bytes(c.size, 21);
    // Offsets 0 and 128 become 1 and the other bytes become letters 'a' to 'z'. With a 1024-bit
    // key a raw block is 128 bytes, so the 1 is its top byte, below the top byte (128 or more) of
    // a full-length modulus. In pkcs1 mode it is just another nonzero byte.
    for (std::size_t i = 0; i < data.size(); ++i) {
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
    // Without -o the plaintext goes to standard output, which has to equal the input byte for
    // byte, with no newline added.
    const Result dec =
        run("rsa decrypt " + q("peer.hex") + " --mode " + c.mode + " --key-file " + q("k.txt"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, str(data));
}

// A 1024-bit key gives 128-byte blocks. PKCS #1 v1.5 padding takes at least 11 bytes of each, so
// 117 bytes fill one block exactly and 300 need three (117 + 117 + 66). Raw mode has no padding,
// so 256 bytes are two full blocks.
INSTANTIATE_TEST_SUITE_P(Modes, ToolRsaPeer,
                         ::testing::Values(RsaCase{"Pkcs1OneBlock", "pkcs1", 117},
                                           RsaCase{"Pkcs1ThreeBlocks", "pkcs1", 300},
                                           RsaCase{"RawTwoBlocks", "raw", 256}),
                         dctest::case_name);

// Both pairs are 512 bits, so the ciphertext's length suits the wrong key too and the failure has
// to come from the decryption itself. Neither output stream may then carry any of the plaintext.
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

TEST_F(ToolRsa, ToolRsaManagedPairWithPython)
{
    const Result pub = run("rsa pubkey -o " + q("pub.txt"));
    ASSERT_EQ(pub.status, 0) << pub.err;
    store_key_file("pair.txt");
    EXPECT_NE(get("pub.txt").find("mod = "), std::string::npos);
    // 134 characters are "mod = " (6) and the 128 hex digits of a 512-bit modulus. The comparison
    // is anchored at offset 0, so both files have to start with the same modulus line.
    EXPECT_EQ(get("pair.txt").find(get("pub.txt").substr(0, 134)), 0U) << "pubkey = stored pair";

    // A 512-bit key takes 64 - 11 = 53 bytes a block; this text has 69, so it is split into 53 and
    // 16.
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
    // The order matters: rsa pubkey makes the pair in the empty store, store_key_file then copies
    // it out, and the peer signs with that copy. Python makes the signature so that the verify
    // tests also work with a build that has no rsa sign. A failed ASSERT here keeps the test body
    // from running.
    void SetUp() override
    {
        // Put a pair in the store and keep its texts for the peer.
        ASSERT_EQ(run("rsa pubkey").status, 0);
        store_key_file("pair.txt");
        put("data.bin", dctest::pseudo_random_bytes(10000, 31));
        const Result peer_sig = shell(peer("rsa-sign " + q("pair.txt") + " " + q("data.bin")));
        ASSERT_EQ(peer_sig.status, 0) << peer_sig.err;
        signature = peer_sig.out.substr(0, peer_sig.out.find('\n'));
        // A 512-bit signature is 64 bytes, so 128 hex digits.
        ASSERT_EQ(signature.size(), 128U);
    }
    // The peer's signature of data.bin as hex without the newline, ready for --sig or for a direct
    // comparison.
    std::string signature;
};

TEST_F(ToolSignature, ToolSignMatchesPeerAndVerifies)
{
    const Result help = run("rsa sign --help");
    // A plain if rather than #if, so both branches are compiled in either build; the macro has to
    // be defined to a value.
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
        // Status 2 sets a command that does not exist apart from status 1, which the failed
        // verifications give.
        EXPECT_EQ(s.status, 2) << "the device tool has no rsa sign";
    }
    // Written again with a newline at its end, which --sig-file has to accept. A build without rsa
    // sign has no sig.txt until here.
    dctest::write_file(path("sig.txt"), signature + "\n");
    const Result v = run("rsa verify --file " + q("data.bin") + " --sig-file " + q("sig.txt"));
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "signature valid\n");

    const Result digest = shell("openssl dgst -sha256 -r " + q("data.bin"));
    ASSERT_EQ(digest.status, 0);
    // With -r openssl prints the digest first and the file name after it; the first 64 characters
    // are the 32 bytes of SHA-256. Verifying by digest has to give the same verdict as verifying
    // the file.
    const Result vd =
        run("rsa verify --digest " + digest.out.substr(0, 64) + " --sig " + signature);
    EXPECT_EQ(vd.status, 0) << vd.err;
}

class ToolSignatureBad : public ToolSignature, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ToolSignatureBad, OneChangedByteFails)
{
    std::string sig = signature;
    // The parameter counts bytes and the text has two hex digits for each, so byte 31 is changed
    // at digit 62. The swap below turns '0' into '1' and anything else into '0', so the digit
    // really differs.
    const std::size_t at = GetParam() * 2;
    sig[at] = sig[at] == '0' ? '1' : '0';
    const Result v = run("rsa verify --file " + q("data.bin") + " --sig " + sig);
    EXPECT_EQ(v.status, 1);
    expect_one_error_line(v);
    EXPECT_NE(v.err.find("not valid"), std::string::npos) << v.err;
}

// Both ends and the middle of the 64-byte signature. A value has to stay below 64, or the index
// would leave the 128-digit text.
INSTANTIATE_TEST_SUITE_P(Bytes, ToolSignatureBad, ::testing::Values(0, 1, 31, 62, 63));

TEST_F(ToolSignature, ToolVerifyOtherDataOrLengthFails)
{
    put("other.bin", dctest::bytes_of("other data"));
    const Result other = run("rsa verify --file " + q("other.bin") + " --sig " + signature);
    EXPECT_EQ(other.status, 1);
    // The first 64 bytes are still the valid signature; the extra zero byte alone has to make it
    // fail.
    const Result longer = run("rsa verify --file " + q("data.bin") + " --sig " + signature + "00");
    EXPECT_EQ(longer.status, 1);
    expect_one_error_line(longer);
}

// ------------------------------------------------- the managed pair's fallback

struct FallbackCase {
    const char *name;
    std::string args; // @P: a text file, @C: its ciphertext under the fallback pair
};

class ToolFallback : public ToolRsa, public ::testing::WithParamInterface<FallbackCase> {};

// A store that gives no pair (a regular file where its directory should be,
// or a store that holds the published fallback pair): the commands that
// would use the fallback pair fail unless --allow-fallback, which warns.
TEST_P(ToolFallback, RefusedUnlessAllowed)
{
    put("plain.txt", dctest::bytes_of("hello"));
    // The fallback pair's ciphertext, from the key texts of the build.
    dctest::write_file(path("fb.txt"),
                       "mod = " + std::string(l_mod) + "\npri = " + std::string(l_pri) + "\n");
    ASSERT_EQ(
        run("rsa encrypt " + q("plain.txt") + " --key-file " + q("fb.txt") + " -o " + q("c.hex"))
            .status,
        0);
    std::string args = GetParam().args;
    // Each mark is replaced once by a quoted path, so "rsa encrypt --managed @P" gets the path of
    // plain.txt. "rsa pubkey" has no mark and stays as it is.
    for (const auto &[mark, file] : {std::pair{"@P", "plain.txt"}, {"@C", "c.hex"}}) {
        if (const auto at = args.find(mark); at != std::string::npos) {
            args.replace(at, 2, q(file));
        }
    }
    dctest::write_file(path("notadir"), "a file\n");
    ::mkdir(path("fbstore").c_str(), 0700);
    // The store keeps one file per entry: 419 is pub, 420 is pri and 421 is mod. All three are
    // filled, so the refusal comes from recognising the pair and not from a missing entry.
    dctest::write_file(path("fbstore/419"), "010001");
    dctest::write_file(path("fbstore/420"), l_pri);
    dctest::write_file(path("fbstore/421"), l_mod);
    for (const auto &[store, cause] :
         {std::pair{path("notadir"), "the store's entry 419 (pub) cannot be read"},
          {path("fbstore"), "the store holds the published fallback pair"}}) {
        const Result refused = run("--store " + shell_quote(store) + " " + args);
        EXPECT_EQ(refused.status, 1) << store;
        expect_one_error_line(refused);
        EXPECT_NE(refused.err.find(cause), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("--allow-fallback"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");

        const Result allowed =
            run("--store " + shell_quote(store) + " " + args + " --allow-fallback");
        EXPECT_EQ(allowed.status, 0) << allowed.err;
        // rfind with position 0 is a starts-with test: the warning has to be the first thing on
        // standard error, and it names the same cause as the refusal.
        EXPECT_EQ(allowed.err.rfind("devcrypt: warning: " + std::string(cause), 0), 0U)
            << allowed.err;
        EXPECT_NE(allowed.out, "");
    }
    // Neither the refused nor the allowed run may replace the file that stands where the store
    // directory should be.
    EXPECT_EQ(get("notadir"), "a file\n");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ToolFallback,
    ::testing::Values(FallbackCase{"Pubkey", "rsa pubkey"},
                      FallbackCase{"EncryptManaged", "rsa encrypt --managed @P"},
                      FallbackCase{"DecryptManaged", "rsa decrypt --managed @C"}),
    dctest::case_name);

TEST_F(ToolRsa, ToolRsaEncryptRefusesAZeroByte)
{
    genkey("k.txt", 512);
    // The length is given because the constructor from a plain C string would stop at the zero and
    // leave "ab". Counting from 0, the zero byte is at offset 2, as the message has to say.
    dctest::write_file(path("in.bin"), std::string("ab\0cd", 5));
    const Result r = run("rsa encrypt --key-file " + q("k.txt"), path("in.bin"));
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("zero byte at offset 2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b64 encode"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// ------------------------------------------------- commands that only look

TEST_F(ToolSignature, ToolVerifyWithAKeyFile)
{
    // Cut before the pri line: a public key has to be enough to verify.
    dctest::write_file(path("pub.txt"), get("pair.txt").substr(0, get("pair.txt").find("pri")));
    // The store named here does not exist, so the key can only come from the file; the last check
    // of the test makes sure that the run did not create it.
    const Result ok = run("--store " + q("none") + " rsa verify --file " + q("data.bin") +
                          " --sig " + signature + " --key-file " + q("pub.txt"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "signature valid\n");
    genkey("other.txt", 512);
    // The default store still holds the pair that fits this signature, so a failure shows that the
    // key file is used and the store is not tried instead.
    const Result bad = run("rsa verify --file " + q("data.bin") + " --sig " + signature +
                           " --key-file " + q("other.txt"));
    EXPECT_EQ(bad.status, 1);
    expect_one_error_line(bad);
    EXPECT_FALSE(std::filesystem::exists(path("none")));
}

} // namespace
